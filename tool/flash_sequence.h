#pragma once
// Flashing through an algorithm on the target: which sectors to erase, the
// bytes of partly touched sectors kept (read, merged, programmed back),
// pages padded with the erased value and programmed from RAM buffers as
// large as the RAM allows, and the result verified by a CRC-32 computed on
// the target (or read back when asked).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/flash_algorithm.h"
#include "tool/flash_link.h"
#include "tool/flash_runner.h"
#include "tool/flash_target.h"
#include "tool/image.h"
#include "tool/progress.h"

enum class EraseMode { Auto, Chip, None };
enum class VerifyMode { Crc, Readback, None };

// Where the phases show their progress.
class FlashReporter {
public:
    virtual ~FlashReporter() = default;
    virtual void Begin(const std::string& phase, uint64_t total) = 0;
    virtual void Advance(uint64_t bytes) = 0;
    virtual TransferFigures End() = 0;
    virtual void Note(const std::string& text) = 0;  // for --verbose
};

struct FlashReport {
    std::optional<TransferFigures> read, erase, program, verify;  // the phases that ran
    uint32_t sectorsErased = 0;
    uint32_t pagesProgrammed = 0;
    bool chipErased = false;
    uint32_t calls = 0;  // runs of the runner
};

// Refuses an image that lies outside the algorithm's flash or overlaps the
// RAM it needs, naming the first such address. Nothing is sent.
void CheckFlashImage(const Image& image, const FlashAlgorithm& algorithm, const RamWindow& ram);
// The same for a range given on the command line.
void CheckFlashRange(uint32_t address, uint32_t length, const FlashAlgorithm& algorithm);

class Flasher {
public:
    Flasher(FlashLink& link, const FlashAlgorithm& algorithm, const RamPlan& ram, CoreKind core,
            FlashReporter& reporter);

    FlashReport Flash(const Image& image, EraseMode erase, VerifyMode verify);
    // Erases the sectors that hold any of the range.
    FlashReport Erase(uint32_t address, uint32_t length);
    FlashReport EraseChip();
    // The first address in the range that does not hold the erased value.
    std::optional<uint32_t> BlankCheck(uint32_t address, uint32_t length);

private:
    void Load();
    void Init(uint32_t function);
    void UnInit(uint32_t function);
    void EraseSectors(const std::vector<const FlashSector*>& sectors);
    void WholeChip();
    void Program(const std::vector<Segment>& runs);
    void VerifyRanges(const std::vector<Segment>& expected, VerifyMode mode);
    std::optional<uint32_t> FirstDifference(uint32_t address, const uint8_t* expected, uint32_t size);
    uint32_t PerCall(uint32_t timeoutMs) const;
    std::string SectorName(uint32_t address) const;
    void Begin(const std::string& phase, uint64_t total);
    TransferFigures End();

    FlashLink& m_link;
    const FlashAlgorithm& m_algorithm;
    RamPlan m_ram;
    FlashReporter& m_reporter;
    Runner m_runner;
    bool m_loaded = false;
    FlashReport m_report;
};

uint32_t HostCrc32(const uint8_t* data, size_t size);
