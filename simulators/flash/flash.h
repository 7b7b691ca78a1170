// Simulated NOR flash and its controller, shared by the board simulator and
// the substitute probe library: regions of sectors, a register block that
// erases and programs them with a busy time, lock bits, a chip identity,
// injected faults, and a file that keeps the contents across runs of the
// simulator. README.md beside this file has the register block.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "armcore.h"

namespace flashsim {

// Simulated time is the emulated core's instruction count at a nominal
// clock of 48 MHz, one instruction a cycle.
constexpr uint64_t kInstructionsPerUs = 48;
// A running core tells the controller the time in slices this long; a
// poll loop sees BUSY change at a slice's end.
constexpr uint64_t kTick = 1000;

constexpr uint32_t kLatchOffset = 0x400;
constexpr uint32_t kLockRegisters = 16;
constexpr uint32_t kCmdKey = 0x5A;

enum Status : uint32_t {
    kBusy = 1u << 0,
    kDone = 1u << 1,
    kElock = 1u << 2,
    kEerase = 1u << 3,
    kEprog = 1u << 4,
    kEcmd = 1u << 5,
};

enum Op : uint32_t { kEraseSector = 1, kEraseChip = 2, kProgramLatch = 3, kProgramRam = 4, kLatchClear = 5 };

struct SectorRun {
    uint32_t size;
    uint32_t count;
};

struct Region {
    uint32_t base = 0;
    std::vector<SectorRun> sectors;
    uint32_t page = 256;
    uint32_t chipId = 0;
    uint32_t regs = 0;              // the controller's register block
    std::vector<uint32_t> locked;   // sector numbers locked at start-up
    uint32_t pageUs = 100;          // busy time of one program
    uint32_t sectorUs = 1000;       // busy time of one sector's erase

    uint32_t Size() const;
    uint32_t SectorCount() const;
    // The register block spans the registers and the latch, in 4 KiB pages.
    uint32_t RegsSize() const;
};

// "0x%08X", as the log lines write addresses.
std::string Hex8(uint32_t v);

// The boards' flash: region `index` of a Cortex-M or an ARM core.
Region DefaultRegion(bool cortexM, unsigned index = 0);

// "default", or "key=value,key=value": base, sectors (runs "COUNTxSIZE" joined by '+',
// sizes with an optional K or M), page, id, regs, lock (sector numbers and
// ranges "A-B" joined by '+'), page-us, sector-us. Keys not given keep the
// values already in `region`. False, with why, on a bad text.
bool ParseRegion(const std::string& text, Region& region, std::string& why);
// Sizes that add up, alignment, no overlaps: false with why otherwise.
bool CheckRegions(const std::vector<Region>& regions, std::string& why);

struct Fault {
    enum class Kind { EraseFails, StuckBit, PowerLoss } kind = Kind::EraseFails;
    uint32_t address = 0;  // erase-fails: in the sector; stuck-bit: the byte
    unsigned bit = 0;
    unsigned value = 0;    // what a stuck bit reads as
    uint64_t pages = 0;    // power-loss: after this many programmed pages
};

// "erase-fails=ADDR", "stuck-bit=ADDR:BIT[:0|1]" (default 0),
// "power-loss=N".
bool ParseFault(const std::string& text, Fault& fault, std::string& why);

class Flash {
public:
    // Every region erased, with its start-up locks.
    explicit Flash(std::vector<Region> regions);

    const std::vector<Region>& Regions() const { return m_regions; }
    // Faults must lie in a region; false with why otherwise.
    bool AddFault(const Fault& fault, std::string& why);

    // The simulator's log, one event a call (lines start "flash: ").
    std::function<void(const std::string&)> log;
    // Called once the power fails (a power-loss fault), with the flash as
    // it stands; the simulator decides what losing power means for it.
    std::function<void()> powerLost;

    // The contents of all regions, one after the other. A missing file
    // leaves the flash erased; a shorter one leaves the rest erased.
    bool LoadFile(const std::string& path, std::string& why);
    // Written to a temporary file and renamed over `path`.
    bool SaveFile(const std::string& path, std::string& why);

    enum class Area { Outside, Array, Registers };
    // [address, address + count) in runs of one area each: part(area,
    // address, count, offset from the start).
    void Split(uint32_t address, uint64_t count,
               const std::function<void(Area, uint32_t, uint32_t, uint64_t)>& part) const;
    bool Claims(uint32_t address) const;

    // A host's reads and writes (the monitor's commands, the probe's memory
    // calls) while the core does not run; what lies outside the flash goes
    // to the simulator's own memory through `plainRead` and `plainWrite`.
    // The host is slow next to the controller: an operation in progress
    // has finished when it looks. Writes to the array change nothing and
    // are logged; registers take aligned words, the latch also bytes and
    // half-words. PROGRAM_RAM given by a host reads through `plainRead`.
    using PlainRead = std::function<void(uint32_t address, uint8_t* out, uint32_t count)>;
    using PlainWrite = std::function<void(uint32_t address, const uint8_t* in, uint32_t count)>;
    void HostRead(uint32_t address, uint8_t* out, uint64_t count, const PlainRead& plainRead);
    void HostWrite(uint32_t address, const uint8_t* in, uint64_t count, const PlainRead& plainRead,
                   const PlainWrite& plainWrite);

    // The running core, through WithFlash.
    void ArrayRead(uint32_t address, uint8_t* out, uint32_t count) const;
    uint32_t RegisterRead(uint32_t address, unsigned size);
    void RegisterWrite(uint32_t address, unsigned size, uint32_t value, armcore::DeviceAccess& core);
    void StoreRefused(uint32_t address, unsigned size, uint32_t pc);
    void Elapsed(uint64_t instructions, armcore::DeviceAccess& core);
    // Instructions until an operation in progress ends (UINT64_MAX: none).
    uint64_t Quiet() const;
    // Finishes an operation in progress (the host looks, or a run starts).
    void Settle(armcore::DeviceAccess* core);
    // Writes out a pending line about refused writes.
    void FlushLog();

    uint64_t ProgrammedPages() const { return m_programmed; }
    // While code runs (WithFlash exists), the core's clock rules: a host
    // access then does not finish an operation.
    void SetRunning(bool running) { m_running = running; }

private:
    struct Pending {
        bool active = false;
        uint32_t cmd = 0;
        uint64_t left = 0;  // instructions still to go
        uint32_t address = 0, source = 0;
        std::vector<uint8_t> data;
    };
    struct Controller {
        uint32_t status = 0;  // DONE and the error bits; BUSY is `pending.active`
        uint32_t addr = 0, src = 0, len = 0;
        std::vector<uint32_t> locks;
        std::vector<uint8_t> latch;
        Pending pending;
    };

    int RegionOf(uint32_t address) const;
    int BlockOf(uint32_t address) const;
    uint32_t SectorOf(const Region& r, uint32_t address, uint32_t* first, uint32_t* size) const;
    bool Locked(unsigned region, uint32_t sector) const;
    uint32_t ReadWord(unsigned region, uint32_t offset) const;
    void WriteWord(unsigned region, uint32_t offset, uint32_t value, armcore::DeviceAccess* core);
    void Command(unsigned region, uint32_t value, armcore::DeviceAccess* core);
    void Refuse(unsigned region, uint32_t value, Status bit, const std::string& why);
    void Finish(unsigned region, armcore::DeviceAccess* core);
    void EraseSector(unsigned region, uint32_t sector, armcore::DeviceAccess* core, bool& failed);
    void Stick(uint32_t address, uint32_t count);
    uint8_t* Cell(uint32_t address);
    void Note(const std::string& line);
    void Refused(bool byCode, uint32_t address, uint32_t count, uint32_t pc);

    std::vector<Region> m_regions;
    std::vector<std::vector<uint8_t>> m_cells;
    std::vector<Controller> m_controllers;
    std::vector<Fault> m_faults;
    uint64_t m_programmed = 0;
    bool m_powerLost = false;
    bool m_running = false;
    struct RefusedRun {
        bool byCode = false;
        uint32_t first = 0, count = 0, pc = 0;
    } m_refused;
};

// A memory with the flash in front of it, as the emulated core sees it:
// the array readable and executable but not writable by stores, the
// register blocks, and the controller's clock.
class WithFlash : public armcore::Memory {
public:
    WithFlash(armcore::Memory& inner, Flash& flash);
    ~WithFlash() override;
    bool Load(uint32_t base, uint8_t* out) override;
    void Store(uint32_t address, const uint8_t* in, uint32_t count) override;
    std::vector<armcore::Window> Registers() const override;
    std::vector<armcore::Window> ReadOnly() const override;
    uint32_t RegisterRead(uint32_t address, unsigned size, armcore::DeviceAccess& core) override;
    void RegisterWrite(uint32_t address, unsigned size, uint32_t value, armcore::DeviceAccess& core) override;
    void StoreRefused(uint32_t address, unsigned size, uint32_t pc) override;
    uint64_t Tick() const override { return kTick; }
    void Elapsed(uint64_t instructions, armcore::DeviceAccess& core) override;
    uint64_t Quiet() const override { return m_flash.Quiet(); }

private:
    armcore::Memory& m_inner;
    Flash& m_flash;
};

}  // namespace flashsim
