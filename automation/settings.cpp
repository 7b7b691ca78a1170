/*
 * Defines the process-wide settings, zero until a setter stores a value.
 */
#include "automation/settings.h"

int32_t usbCommType = 0;
int32_t g_jlinkInterface = 0;
int32_t g_jlinkTimeout = 0;
