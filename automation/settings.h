#pragma once
#include <cstdint>

// Process-wide settings that the host sets through QN37Boot_UsbCommType,
// QN37Boot_JlinkInterface and QN37Boot_JlinkSetTimeout; 0 at load, any
// value accepted, read by the operations that come later.
extern int32_t usbCommType;
extern int32_t g_jlinkInterface;
extern int32_t g_jlinkTimeout;
