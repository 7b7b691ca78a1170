#pragma once
// A simulated target: its memory model, registers, coprocessor 15,
// breakpoints and runs on the emulated core. What a target keeps between
// connections (and, with a state file, between host processes) is its
// TargetState; the rest belongs to one connection. README.md, "The target".
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "emulated_run.h"
#include "scenario.h"
#include "sparse_memory.h"

namespace probesim {

// The call log (probesim.cpp) and its number format.
void Log(const std::string& text);
std::string Hex8(uint32_t v);

// Everything a target keeps while no one is connected. A field added here
// must also be written and read by state_file.cpp.
struct TargetState {
    explicit TargetState(const ProbeConfig& c);

    SparseMemory mem;
    std::map<uint32_t, uint32_t> cp15;
    std::map<int, uint32_t> regs;
    std::map<unsigned, uint32_t> bps;
    std::map<int, std::pair<uint32_t, uint32_t>> bpEx;  // handle: address, mode
    int nextBpHandle = 1;
    bool changed = false;  // anything but memory, since the last save (memory keeps its own dirty pages)
};

// The target's memory as the emulated core sees it.
class CoreMemory : public armcore::Memory {
public:
    explicit CoreMemory(SparseMemory& m) : m_mem(m) {}
    bool Load(uint32_t base, uint8_t* out) override;
    void Store(uint32_t address, const uint8_t* in, uint32_t count) override;

private:
    SparseMemory& m_mem;
};

class Target {
public:
    explicit Target(const ProbeConfig& c);

    static uint32_t Cp15Key(unsigned crn, unsigned crm, unsigned op1, unsigned op2) {
        return (crn & 0xFF) << 24 | (crm & 0xFF) << 16 | (op1 & 0xFF) << 8 | (op2 & 0xFF);
    }
    int PcRegister() const { return ArmFamily() ? 9 : 15; }

    // The memory model: the host's reads and writes through the library
    // (false: refused by the scenario) and, through coreMemory, the code's.
    bool HostRead(uint32_t address, uint32_t count, uint8_t* out);
    bool HostWrite(uint32_t address, uint32_t count, const uint8_t* in);

    void WriteReg(int index, uint32_t value);
    uint32_t ReadReg(int index) const;
    bool ReadCp15(uint32_t key, uint32_t& value) const;
    void WriteCp15(uint32_t key, uint32_t value);
    void SetBp(unsigned index, uint32_t address);
    void ClrBp(unsigned index);
    int SetBpEx(uint32_t address, uint32_t mode);
    bool ClrBpEx(int handle);

    // A new connection finds the core running and the clock counters fresh,
    // and the flash as its file has it.
    void OnOpen();
    // The end of a connection: the flash goes to its file.
    void OnClose();
    // Once after the power failed (a flash fault): the run is over, memory
    // and registers are the scenario's again, the flash file is written;
    // the library then drops the connection.
    bool TakePowerLoss();
    void Halt();
    bool PollHalted();
    // Starts the core; the text of a note for the log when it cannot.
    std::string Go();
    // Before the state is saved: a run's writes and registers become the
    // target's (the run itself goes on in this process).
    void Settle();
    // The state was replaced from the state file: a run of this process
    // on the old state is over.
    void Replaced();

    const ProbeConfig cfg;
    TargetState state;

private:
    bool ArmFamily() const { return cfg.ArmFamily(); }
    template <typename F>
    void EachRegister(F f) const;
    void TakeRegisters();
    void EndRun();
    void ApplyClockFlags(uint32_t address, uint32_t count, uint8_t* data);

    void LoadFlash();
    void SaveFlash();

    CoreMemory coreMemory;
    std::unique_ptr<flashsim::Flash> flash;
    std::unique_ptr<flashsim::WithFlash> withFlash;  // while a run goes on
    bool powerLost = false;
    std::unique_ptr<EmulatedRun> run;
    bool runaway = false;
    bool halted = false;
    int64_t countdown = kNever;
    uint64_t mcfrReads = 0;
    uint64_t pmcReads = 0;
};

}  // namespace probesim
