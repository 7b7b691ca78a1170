// The emulated ARM core of the simulators: Unicorn over the simulator's own
// memory, bounded runs, breakpoints, and the memory map that says which
// addresses a core may touch.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace armcore {

enum class Isa { CortexM, Arm };

struct CoreKind {
    std::string name;  // "cortex-m4", "arm7tdmi", ...
    Isa isa;
    int ucModel;  // Unicorn's CPU model
};

// A probe library's device family (7 ARM7, 9 ARM9, 15 Cortex-A5, 3 Cortex-M3,
// 6 Cortex-M0, any other: Cortex-M4).
CoreKind KindForFamily(int family);
// "cortex-m" (Cortex-M4), "cortex-m0", "cortex-m3", "cortex-m4", "arm7",
// "arm9", "cortex-a5"; false for another name.
bool KindByName(const std::string& name, CoreKind& out);

struct Region {
    uint32_t first;
    uint32_t last;  // inclusive
    const char* name;
};

// Where memory exists for code on this kind of core; an access anywhere
// else is a bus fault.
const std::vector<Region>& MemoryMap(Isa isa);
bool InMemoryMap(Isa isa, uint32_t address);

// Where a monitor's ROM lets started code return: the board sets LR to it
// (with the Thumb bit on Cortex-M), and reaching it ends the run.
constexpr uint32_t kMonitorReturn = 0x00800000;

// The simulator's memory as the core sees it, in chunks of kChunk bytes
// (aligned). Load() fills a chunk when the core first touches it and says
// whether anything was ever stored in it: code is never fetched from a
// chunk that nothing was loaded into (that is a fault). Store() gets back
// the bytes that the core changed.
//
// A memory may also hold devices (a flash array and its controller):
// register windows, whose loads and stores go to the device; read-only
// windows, which code runs from and reads but never changes (a store there
// is reported and dropped); and a clock, the instructions the core executed,
// told in slices of Tick() instructions. Windows are 4 KiB aligned.
struct Window {
    uint32_t first;
    uint32_t size;
};

// What a device sees of the core's memory while it runs: the bytes the
// code sees (a DMA source), and a way to show the code the bytes the device
// changed in a read-only window.
class DeviceAccess {
public:
    virtual ~DeviceAccess() = default;
    virtual void Read(uint32_t address, uint8_t* out, uint32_t count) = 0;
    virtual void Show(uint32_t address, const uint8_t* in, uint32_t count) = 0;
};

class Memory {
public:
    static constexpr uint32_t kChunk = 1u << 16;
    virtual ~Memory() = default;
    virtual bool Load(uint32_t base, uint8_t* out) = 0;
    virtual void Store(uint32_t address, const uint8_t* in, uint32_t count) = 0;

    virtual std::vector<Window> Registers() const { return {}; }
    virtual std::vector<Window> ReadOnly() const { return {}; }
    virtual uint32_t RegisterRead(uint32_t address, unsigned size, DeviceAccess& core) {
        (void)address, (void)size, (void)core;
        return 0;
    }
    virtual void RegisterWrite(uint32_t address, unsigned size, uint32_t value, DeviceAccess& core) {
        (void)address, (void)size, (void)value, (void)core;
    }
    virtual void StoreRefused(uint32_t address, unsigned size, uint32_t pc) { (void)address, (void)size, (void)pc; }
    // 0: no clock, steps run in one piece.
    virtual uint64_t Tick() const { return 0; }
    virtual void Elapsed(uint64_t instructions, DeviceAccess& core) { (void)instructions, (void)core; }
    // How many instructions may pass before the devices change by
    // themselves (Elapsed does nothing before): lets a core in another
    // process tell the time and read registers less often.
    virtual uint64_t Quiet() const { return UINT64_MAX; }
};

// Registers in the core's own terms. On Cortex-M, Psr is xPSR; the banked
// ones exist on the ARM cores only.
enum class Reg {
    R0,
    R1,
    R2,
    R3,
    R4,
    R5,
    R6,
    R7,
    R8,
    R9,
    R10,
    R11,
    R12,
    Sp,
    Lr,
    Pc,
    Psr,
    Msp,
    Psp,
    R8Usr,
    R9Usr,
    R10Usr,
    R11Usr,
    R12Usr,
    SpUsr,
    LrUsr,
    R8Fiq,
    R9Fiq,
    R10Fiq,
    R11Fiq,
    R12Fiq,
    SpFiq,
    LrFiq,
    SpsrFiq,
    SpSvc,
    LrSvc,
    SpsrSvc,
    SpAbt,
    LrAbt,
    SpsrAbt,
    SpIrq,
    LrIrq,
    SpsrIrq,
    SpUnd,
    LrUnd,
    SpsrUnd,
};

enum class Stop {
    Running,     // the step's instruction count was used up; the core goes on
    Breakpoint,  // the pc reached a breakpoint (or the monitor's return address)
    Bkpt,        // a BKPT instruction
    Fault,       // a bus fault, an undefined instruction or another exception
    Budget,      // the run's instruction budget is used up: a runaway
    WallClock,   // the run's time limit passed: a runaway
    Cancelled,   // Cancel() from another thread
};

const char* StopName(Stop s);

struct Outcome {
    Stop stop = Stop::Running;
    uint32_t pc = 0;
    uint32_t address = 0;  // a bus fault's address
    std::string what;      // a fault's description, for the log
};

struct Limits {
    uint64_t budget = 1000000000;  // instructions per run
    uint64_t wallClockMs = 10000;  // time spent executing, per run
};

// One run of code: made at the start, its registers set, then stepped until
// it stops. Not thread-safe, except Cancel() and Renew().
class Core {
public:
    Core(const CoreKind& kind, Memory& memory, Limits limits);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Empty when the engine came up; the reason otherwise (then Step faults).
    const std::string& Error() const;
    Isa GetIsa() const;

    uint32_t Get(Reg r) const;
    void Set(Reg r, uint32_t value);

    void AddBreakpoint(uint32_t address);
    void RemoveBreakpoint(uint32_t address);

    // Runs at most maxInstructions (0: until the budget is used up) from
    // the pc. A stop other than Running ends the run: further steps return
    // the same outcome.
    Outcome Step(uint64_t maxInstructions);
    uint64_t Executed() const;  // instructions executed so far (steps that ran out count in full)

    // Bytes the core changed go back to the simulator's memory.
    void Flush();
    // The simulator changed [address, address+count): the core sees it.
    void Reload(uint32_t address, uint32_t count);

    // From another thread: the step under way (or the next) ends as
    // Cancelled; returns once no step is under way.
    void Cancel();
    // From any thread (a device's register write included): the run's
    // instruction budget and time limit count afresh from the next slice
    // (a memory without a clock: from the next Step).
    void Renew();

private:
    Outcome Slice(uint64_t maxInstructions);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace armcore
