// The XMODEM sender and receiver on a serial pipe, from a fuzzed peer
// below the port seam. Built twice: with a peer that falls silent when its
// input ends, and with one that never does.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "automation/errors.h"
#include "monitor/monitor_link.h"
#include "monitor/serial_pipe.h"
#include "monitor/xmodem.h"
#include "support/bounds.h"
#include "support/fuzz_peer.h"
#include "support/input.h"
#include "support/sim_clock.h"

#ifndef KORVO_PEER_MODE
#define KORVO_PEER_MODE PeerMode::Finite
#endif

namespace {
[[noreturn]] void Finding(const char* what, bool receiving, int result)
{
    std::fprintf(stderr, "finding: %s (%s, result %d)\n", what, receiving ? "XMD_Xdown" : "XMD_Xup", result);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const bool receiving = in.Bit();
    // Up to a little more than one read piece.
    const int32_t count = in.U16() % (4096 + 200);
    const int startTries = in.Byte() % 6;

    simclock::Reset();
    FuzzPeer peer(in.Rest(), in.RestSize(), KORVO_PEER_MODE);
    std::unique_ptr<CSerialPipe> pipe(new CSerialPipe());
    pipe->m_name = "COM5";
    pipe->OpenPort("COM5");
    // Exact size: a byte stored past the end is a sanitizer finding.
    std::vector<uint8_t> buffer(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) buffer[static_cast<size_t>(i)] = static_cast<uint8_t>(i ^ 0x5A);
    uint8_t* at = count == 0 ? nullptr : buffer.data();

    int result = 0;
    bool raised = false;
    {
        simclock::ScopedBound bound(receiving ? "XMD_Xdown" : "XMD_Xup",
                                    bounds::XmodemUs(kSerialTimeouts, static_cast<uint32_t>(count)) +
                                        (startTries + 1) * bounds::kTries * bounds::ReadUs(kSerialTimeouts, 1));
        try {
            result = receiving ? XMD_Xdown(*pipe, at, count, startTries) : XMD_Xup(*pipe, at, count);
        } catch (const CERRORTarget&) {
            raised = true;
        }
    }
    if (!raised) {
        if (result < kXmdBroken) Finding("a result below -2", receiving, result);
        if (!receiving && result > 0) Finding("a sender result other than 0, -1, -2", receiving, result);
        if (receiving && result > count) Finding("more bytes delivered than asked for", receiving, result);
        if (receiving && result == 0) Finding("a receive that delivered nothing reported success", receiving, result);
    }
    pipe->ClosePort();
    if (peer.openHandles != 0) Finding("a port handle was left open", receiving, result);
    return 0;
}
