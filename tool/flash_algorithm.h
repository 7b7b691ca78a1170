#pragma once
// Flash algorithms in the CMSIS-Pack form (ELF32 ARM, usually .FLM): the
// functions' code and data as they are placed in the target's RAM, where
// each function sits in it, and the device record. Everything is checked
// when the file is read, before anything is sent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct FlashSector {
    uint32_t address;
    uint32_t size;
    uint32_t End() const { return address + size; }
};

struct FlashAlgorithm {
    std::string origin;  // the file, or "built-in NAME"
    std::string deviceName;
    uint16_t version = 0;
    uint16_t deviceType = 0;
    uint32_t base = 0, size = 0, pageSize = 0;
    uint8_t erased = 0xFF;
    uint32_t programTimeoutMs = 0, eraseTimeoutMs = 0;
    std::vector<FlashSector> sectors;  // every sector, in address order, covering the device exactly

    std::vector<uint8_t> code;  // PrgCode up to the end of PrgData, zeros where PrgData is uninitialised
    uint32_t dataOffset = 0;    // where PrgData starts in `code`: the static base
    bool thumb = false;         // the functions are Thumb code

    // Offsets in `code`, with bit 0 set for Thumb functions.
    struct Functions {
        uint32_t init = 0, uninit = 0, eraseSector = 0, programPage = 0;
        std::optional<uint32_t> eraseChip, verify, blankCheck;
    } functions;

    uint32_t End() const { return base + size; }
    bool Contains(uint32_t address) const { return address >= base && address - base < size; }
    // The sector holding the address; nullptr outside the device.
    const FlashSector* SectorAt(uint32_t address) const;
    // Sector runs as the record gives them: "16 x 4 KiB at 0x00000000, 7 x 64 KiB at 0x00010000".
    std::string Layout() const;
};

// `origin` names the algorithm in messages; throws FileError (image.h).
FlashAlgorithm ParseFlashAlgorithm(const std::string& origin, const std::string& content);
FlashAlgorithm LoadFlashAlgorithm(const std::string& path);
