/*
 * Loads the runner and the algorithm into target RAM and makes calls there through the runner's
 * mailbox. Call and Crc32 both end in Run, which writes the mailbox, sets the link's wait, starts
 * the runner and reads back status and result. Load must have come first. A run that does not
 * finish throws ToolError, while a function's own nonzero result goes back to the caller to judge.
 */
#include "tool/flash_runner.h"

#include <cstdio>

#include "firmware/runner.h"
#include "tool/flash_builtin.h"
#include "tool/messages.h"

namespace {

uint32_t Word(const std::vector<uint8_t>& bytes, size_t at)
{
    if (at + 4 > bytes.size()) return 0;
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

void Put(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    // Little-endian, as Word reads it, and unchecked: the caller sees to it that at + 4 fits.
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// A CRC runs at 10 instructions per byte: 1 MB/s is a slow core.
constexpr uint32_t kCrcBytesPerMs = 1000;
constexpr uint32_t kCrcTimeoutBaseMs = 50;

}  // namespace

uint32_t CrcTimeoutMs(uint32_t size) { return kCrcTimeoutBaseMs + size / kCrcBytesPerMs; }

std::vector<uint8_t> RunnerImage(CoreKind core)
{
    const std::string text = BuiltinFile(core == CoreKind::CortexM ? "runner_cortex_m.bin" : "runner_arm.bin");
    return std::vector<uint8_t>(text.begin(), text.end());
}

Runner::Runner(FlashLink& link, const FlashAlgorithm& algorithm, const RamPlan& ram, CoreKind core,
               std::vector<uint8_t> image)
    : m_link(link), m_algorithm(algorithm), m_ram(ram), m_core(core), m_image(std::move(image))
{
    // Run writes MB_BYTES at the mailbox, so the image has to reach that far, and it may not
    // exceed RUNNER_SIZE. The empty image of a build without the firmware fails here too.
    if (m_image.size() < RUNNER_MAILBOX + MB_BYTES || m_image.size() > RUNNER_SIZE)
        throw ToolError{kExitUsage, "this korvo was built without its runner firmware (arm-none-eabi-gcc was missing)"};
}

uint32_t Runner::Mailbox() const { return m_ram.runner + RUNNER_MAILBOX; }

void Runner::Load()
{
    // Patched in a copy, because Crc32 goes on reading the descriptor from m_image.
    std::vector<uint8_t> image = m_image;
    if (m_core == CoreKind::CortexM) {
        // The vector table through which the monitor's Go enters it.
        Put(image, 0, m_ram.stackTop);
        Put(image, 4, m_ram.runner + Word(m_image, RUNNER_DESC_ENTRY));
        Put(image, 8, m_ram.runner + Word(m_image, RUNNER_DESC_FAULT));
        Put(image, 12, m_ram.runner + Word(m_image, RUNNER_DESC_FAULT));
    }
    m_link.Write(m_ram.runner, image.data(), static_cast<uint32_t>(image.size()));
    m_link.Write(m_ram.algorithm, m_algorithm.code.data(), static_cast<uint32_t>(m_algorithm.code.size()));
}

Runner::Outcome Runner::Call(const std::string& what, uint32_t offset, std::array<uint32_t, 4> args, uint32_t count,
                             uint32_t step, uint32_t msPerCall)
{
    // Capped instead of wrapping, and a count of 0 is timed as one call. The offset brings its
    // Thumb bit along into the function's address.
    const uint64_t ms = uint64_t{msPerCall} * (count == 0 ? 1 : count);
    return Run(what, m_ram.algorithm + offset, args, count, step, static_cast<uint32_t>(ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : ms));
}

uint32_t Runner::Crc32(uint32_t address, uint32_t size)
{
    char what[80];
    std::snprintf(what, sizeof what, "the CRC-32 of %u bytes at 0x%08X", size, address);
    return Run(what, m_ram.runner + Word(m_image, RUNNER_DESC_CRC), {address, size, m_ram.crcTable, 0}, 1, 0,
               CrcTimeoutMs(size))
        .result;
}

uint32_t Runner::CrcPieceLimit() const
{
    const uint32_t limit = m_link.RunLimitMs();
    if (limit <= kCrcTimeoutBaseMs * 2) return 64 * 1024;
    // The inverse of CrcTimeoutMs: a limit of 400 ms leaves 350 ms, so 350000 bytes, whose
    // time-out is 50 + 350 = 400 ms again. Rounded down to whole words.
    const uint64_t bytes = uint64_t{limit - kCrcTimeoutBaseMs} * kCrcBytesPerMs;
    return bytes > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(bytes) & ~3u;
}

Runner::Outcome Runner::Run(const std::string& what, uint32_t function, std::array<uint32_t, 4> args, uint32_t count,
                            uint32_t step, uint32_t ms)
{
    // All zero first, so that the status of the run before cannot pass for this one's.
    std::vector<uint8_t> box(MB_BYTES, 0);
    Put(box, MB_FUNCTION, function);
    for (size_t i = 0; i < 4; ++i) Put(box, MB_R0 + 4 * i, args[i]);
    Put(box, MB_R9, m_ram.staticBase);
    Put(box, MB_SP, m_ram.stackTop);
    Put(box, MB_COUNT, count);
    Put(box, MB_STEP, step);
    m_link.Write(Mailbox(), box.data(), MB_BYTES);
    m_link.CoverRun(ms);
    uint32_t status = 0;
    try {
        m_link.Go(m_ram.runner);
        status = m_link.ReadWord(Mailbox() + MB_STATUS);
    } catch (const ToolError& e) {
        throw ToolError{kExitTransfer, what + " did not return within its time-out of " + std::to_string(ms) +
                                           " ms (the board's watchdog or the probe's wait ended it): " + e.message};
    }
    if (status != RUNNER_DONE) {
        char text[64];
        std::snprintf(text, sizeof text, " (runner status 0x%08X)", status);
        throw ToolError{kExitTransfer,
                        what + " stopped without returning: it faulted or hit a breakpoint on the target" + text};
    }
    Outcome outcome;
    outcome.result = m_link.ReadWord(Mailbox() + MB_RESULT);
    outcome.calls = count <= 1 ? 1 : count;
    outcome.r0 = args[0];
    // Only a batch that failed part-way needs these two reads. After a batch that succeeded r0 is
    // still the first call's argument, so callers should look at it only on failure.
    if (outcome.result != 0 && count > 1) {
        outcome.calls = m_link.ReadWord(Mailbox() + MB_CALLS);
        outcome.r0 = m_link.ReadWord(Mailbox() + MB_R0);
    }
    return outcome;
}
