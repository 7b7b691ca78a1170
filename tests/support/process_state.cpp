/*
 * Puts the globals back by plain assignment. The guard's constructor and destructor both go
 * through the one reset function, so a global not listed there keeps its value between tests.
 */
#include "support/process_state.h"

#include <algorithm>

#include "automation/settings.h"
#include "monitor/xmodem.h"
#include "probe/jlink_pipe.h"

ProcessStateReset::ProcessStateReset() { ResetProcessState(); }

ProcessStateReset::~ProcessStateReset() { ResetProcessState(); }

void ResetProcessState()
{
    usbCommType = 0;
    g_jlinkInterface = 0;
    g_jlinkTimeout = 0;

    XMD_Driver = {nullptr, nullptr};
    xmd_error = 0;
    xmd_remaining = 0;

    g_jlinkCount = 0;
    std::fill(std::begin(g_jlinkSerial), std::end(g_jlinkSerial), 0u);
    g_jlinkIndex = 0;
    g_coreFamily = 0;
    g_archId = 0;
}
