#pragma once
// The resident runner on the target: loaded with the algorithm, it calls
// one of the algorithm's functions (or its own CRC-32) with the arguments a
// host wrote into its mailbox, then hands the board back.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tool/flash_algorithm.h"
#include "tool/flash_link.h"
#include "tool/flash_target.h"

class Runner {
public:
    Runner(FlashLink& link, const FlashAlgorithm& algorithm, const RamPlan& ram, CoreKind core,
           std::vector<uint8_t> image);

    // Writes the runner and the algorithm into RAM.
    void Load();

    struct Outcome {
        uint32_t result = 0;  // r0 of the last call
        uint32_t calls = 0;   // calls made
        uint32_t r0 = 0;      // the first argument of the last call
    };
    // `count` calls of the function at `offset` in the algorithm's code,
    // r0 and r2 advancing by `step` after each that returned 0, each
    // allowed `msPerCall`. `what` names the call in messages.
    Outcome Call(const std::string& what, uint32_t offset, std::array<uint32_t, 4> args, uint32_t count,
                 uint32_t step, uint32_t msPerCall);

    // CRC-32 of target memory, computed by the runner.
    uint32_t Crc32(uint32_t address, uint32_t size);
    // The most bytes one CRC call may cover within the link's wait.
    uint32_t CrcPieceLimit() const;

    uint32_t Mailbox() const;

private:
    Outcome Run(const std::string& what, uint32_t function, std::array<uint32_t, 4> args, uint32_t count,
                uint32_t step, uint32_t ms);

    FlashLink& m_link;
    const FlashAlgorithm& m_algorithm;
    RamPlan m_ram;
    CoreKind m_core;
    std::vector<uint8_t> m_image;
};

// The runner's image for a kind of core; empty when the tool was built
// without the firmware.
std::vector<uint8_t> RunnerImage(CoreKind core);

// How long a CRC of `size` bytes may take on the slowest target we expect.
uint32_t CrcTimeoutMs(uint32_t size);
