#pragma once
// What the tool knows of a target for flashing: the chips it knows by their
// identity (the simulated boards), the RAM it may use, and where the
// runner, the algorithm, their stack and the data buffer go in that RAM.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/flash_algorithm.h"

enum class CoreKind { CortexM, Arm };

struct RamWindow {
    uint32_t address = 0, size = 0;
    uint32_t End() const { return address + size; }
};

struct KnownChip {
    uint32_t chipId;
    const char* name;
    CoreKind core;
    RamWindow ram;
    const char* algorithm;  // the built-in algorithm's file
};

// Where the tool reads a chip identity, in the order it tries them.
std::vector<uint32_t> ChipIdRegisters();
const KnownChip* FindChip(uint32_t chipId);

// "ADDR:SIZE" as --ram takes it.
std::optional<RamWindow> ParseRamWindow(const std::string& text);

struct RamPlan {
    RamWindow window;
    uint32_t runner = 0;       // image, mailbox at +RUNNER_MAILBOX
    uint32_t algorithm = 0;    // PrgCode
    uint32_t staticBase = 0;   // PrgData
    uint32_t stackTop = 0;
    uint32_t crcTable = 0;     // 1 KiB for the runner's CRC
    uint32_t buffer = 0;       // data for ProgramPage, a whole number of pages
    uint32_t bufferSize = 0;
};

// Each part on 1 KiB boundaries of its own (an emulator, like a cache,
// pays for writes beside code); the buffer takes the rest. Throws a
// ToolError when the window cannot hold the parts and one page.
RamPlan PlanRam(const RamWindow& window, const FlashAlgorithm& algorithm);

constexpr uint32_t kAlgorithmStackBytes = 0x800;
