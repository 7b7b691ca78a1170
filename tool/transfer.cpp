/*
 * Moves an image or a memory range between the host and the open device, and compares a written
 * image with what the target holds. Each of the three public functions makes a Progress and then
 * takes one of two paths: over the FastLink when device.Fast() gives one, otherwise through
 * session block calls of kTransferChunk bytes. On both paths finished bytes go into the context's
 * tally and into the progress. Transfers over the link run inside Persist, which may run a step
 * more than once, so a step must be able to start again after a failure partway.
 */
#include "tool/transfer.h"

#include <algorithm>
#include <cstdio>

#include "tool/device.h"
#include "tool/flash_sequence.h"
#include "tool/output.h"

namespace {

// The loader's CRC-32 covers this much of an image at a time, so that a
// mismatch reads back no more than this to name the first differing byte.
constexpr uint32_t kFastVerifyPiece = 32 * 1024;

// Calls `step(at, done, n)` for each chunk of a segment, between which the
// user may stop the line.
template <typename Step>
void InChunks(Context& context, uint32_t address, uint32_t size, uint32_t chunk, Progress& progress, Step step)
{
    // The last chunk is cut to what is left: 10000 bytes in chunks of 4096 give steps of 4096,
    // 4096 and 1808. A size of zero runs no step, and a step that throws leaves its chunk out of
    // the progress.
    for (uint32_t done = 0; done < size;) {
        context.StopIfInterrupted();
        const uint32_t n = std::min(chunk, size - done);
        step(address + done, done, n);
        done += n;
        progress.Advance(n);
    }
}

// Bytes the loader's link confirmed go into the tally, then the progress,
// then the user may stop.
FastLink::Progress Confirmed(Context& context, Progress& progress, uint64_t& counter)
{
    // The callback holds references, so the context, the progress and the counter must outlive it.
    return [&context, &progress, &counter](uint32_t n) {
        counter += n;
        progress.Advance(n);
        context.StopIfInterrupted();
    };
}

[[noreturn]] void Mismatch(uint32_t at, uint8_t expected, uint8_t actual)
{
    char text[160];
    std::snprintf(text, sizeof text, "verify failed at %s: the image has 0x%02X, the target 0x%02X", Hex32(at).c_str(),
                  expected, actual);
    throw ToolError{kExitVerify, text, {{"address", at}, {"expected", expected}, {"actual", actual}}};
}

void CompareBytes(uint32_t at, const uint8_t* expected, const uint8_t* actual, uint32_t n)
{
    // Mismatch never returns, so the lowest differing address is the one reported, and coming back
    // from here means that all n bytes are equal.
    for (uint32_t i = 0; i < n; ++i)
        if (actual[i] != expected[i]) Mismatch(at + i, expected[i], actual[i]);
}

// Runs `step` until it goes through; when the loader stops answering, the
// link moves to a lower rate first (each time a lower one, so it ends).
template <typename Step>
void Persist(Context& context, const std::string& what, Step step)
{
    // Only a FastLinkError leads to another try; any other exception leaves the loop at once.
    for (;;) {
        try {
            return step();
        } catch (const FastLinkError& e) {
            // Once SlowDown gives false, LinkFailed has to leave by an exception, because
            // returning from it would run the same step again.
            if (!context.device.SlowDown(e)) context.device.LinkFailed(e, what, context);
        }
    }
}

void WriteOverLoader(Context& context, FastLink& link, const Image& image, Progress& progress)
{
    for (const Segment& s : image.segments) {
        context.StopIfInterrupted();
        const uint32_t size = static_cast<uint32_t>(s.data.size());
        // Kept outside the step so that a retry resumes instead of starting over: if 4096 of 10000
        // bytes were confirmed before the link failed, the next Write starts at address + 4096
        // with 5904 bytes. It also keeps bytes from being tallied twice.
        uint32_t done = 0;
        const FastLink::Progress confirmed = Confirmed(context, progress, context.tally.written);
        Persist(context, "writing " + std::to_string(size) + " bytes at " + Hex32(s.address), [&] {
            link.Write(s.address + done, s.data.data() + done, size - done, [&](uint32_t n) {
                done += n;
                confirmed(n);
            });
        });
    }
}

// A CRC-32 on the target per piece; a piece that differs is read back.
void VerifyOverLoader(Context& context, FastLink& link, const Image& image, Progress& progress)
{
    std::vector<uint8_t> back;
    for (const Segment& s : image.segments) {
        InChunks(context, s.address, static_cast<uint32_t>(s.data.size()), kFastVerifyPiece, progress,
                 [&](uint32_t at, uint32_t done, uint32_t n) {
                     const uint8_t* expected = s.data.data() + done;
                     uint32_t crc = 0;
                     const std::string what = "verifying " + std::to_string(n) + " bytes at " + Hex32(at);
                     // A failed CRC has no partial result to keep, so the retry computes this
                     // whole piece again.
                     Persist(context, what, [&] { crc = link.Crc32(at, n); });
                     if (crc != HostCrc32(expected, n)) {
                         back.resize(n);
                         // The empty callback keeps this read out of the tally and the progress,
                         // which count the piece only once it is verified. A retry reads the piece
                         // from its start.
                         Persist(context, what, [&] { link.Read(at, back.data(), n, {}); });
                         CompareBytes(at, expected, back.data(), n);
                         // Reached only if CompareBytes found no difference. The range shown is
                         // inclusive, hence the - 1, and n is at least 1 because InChunks runs no
                         // empty step.
                         throw ToolError{kExitVerify, "verify failed in " + Hex32(at) + "-" + Hex32(at + n - 1) +
                                                          ": the target's CRC-32 differs, yet its bytes read back "
                                                          "match (the memory changes under the loader)",
                                         {{"address", at}}};
                     }
                     context.tally.verified += n;
                 });
    }
}

}  // namespace

TransferFigures WriteImage(Context& context, const Image& image)
{
    Device& device = context.device;
    Progress progress("load", image.Bytes(), context.io.err, context.io.errTerminal, context.Quiet(), context.io.clock);
    if (FastLink* link = device.Fast()) {
        WriteOverLoader(context, *link, image, progress);
        return progress.Finish();
    }
    for (const Segment& s : image.segments) {
        InChunks(context, s.address, static_cast<uint32_t>(s.data.size()), kTransferChunk, progress,
                 [&](uint32_t at, uint32_t done, uint32_t n) {
                     // Check comes before the tally, so a block it rejects by throwing is not
                     // counted as written.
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
    if (FastLink* link = device.Fast()) {
        VerifyOverLoader(context, *link, image, progress);
        return progress.Finish();
    }
    // One buffer serves every chunk, since InChunks never passes an n above kTransferChunk.
    std::vector<uint8_t> back(kTransferChunk);
    for (const Segment& s : image.segments) {
        InChunks(context, s.address, static_cast<uint32_t>(s.data.size()), kTransferChunk, progress,
                 [&](uint32_t at, uint32_t done, uint32_t n) {
                     device.Check(device.session().ReadBlock(device.Handle(), at, back.data(), n),
                                  "reading back " + std::to_string(n) + " bytes at " + Hex32(at));
                     CompareBytes(at, s.data.data() + done, back.data(), n);
                     context.tally.verified += n;
                 });
    }
    return progress.Finish();
}

TransferFigures ReadMemory(Context& context, uint32_t address, std::vector<uint8_t>& data)
{
    Device& device = context.device;
    // The size of the vector on entry is the length to read; the caller sets it, and the bytes are
    // filled in place.
    const uint32_t size = static_cast<uint32_t>(data.size());
    Progress progress("read", size, context.io.err, context.io.errTerminal, context.Quiet(), context.io.clock);
    if (FastLink* link = device.Fast()) {
        // The link reads the range in one call without InChunks, so the stop is checked here once
        // and then at each confirmation.
        context.StopIfInterrupted();
        // As in WriteOverLoader, this survives a retry, so the read goes on after the last
        // confirmed byte.
        uint32_t done = 0;
        const FastLink::Progress confirmed = Confirmed(context, progress, context.tally.read);
        Persist(context, "reading " + std::to_string(size) + " bytes at " + Hex32(address), [&] {
            link->Read(address + done, data.data() + done, size - done, [&](uint32_t n) {
                done += n;
                confirmed(n);
            });
        });
        return progress.Finish();
    }
    InChunks(context, address, size, kTransferChunk, progress, [&](uint32_t at, uint32_t done, uint32_t n) {
        device.Check(device.session().ReadBlock(device.Handle(), at, data.data() + done, n),
                     "reading " + std::to_string(n) + " bytes at " + Hex32(at));
        context.tally.read += n;
    });
    return progress.Finish();
}
