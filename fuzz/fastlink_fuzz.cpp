// The loader link's calls against a fuzzed peer below the port seam: every
// failure is a LinkError, every call ends within the bound of its frames'
// tries, and the port is closed with the link. Built twice, like the monitor
// target: with a peer that falls silent when its input ends, and with one
// that never does.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fastlink/loader_link.h"
#include "fastlink/wire.h"
#include "support/fuzz_peer.h"
#include "support/input.h"
#include "support/sim_clock.h"

#ifndef KORVO_PEER_MODE
#define KORVO_PEER_MODE PeerMode::Finite
#endif

namespace {

using namespace fastlink;

enum Op : uint8_t { kHello, kNegotiate, kWrite, kRead, kCrc, kGo, kReturn, kOps };
const char* const kOpNames[kOps] = {"Hello", "Negotiate", "Write", "Read", "Crc32", "Go", "Return"};

[[noreturn]] void Finding(const char* what, Op op)
{
    std::fprintf(stderr, "finding: %s (%s)\n", what, kOpNames[op]);
    std::abort();
}

// One exchange at 115200 baud (the slowest rate here; the peer charges every
// byte at it): each try writes the frame, waits its time-out (try k k times
// the first's) and at most two read slices past it (the last slice, and the
// quiet after a NAK).
uint64_t ExchangeUs(uint32_t payload, uint32_t results, uint32_t extraMs)
{
    const uint64_t frame = kFrameOverhead + payload, answer = kFrameOverhead + 4 + results;
    const uint64_t tryMs = (frame + answer) * 10 * 1000 / 115200 + 1 + kAnswerSlackMs + extraMs;
    const uint64_t waits = uint64_t{kTries} * (kTries + 1) / 2;
    return kTries * (frame * kByteUs + 2 * kReadSliceMs * 1000) + waits * tryMs * 1000;
}

uint64_t BoundUs(Op op, const LoaderInfo& info, uint32_t size, uint32_t goMs)
{
    const uint64_t hello = ExchangeUs(0, kHelloResults, 0);
    const uint32_t piece = info.maxPayload - 4;
    switch (op) {
    case kHello: return hello;
    case kNegotiate:
        // Per rate: BAUD, two HELLOs, the wait and a HELLO back at the old rate.
        return 2 * (ExchangeUs(4, 0, 0) + 2 * hello + kFallbackWaitMs * 1000 + hello);
    case kWrite: {
        const uint64_t blocks = (uint64_t{size} + info.blockMax - 1) / info.blockMax;
        const uint64_t frames = (uint64_t{info.blockMax} + 1024 + piece - 1) / piece;
        return blocks * (frames * ExchangeUs(info.maxPayload, 0, 0) + ExchangeUs(16, 0, kInflateSlackMs));
    }
    case kRead: return (uint64_t{size} + piece - 1) / piece * ExchangeUs(8, piece, 0);
    case kCrc: return ExchangeUs(8, 4, (size / 1024 + 1) * kCrcMsPerKiB);
    case kGo: return ExchangeUs(4, 4, goMs);
    case kReturn: return ExchangeUs(0, 0, 0) + kMonitorByeTries * (2 * kByteUs + (kMonitorByeWaitMs + 2 * kReadSliceMs) * 1000);
    default: return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const Op op = static_cast<Op>(in.Byte() % kOps);
    const uint32_t address = in.U32();
    const uint32_t length = in.U16() % (2 * 32768 + 1);  // up to two blocks
    const uint32_t goMs = in.U16() % 5000;

    simclock::Reset();
    FuzzPeer peer(in.Rest(), in.RestSize(), KORVO_PEER_MODE);
    {
        LinkError why;
        std::unique_ptr<LoaderLink> link = LoaderLink::Open("\\\\.\\COM5", &why);
        if (!link) Finding("the port did not open", op);
        std::vector<uint8_t> buffer(length);
        for (uint32_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(i * 7 + i / 300);
        try {
            // The transfers take their limits from HELLO: ask it first, on its own bound.
            LoaderInfo info{1, kMaxPayload, 32768, 0, 0, 115200, 0};
            if (op == kWrite || op == kRead) {
                simclock::ScopedBound bound("HELLO before a transfer", BoundUs(kHello, info, 0, 0));
                info = link->Hello();
            }
            char call[64];
            std::snprintf(call, sizeof call, "%s of %u bytes", kOpNames[op], length);
            simclock::ScopedBound bound(call, BoundUs(op, info, length, goMs));
            switch (op) {
            case kHello: link->Hello(); break;
            case kNegotiate: link->Negotiate({921600, 460800}, [](const std::string&) {}); break;
            case kWrite: link->Write(address, buffer.data(), length, nullptr); break;
            case kRead: link->Read(address, buffer.data(), length, nullptr); break;
            case kCrc: link->Crc32(address, length); break;
            case kGo: link->Go(address, goMs); break;
            case kReturn: link->Return(); break;
            default: break;
            }
        } catch (const LinkError& error) {
            if (error.message.empty() || error.message.back() == '.') Finding("a failure without its sentence", op);
        }
    }
    if (peer.openHandles != 0) Finding("a port handle was left open", op);
    return 0;
}
