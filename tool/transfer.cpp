#include "tool/transfer.h"

#include <algorithm>
#include <cstdio>

#include "tool/device.h"
#include "tool/output.h"

namespace {

// Calls `step(at, done, n)` for each chunk of a segment, between which the
// user may stop the line.
template <typename Step>
void InChunks(Context& context, uint32_t address, uint32_t size, Progress& progress, Step step)
{
    for (uint32_t done = 0; done < size;) {
        context.StopIfInterrupted();
        const uint32_t n = std::min(kTransferChunk, size - done);
        step(address + done, done, n);
        done += n;
        progress.Advance(n);
    }
}

}  // namespace

TransferFigures WriteImage(Context& context, const Image& image)
{
    Device& device = context.device;
    Progress progress("load", image.Bytes(), context.io.err, context.io.errTerminal, context.Quiet(), context.io.clock);
    for (const Segment& s : image.segments) {
        InChunks(context, s.address, static_cast<uint32_t>(s.data.size()), progress,
                 [&](uint32_t at, uint32_t done, uint32_t n) {
                     device.Check(device.session().WriteBlock(device.Handle(), at, s.data.data() + done, n),
                                  "writing " + std::to_string(n) + " bytes at " + Hex32(at));
                     context.tally.written += n;
                 });
    }
    return progress.Finish();
}

TransferFigures VerifyImage(Context& context, const Image& image)
{
    Device& device = context.device;
    Progress progress("verify", image.Bytes(), context.io.err, context.io.errTerminal, context.Quiet(),
                      context.io.clock);
    std::vector<uint8_t> back(kTransferChunk);
    for (const Segment& s : image.segments) {
        InChunks(context, s.address, static_cast<uint32_t>(s.data.size()), progress,
                 [&](uint32_t at, uint32_t done, uint32_t n) {
                     device.Check(device.session().ReadBlock(device.Handle(), at, back.data(), n),
                                  "reading back " + std::to_string(n) + " bytes at " + Hex32(at));
                     for (uint32_t i = 0; i < n; ++i) {
                         const uint8_t expected = s.data[done + i];
                         if (back[i] == expected) continue;
                         char text[160];
                         std::snprintf(text, sizeof text,
                                       "verify failed at %s: the image has 0x%02X, the target 0x%02X",
                                       Hex32(at + i).c_str(), expected, back[i]);
                         throw ToolError{
                             kExitVerify, text, {{"address", at + i}, {"expected", expected}, {"actual", back[i]}}};
                     }
                     context.tally.verified += n;
                 });
    }
    return progress.Finish();
}

TransferFigures ReadMemory(Context& context, uint32_t address, std::vector<uint8_t>& data)
{
    Device& device = context.device;
    const uint32_t size = static_cast<uint32_t>(data.size());
    Progress progress("read", size, context.io.err, context.io.errTerminal, context.Quiet(), context.io.clock);
    InChunks(context, address, size, progress, [&](uint32_t at, uint32_t done, uint32_t n) {
        device.Check(device.session().ReadBlock(device.Handle(), at, data.data() + done, n),
                     "reading " + std::to_string(n) + " bytes at " + Hex32(at));
        context.tally.read += n;
    });
    return progress.Finish();
}
