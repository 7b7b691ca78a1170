/*
 * Matches a chip identity to a table of known boards, reads a RAM window from text, and divides
 * such a window among what flashing needs. PlanRam stacks the parts upward as runner, algorithm,
 * stack, CRC table and page buffer, each start derived from the one before. Text that makes no
 * valid window comes back as an empty optional, a window that is too small as a ToolError.
 */
#include "tool/flash_target.h"

#include <cstdio>

#include "firmware/flash_controller.h"
#include "firmware/runner.h"
#include "tool/messages.h"
#include "tool/numbers.h"

namespace {

// The simulated boards. Cortex-M: the first KiB of SRAM is the stack a
// probe run starts on; ARM: above the monitor's own stack.
const KnownChip kChips[] = {
    {CHIPID_CORTEX_M, "KORVO simulated Cortex-M board", CoreKind::CortexM, {0x20000400u, 0xFC00u},
     "korvo_flash_cortex_m.FLM"},
    {CHIPID_ARM, "KORVO simulated ARM board", CoreKind::Arm, {0x00300000u, 0x10000u}, "korvo_flash_arm.FLM"},
};

constexpr uint32_t kPart = 0x400;
constexpr uint32_t kCrcTableBytes = 0x400;

uint32_t RoundUp(uint32_t value, uint32_t to) { return (value + to - 1) / to * to; }

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

std::vector<uint32_t> ChipIdRegisters() { return {FC_BASE_CORTEX_M + FC_CHIPID, FC_BASE_ARM + FC_CHIPID}; }

const KnownChip* FindChip(uint32_t chipId)
{
    for (const KnownChip& chip : kChips)
        if (chip.chipId == chipId) return &chip;
    return nullptr;
}

std::optional<RamWindow> ParseRamWindow(const std::string& text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto address = ParseNumber(text.substr(0, colon));
    const auto size = ParseSize(text.substr(colon + 1));
    // The sum is taken in 64 bits, so a window may end exactly at 4 GiB but not beyond; a size of
    // 1023 is then cut to 1020.
    if (!address || !size || *size == 0 || uint64_t{*address} + *size > 0x100000000ull || *address % 4 != 0)
        return std::nullopt;
    return RamWindow{*address, *size & ~3u};
}

RamPlan PlanRam(const RamWindow& window, const FlashAlgorithm& algorithm)
{
    RamPlan plan;
    plan.window = window;
    plan.runner = RoundUp(window.address, 8);
    plan.algorithm = plan.runner + RUNNER_SIZE;
    plan.staticBase = plan.algorithm + algorithm.dataOffset;
    // Only this start is rounded to 1 KiB; the stack (0x800) and the table (0x400) are multiples
    // of it, so the table and the buffer land on such boundaries too.
    const uint64_t stackBottom = RoundUp(plan.algorithm + static_cast<uint32_t>(algorithm.code.size()), kPart);
    plan.stackTop = static_cast<uint32_t>(stackBottom + kAlgorithmStackBytes);
    plan.crcTable = plan.stackTop;
    plan.buffer = plan.crcTable + kCrcTableBytes;
    const uint64_t fixed = uint64_t{plan.buffer} - window.address;
    const uint64_t needed = fixed + algorithm.pageSize;
    if (needed > window.size) {
        char text[300];
        std::snprintf(text, sizeof text,
                      "the RAM at %s of %u bytes is too small: the runner, the algorithm (%zu bytes), its stack and "
                      "one page of %u bytes need %llu bytes; give more with --ram ADDR:SIZE",
                      Hex(window.address).c_str(), window.size, algorithm.code.size(), algorithm.pageSize,
                      static_cast<unsigned long long>(needed));
        throw ToolError{kExitUsage, text};
    }
    // The check above leaves room for at least one page; 5000 spare bytes with 1024-byte pages
    // give 4096.
    plan.bufferSize = static_cast<uint32_t>((window.size - fixed) / algorithm.pageSize * algorithm.pageSize);
    return plan;
}
