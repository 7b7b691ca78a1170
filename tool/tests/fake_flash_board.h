/*
 * Keeps the board's state in a byte vector for flash and a sparse map for RAM, both read through
 * Byte, so the link's reads, the algorithm calls and the checksum see the same memory. A caller
 * first writes the runner, its descriptor and the mailbox through Write, then calls Go, which
 * turns the function address into a name, runs Call once per step and leaves the outcome in the
 * mailbox in RAM. Tests set faults in the public fields before a run and read the logs and
 * counters afterwards.
 */
#pragma once
// A board for the flash sequence's tests: RAM, NOR flash (erase sets a
// sector to 0xFF, programming ANDs, bus writes to flash change nothing),
// per-sector locks, a stuck bit, and the runner's protocol played by the
// host: Go reads the mailbox, does what the named algorithm function would,
// and writes the results back. Every Go is logged by function name.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "firmware/runner.h"
#include "tool/flash_algorithm.h"
#include "tool/flash_link.h"
#include "tool/flash_sequence.h"
#include "tool/flash_target.h"
#include "tool/messages.h"

class FakeFlashBoard final : public FlashLink {
public:
    FakeFlashBoard(const FlashAlgorithm& algorithm, const RamPlan& ram)
        : flash(algorithm.size, 0xFF), m_a(algorithm), m_ram(ram)
    {
    }

    void Write(uint32_t address, const uint8_t* data, uint32_t size) override
    {
        ++blockWrites;
        if (m_a.Contains(address)) {
            busWritesToFlash += size;
            return;
        }
        for (uint32_t i = 0; i < size; ++i) ram[address + i] = data[i];
    }
    void Read(uint32_t address, uint8_t* data, uint32_t size) override
    {
        ++blockReads;
        for (uint32_t i = 0; i < size; ++i) data[i] = Byte(address + i);
    }
    uint32_t ReadWord(uint32_t address) override
    {
        uint8_t b[4];
        for (uint32_t i = 0; i < 4; ++i) b[i] = Byte(address + i);
        // Little-endian: bytes 78 56 34 12 give 0x12345678. The cast keeps a top byte of 0x80 or
        // more from being shifted into the sign bit of an int.
        return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
    void Go(uint32_t address) override
    {
        if (address != m_ram.runner) throw ToolError{kExitTransfer, "Go somewhere else"};
        const uint32_t box = m_ram.runner + RUNNER_MAILBOX;
        uint32_t r0 = ReadWord(box + MB_R0), r2 = ReadWord(box + MB_R2);
        const uint32_t function = ReadWord(box + MB_FUNCTION), r1 = ReadWord(box + MB_R1);
        // A count of 0 still makes one call.
        const uint32_t count = std::max<uint32_t>(1, ReadWord(box + MB_COUNT)), step = ReadWord(box + MB_STEP);
        const std::string name = Name(function);
        // Thrown before anything is logged or written back, so the mailbox stays as the caller
        // left it.
        if (name == hang) throw ToolError{kExitTransfer, "the run timed out"};
        uint32_t result = 0, calls = 0;
        for (; calls < count;) {
            log.push_back(name);
            result = Call(name, r0, r1, r2);
            ++calls;
            // Leaving before the step keeps r0 and r2 at the last call made. With r0 0, step 0x100
            // and count 3, success writes back r0 0x200 and calls 3; a failure in the second call
            // writes back 0x100 and 2.
            if (result != 0 || calls == count) break;
            r0 += step, r2 += step;
        }
        PutWord(box + MB_R0, r0);
        PutWord(box + MB_R2, r2);
        PutWord(box + MB_RESULT, result);
        PutWord(box + MB_CALLS, calls);
        PutWord(box + MB_STATUS, RUNNER_DONE);
        // Holds the count asked for, even when a failure ended the run early; log has one entry
        // per call made.
        runs.push_back({name, count});
    }
    uint32_t RunLimitMs() const override { return runLimitMs; }
    void CoverRun(uint32_t ms) override { covered = std::max(covered, ms); }

    uint32_t FlashCount(const std::string& name) const
    {
        return static_cast<uint32_t>(std::count(log.begin(), log.end(), name));
    }

    // Indexed by offset from the algorithm's base, not by bus address.
    std::vector<uint8_t> flash;
    std::set<uint32_t> locked;   // sector indexes
    uint32_t stuckZeroAt = ~0u;  // a bit that never reads 1: bit 0 of this flash address
    std::string hang;            // a function that never returns
    uint32_t runLimitMs = 1u << 30;
    uint32_t covered = 0;
    std::vector<std::string> log;
    std::vector<std::pair<std::string, uint32_t>> runs;  // name, count
    uint32_t blockWrites = 0, blockReads = 0, busWritesToFlash = 0;
    std::map<uint32_t, uint8_t> ram;

private:
    uint8_t Byte(uint32_t address) const
    {
        if (m_a.Contains(address)) {
            const uint8_t b = flash[address - m_a.base];
            // The bit is masked only on reading: after an erase the vector holds 0xFF here while
            // reads give 0xFE.
            return address == stuckZeroAt ? b & 0xFE : b;
        }
        auto it = ram.find(address);
        return it == ram.end() ? 0 : it->second;
    }
    void PutWord(uint32_t address, uint32_t v)
    {
        for (uint32_t i = 0; i < 4; ++i) ram[address + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    std::string Name(uint32_t function) const
    {
        const auto& f = m_a.functions;
        // The descriptor word is an offset from the runner's base, so the runner must be in RAM
        // before Go for the checksum to be recognised.
        if (function == m_ram.runner + ReadWordConst(m_ram.runner + RUNNER_DESC_CRC)) return "crc";
        // An address below the algorithm wraps to a large offset.
        const uint32_t at = function - m_ram.algorithm;
        if (at == f.init) return "Init";
        if (at == f.uninit) return "UnInit";
        if (at == f.eraseSector) return "EraseSector";
        if (at == f.programPage) return "ProgramPage";
        if (f.eraseChip && at == *f.eraseChip) return "EraseChip";
        if (f.blankCheck && at == *f.blankCheck) return "BlankCheck";
        if (f.verify && at == *f.verify) return "Verify";
        return "unknown";
    }
    uint32_t ReadWordConst(uint32_t address) const
    {
        uint32_t v = 0;
        for (uint32_t i = 4; i-- > 0;) v = v << 8 | Byte(address + i);
        return v;
    }
    // The address must lie in a sector, as a null pointer has no index.
    size_t SectorIndex(uint32_t address) const { return static_cast<size_t>(m_a.SectorAt(address) - m_a.sectors.data()); }
    uint32_t Call(const std::string& name, uint32_t r0, uint32_t r1, uint32_t r2)
    {
        if (name == "Init" || name == "UnInit") return 0;
        if (name == "EraseSector") {
            const FlashSector* s = m_a.SectorAt(r0);
            if (s == nullptr || s->address != r0) return 0x20;
            if (locked.count(SectorIndex(r0))) return 4;
            std::fill_n(flash.begin() + (s->address - m_a.base), s->size, 0xFF);
            return 0;
        }
        if (name == "EraseChip") {
            if (!locked.empty()) return 4;
            std::fill(flash.begin(), flash.end(), 0xFF);
            return 0;
        }
        if (name == "ProgramPage") {
            // The data must stay inside one page: with 256-byte pages, a start at offset 0xF0
            // takes at most 0x10 bytes.
            if (!m_a.Contains(r0) || r1 > m_a.pageSize || (r0 - m_a.base) % m_a.pageSize + r1 > m_a.pageSize) return 0x20;
            if (locked.count(SectorIndex(r0))) return 4;
            // Bits only go from 1 to 0, so 0x0F over 0xF0 leaves 0x00.
            for (uint32_t i = 0; i < r1; ++i) flash[r0 - m_a.base + i] &= Byte(r2 + i);
            return 0;
        }
        if (name == "crc") {
            std::vector<uint8_t> bytes(r1);
            for (uint32_t i = 0; i < r1; ++i) bytes[i] = Byte(r0 + i);
            return HostCrc32(bytes.data(), bytes.size());
        }
        if (name == "BlankCheck") {
            for (uint32_t i = 0; i < r1; ++i)
                if (Byte(r0 + i) != (r2 & 0xFF)) return 1;
            return 0;
        }
        return 0xDEAD;
    }

    // Held by reference, so the algorithm must outlive the board; the RAM plan is copied.
    const FlashAlgorithm& m_a;
    RamPlan m_ram;
};
