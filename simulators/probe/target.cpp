/*
 * Models one attached target: its memory, registers, breakpoints, clock flags and optional flash,
 * and the running and halting of its code. Host accesses go through the flash, if there is one, to
 * state.mem, which the emulated core uses too. Go starts a run, Halt sets a countdown, and
 * PollHalted moves both on and is where a requested halt takes effect. While a run exists the core
 * holds the live registers; EndRun and Settle copy them into state, whereas Replaced drops the run
 * and leaves state as it is.
 */
#include "target.h"

#include "platform.h"

namespace probesim {

namespace {

constexpr uint32_t kMcfr = 0xFFFFFC24;   // bit 16: main clock ready
constexpr uint32_t kPmcSr = 0xFFFFFC68;  // bit 0: oscillator stable, bit 3: master clock ready

bool Overlaps(uint32_t address, uint32_t count, const AddressRange& r) {
    if (count == 0) return false;
    uint64_t first = address;
    // The sum needs 64 bits: 0x20 bytes at 0xFFFFFFF0 end at 0x10000000F, which shows that the
    // block wraps and also covers 0 to 0xF.
    uint64_t last = first + count - 1;
    if (last <= 0xFFFFFFFFull) return first <= r.last && r.first <= last;
    // The block wraps past the top of the address space.
    return r.last >= first || r.first <= uint32_t(last);
}

bool AnyOverlap(uint32_t address, uint32_t count, const std::vector<AddressRange>& ranges) {
    for (const AddressRange& r : ranges)
        if (Overlaps(address, count, r)) return true;
    return false;
}

// earlierReads leaves out the read in progress: with after at 2, two reads see the flag clear and
// the third sees it set; with 0 it is set at once.
bool ReadyAfter(int64_t after, uint64_t earlierReads) { return after != kNever && earlierReads >= uint64_t(after); }

// The library's register numbers and the core's registers, in the order in
// which a run sets them (the mode first, the stack pointer last).
struct RegisterNumber {
    int index;
    armcore::Reg reg;
};
using R = armcore::Reg;
const RegisterNumber kCortexMRegisters[] = {
    {16, R::Psr}, {17, R::Msp}, {18, R::Psp}, {0, R::R0},  {1, R::R1},  {2, R::R2}, {3, R::R3},
    {4, R::R4},   {5, R::R5},   {6, R::R6},   {7, R::R7},  {8, R::R8},  {9, R::R9}, {10, R::R10},
    {11, R::R11}, {12, R::R12}, {14, R::Lr},  {15, R::Pc}, {13, R::Sp},
};
// An index can mean different registers in the two tables: 9 is R9 in the one above and the
// program counter here.
const RegisterNumber kArmRegisters[] = {
    {8, R::Psr},     {0, R::R0},       {1, R::R1},      {2, R::R2},      {3, R::R3},       {4, R::R4},
    {5, R::R5},      {6, R::R6},       {7, R::R7},      {9, R::Pc},      {10, R::R8Usr},   {11, R::R9Usr},
    {12, R::R10Usr}, {13, R::R11Usr},  {14, R::R12Usr}, {15, R::SpUsr},  {16, R::LrUsr},   {17, R::SpsrFiq},
    {18, R::R8Fiq},  {19, R::R9Fiq},   {20, R::R10Fiq}, {21, R::R11Fiq}, {22, R::R12Fiq},  {23, R::SpFiq},
    {24, R::LrFiq},  {25, R::SpsrSvc}, {26, R::SpSvc},  {27, R::LrSvc},  {28, R::SpsrAbt}, {29, R::SpAbt},
    {30, R::LrAbt},  {31, R::SpsrIrq}, {32, R::SpIrq},  {33, R::LrIrq},  {34, R::SpsrUnd}, {35, R::SpUnd},
    {36, R::LrUnd},
};

std::string StopText(const armcore::Outcome& o) {
    switch (o.stop) {
        case armcore::Stop::Breakpoint:
            return "breakpoint at pc " + Hex8(o.pc);
        case armcore::Stop::Bkpt:
            return "BKPT at pc " + Hex8(o.pc);
        case armcore::Stop::Fault:
            return "fault at pc " + Hex8(o.pc) + ": " + o.what;
        case armcore::Stop::Budget:
            return "instruction budget used up at pc " + Hex8(o.pc);
        case armcore::Stop::WallClock:
            return "time limit passed at pc " + Hex8(o.pc);
        default:
            return "stopped at pc " + Hex8(o.pc);
    }
}

}  // namespace

TargetState::TargetState(const ProbeConfig& c) : mem(c.fill) {
    for (const InitialWords& iw : c.memory)
        for (size_t i = 0; i < iw.words.size(); ++i) mem.WriteWord(iw.address + uint32_t(4 * i), iw.words[i]);
    mem.ClearDirty();  // the scenario's words are no change of this process
    cp15[Target::Cp15Key(1, 0, 0, 0)] = c.cp15Control;
}

// coreMemory works on state.mem itself, so state may be assigned a new value but has to stay in
// this object.
Target::Target(const ProbeConfig& c) : cfg(c), state(c), coreMemory(state.mem) {
    std::string why;
    flash = cfg.MakeFlash(why);  // the scenario's parse has checked it
    if (!flash) return;
    flash->log = [](const std::string& line) { Log("# probesim: " + line); };
    // This is raised from inside a flash call, so it just sets a flag. TakePowerLoss drops the run
    // and resets the state later, outside that call.
    flash->powerLost = [this] { powerLost = true; };
    LoadFlash();
}

void Target::LoadFlash() {
    std::string why;
    if (flash && !cfg.flashFile.empty() && !flash->LoadFile(NativePath(cfg.flashFile), why))
        Log("# probesim: flash: " + why);
}

void Target::SaveFlash() {
    std::string why;
    if (flash && !cfg.flashFile.empty() && !flash->SaveFile(NativePath(cfg.flashFile), why))
        Log("# probesim: flash: " + why);
}

// ---- memory ---------------------------------------------------------------------

bool CoreMemory::Load(uint32_t base, uint8_t* out) {
    m_mem.Read(base, kChunk, out);
    return m_mem.AnyPage(base, kChunk);
}

// Write marks the pages dirty, so StateFile::Push merges the core's changes like the host's.
void CoreMemory::Store(uint32_t address, const uint8_t* in, uint32_t count) { m_mem.Write(address, count, in); }

// Host accesses while code runs see what the core did, and it sees theirs.
// The flash, where there is one, stands in front of memory.
bool Target::HostRead(uint32_t address, uint32_t count, uint8_t* out) {
    if ((!out && count) || AnyOverlap(address, count, cfg.failRead)) return false;
    if (run) run->Flush();
    if (flash) {
        // A read that ends an operation may see the power fail: then it fails.
        std::vector<uint8_t> got(count);
        flash->HostRead(address, got.data(), count,
                        [&](uint32_t a, uint8_t* o, uint32_t n) { state.mem.Read(a, n, o); });
        // The caller's buffer is left untouched. powerLost stays set until TakePowerLoss, so
        // further reads fail until then.
        if (powerLost) return false;
        std::copy(got.begin(), got.end(), out);
    } else {
        state.mem.Read(address, count, out);
    }
    ApplyClockFlags(address, count, out);
    return true;
}

bool Target::HostWrite(uint32_t address, uint32_t count, const uint8_t* in) {
    if ((!in && count) || AnyOverlap(address, count, cfg.failWrite)) return false;
    if (!flash) {
        state.mem.Write(address, count, in);
    } else {
        if (run) run->Flush();  // what PROGRAM_RAM reads
        flash->HostWrite(
            address, in, count, [&](uint32_t a, uint8_t* o, uint32_t n) { state.mem.Read(a, n, o); },
            [&](uint32_t a, const uint8_t* i, uint32_t n) { state.mem.Write(a, n, i); });
        flash->FlushLog();
    }
    if (run) run->Reload(address, count);
    return true;
}

void Target::ApplyClockFlags(uint32_t address, uint32_t count, uint8_t* data) {
    auto setBit = [&](uint32_t reg, int bit, bool on) {
        // Bit 16 sits in byte 2, so a read of 4 bytes at 0xFFFFFC24 changes data[2] with mask 1.
        // For a byte before the block the subtraction wraps to a huge offset, so the one test
        // below covers both sides.
        uint32_t offset = reg + uint32_t(bit / 8) - address;
        if (offset >= count) return;
        uint8_t mask = uint8_t(1u << (bit % 8));
        data[offset] = on ? uint8_t(data[offset] | mask) : uint8_t(data[offset] & ~mask);
    };
    if (Overlaps(address, count, {kMcfr, kMcfr + 3})) {
        setBit(kMcfr, 16, ReadyAfter(cfg.mainrdyAfter, mcfrReads));
        // A block that touches the register counts as one read, however many of its bytes it takes
        // in.
        ++mcfrReads;
    }
    if (Overlaps(address, count, {kPmcSr, kPmcSr + 3})) {
        setBit(kPmcSr, 0, ReadyAfter(cfg.moscsAfter, pmcReads));
        setBit(kPmcSr, 3, ReadyAfter(cfg.mckrdyAfter, pmcReads));
        ++pmcReads;
    }
}

// ---- registers, coprocessor, breakpoints -------------------------------------------

void Target::WriteReg(int index, uint32_t value) {
    state.regs[index] = value;
    state.changed = true;
}

uint32_t Target::ReadReg(int index) const {
    auto it = state.regs.find(index);
    // A register not yet written reads 0. During a run this is the value last copied into state,
    // not the core's current one.
    return it == state.regs.end() ? 0 : it->second;
}

bool Target::ReadCp15(uint32_t key, uint32_t& value) const {
    if (!cfg.Cp15Present()) return false;
    auto it = state.cp15.find(key);
    value = it == state.cp15.end() ? 0 : it->second;
    return true;
}

void Target::WriteCp15(uint32_t key, uint32_t value) {
    state.cp15[key] = value;
    state.changed = true;
}

void Target::SetBp(unsigned index, uint32_t address) {
    state.bps[index] = address;
    state.changed = true;
}

void Target::ClrBp(unsigned index) {
    state.bps.erase(index);
    state.changed = true;
}

int Target::SetBpEx(uint32_t address, uint32_t mode) {
    // The counter is saved with the state, so another process goes on from it and does not hand
    // out a handle still in use.
    const int handle = state.nextBpHandle++;
    state.bpEx[handle] = {address, mode};
    state.changed = true;
    return handle;
}

bool Target::ClrBpEx(int handle) {
    state.changed = true;
    return state.bpEx.erase(handle) != 0;
}

// ---- halting and running -----------------------------------------------------------

template <typename F>
void Target::EachRegister(F f) const {
    if (ArmFamily())
        for (const RegisterNumber& r : kArmRegisters) f(r);
    else
        for (const RegisterNumber& r : kCortexMRegisters) f(r);
}

void Target::OnOpen() {
    LoadFlash();
    halted = false;
    countdown = kNever;
    mcfrReads = 0;
    pmcReads = 0;
}

void Target::OnClose() { SaveFlash(); }

bool Target::TakePowerLoss() {
    if (!powerLost) return false;
    powerLost = false;
    // The run goes first, as it works on the state replaced below. Its registers are not taken,
    // since they are lost with the power; the flash contents are saved.
    Replaced();
    SaveFlash();
    state = TargetState(cfg);
    // Makes the next Push store the reset registers and breakpoints, even over those another
    // process has saved.
    state.changed = true;
    halted = true;
    Log("# probesim: power lost: the target is off until the next JLINKARM_Open");
    return true;
}

void Target::Halt() {
    if (halted) return;
    int64_t h = cfg.haltAfter;
    // The nearer halt wins: with 5 polls left, a haltAfter of 2 shortens the wait to 2, and one of
    // 7 leaves it at 5.
    if (countdown == kNever || (h != kNever && h < countdown)) countdown = h;
}

// A Halt's count, then the run: each poll moves the core on by a fixed
// number of instructions, so that time is counted in polls.
bool Target::PollHalted() {
    if (halted) return true;
    if (countdown != kNever) {
        // A count of 2 lets two polls pass, and the third one halts.
        if (countdown == 0) {
            EndRun();
            halted = true;
            return true;
        }
        --countdown;
    }
    if (!run || runaway) return false;
    armcore::Outcome o = run->Step(cfg.instructionsPerPoll);
    switch (o.stop) {
        case armcore::Stop::Running:
            return false;
        case armcore::Stop::Budget:
        case armcore::Stop::WallClock:
        case armcore::Stop::Cancelled:
            // The core goes on as far as the host can tell; it just stops costing.
            runaway = true;
            Log("# probesim: runaway: " + StopText(o) + "; the core keeps running until halted");
            return false;
        default:
            Log("# probesim: run halted: " + StopText(o));
            EndRun();
            halted = true;
            return true;
    }
}

std::string Target::Go() {
    if (!halted) return "";
    halted = false;
    if (cfg.goReturnSet) {
        countdown = cfg.goReturnAfter;
        return "";
    }
    // A halt by countdown leaves this at 0, and the first poll would then end the new run at once.
    countdown = kNever;
    RunStart start;
    start.family = cfg.family;
    start.limits = {cfg.runBudget, cfg.runMs};
    EachRegister([&](const RegisterNumber& r) {
        // Registers that were never set are left out, not sent as 0.
        auto it = state.regs.find(r.index);
        if (it != state.regs.end()) start.regs.emplace_back(r.reg, it->second);
    });
    for (const auto& b : state.bps) start.breakpoints.push_back(b.second);
    for (const auto& b : state.bpEx) start.breakpoints.push_back(b.second.first);
    std::string why;
    // The run reaches memory through this object, so it has to outlive the run; EndRun and
    // Replaced therefore reset run first.
    if (flash) withFlash.reset(new flashsim::WithFlash(coreMemory, *flash));
    run = StartRun(start, withFlash ? static_cast<armcore::Memory&>(*withFlash) : coreMemory, why);
    if (run) return "";
    withFlash.reset();
    // The next poll then reports a halt, with the registers as they were before Go.
    countdown = 0;
    return "# probesim: no emulated core (" + why + "): the run returns at once";
}

void Target::TakeRegisters() {
    run->Flush();
    EachRegister([&](const RegisterNumber& r) { state.regs[r.index] = run->Get(r.reg); });
    state.changed = true;
}

// The core's registers and memory writes become the target's.
void Target::EndRun() {
    if (!run) return;
    TakeRegisters();
    run.reset();
    withFlash.reset();
    runaway = false;
}

void Target::Settle() {
    // StateFile::Push calls this before saving, so the file gets the current values while the run
    // goes on.
    if (run) TakeRegisters();
}

void Target::Replaced() {
    // For a state exchanged from outside: taking the old core's registers, as EndRun does, would
    // overwrite the new ones.
    run.reset();
    withFlash.reset();
    runaway = false;
}

}  // namespace probesim
