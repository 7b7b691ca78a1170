// The probe's list, connection, memory access and runs, with every result
// of the probe library taken from a fuzz input: the product loads the
// stand-in library through its library-loading seam, as it would the real one.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "automation/errors.h"
#include "automation/link_backend.h"
#include "automation/settings.h"
#include "probe/jlink_pipe.h"
#include "probe/library_loader.h"
#include "support/input.h"
#include "support/probe_standin_feed.h"
#include "support/sim_clock.h"

namespace {

[[noreturn]] void Finding(const char* what, unsigned value)
{
    std::fprintf(stderr, "finding: %s (0x%X)\n", what, value);
    std::abort();
}

void ExpectStatus(uint16_t status, uint16_t failure, const char* what)
{
    if (status != kStatusOk && status != failure) Finding(what, status);
}

enum Op : uint8_t { kWriteInt, kWriteShort, kWriteByte, kWriteData, kReadInt, kReadShort, kReadByte, kReadData, kGo,
                    kSpeed, kOps };

struct Step {
    Op op;
    int32_t address;
    uint32_t size;
};

void ExpectBlock(BlockResult result, const char* what)
{
    ExpectStatus(result.status, kStatusNotOpen, what);
    if (result.code != 0) Finding("a probe block reported a serial transfer's code", static_cast<unsigned>(result.code));
}

void RunStep(CLinkBackend& probe, CPipe& pipe, const Step& step)
{
    int32_t word = 0;
    int16_t half = 0;
    uint8_t byte = 0;
    // Exact size: a byte stored or read past the end is a sanitizer finding.
    std::vector<uint8_t> block(step.size);
    uint8_t* data = block.empty() ? nullptr : block.data();
    const int32_t size = static_cast<int32_t>(step.size);
    switch (step.op) {
    case kWriteInt: ExpectStatus(probe.WriteInt(pipe, 0x12345678, step.address), kStatusNotOpen, "write"); break;
    case kWriteShort: ExpectStatus(probe.WriteShort(pipe, 0x1234, step.address), kStatusNotOpen, "write"); break;
    case kWriteByte: ExpectStatus(probe.WriteByte(pipe, 0x12, step.address), kStatusNotOpen, "write"); break;
    case kWriteData: ExpectBlock(probe.WriteData(pipe, step.address, data, size), "write"); break;
    case kReadInt: ExpectStatus(probe.ReadInt(pipe, &word, step.address), kStatusNotOpen, "read"); break;
    case kReadShort: ExpectStatus(probe.ReadShort(pipe, &half, step.address), kStatusNotOpen, "read"); break;
    case kReadByte: ExpectStatus(probe.ReadByte(pipe, &byte, step.address), kStatusNotOpen, "read"); break;
    case kReadData: ExpectBlock(probe.ReadData(pipe, step.address, data, size), "read"); break;
    case kGo: ExpectStatus(probe.Go(pipe, step.address), kStatusRunTimeout, "run"); break;
    case kSpeed: ProbeSpeed().SetSpeed(pipe, step.address); break;
    default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FeedFn feed = StandIn();
    FuzzInput in(data, size);
    g_jlinkInterface = in.Bit() ? 1 : 0;
    g_jlinkTimeout = in.Byte() % 4;
    // Indexes just outside the table too.
    const int32_t index = static_cast<int32_t>(in.Byte() % (kMaxListedProbes + 2)) - 1;
    std::vector<Step> steps(in.Byte() % 6);
    for (Step& step : steps) {
        step.op = static_cast<Op>(in.Byte() % kOps);
        step.address = static_cast<int32_t>(in.U32());
        step.size = in.U16() % 0x5000;
    }
    feed(in.Rest(), in.RestSize());
    simclock::Reset();

    // The scan's list query, on a pipe of its own that is never registered.
    ExpectStatus(std::unique_ptr<CJlinkPipe>(new CJlinkPipe())->GetEmulatorList(), kStatusNotOpen, "list");
    if (g_jlinkCount > static_cast<uint32_t>(kMaxListedProbes)) Finding("more probes listed than kept", g_jlinkCount);

    CLinkBackend& probe = ProbeBackend();
    std::unique_ptr<CJlinkPipe> pipe(new CJlinkPipe());
    pipe->m_index = index;
    try {
        const uint16_t opened = probe.Open(*pipe);
        ExpectStatus(opened, kStatusNotOpen, "connection");
        if (opened == kStatusOk)
            for (const Step& step : steps) RunStep(probe, *pipe, step);
    } catch (const CERRORTarget&) {
        // A core that the system cannot drive; the link is closed below all the same.
    }
    try {
        probe.Close(*pipe);
    } catch (const CERRORTarget&) {
    }
    g_jlinkInterface = 0;
    g_jlinkTimeout = 0;
    return 0;
}
