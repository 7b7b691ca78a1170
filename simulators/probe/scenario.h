#pragma once
// Scenario model of the substitute probe library: which probes are attached
// and how each simulated target behaves. The text format is described in
// README.md beside this file.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "flash.h"

namespace probesim {

// A poll or read count after which a condition holds; kNever: it never does.
constexpr int64_t kNever = -1;

struct AddressRange {
    uint32_t first;
    uint32_t last;  // inclusive
};

struct InitialWords {
    uint32_t address;
    std::vector<uint32_t> words;
};

struct ProbeConfig {
    uint32_t serial = 0;
    int32_t family = 3;
    bool swd = true;
    bool openFails = false;
    int cp15 = -1;  // -1: present for families 9 and 15 only
    uint32_t cp15Control = 0x00051078;
    uint8_t fill = 0;
    std::vector<InitialWords> memory;
    std::vector<AddressRange> failRead;
    std::vector<AddressRange> failWrite;
    int64_t haltAfter = 0;
    int64_t goReturnAfter = 0;
    bool goReturnSet = false;  // the scenario counts runs itself; otherwise the code runs on the emulated core
    uint64_t instructionsPerPoll = 1000;  // how far an emulated run gets per JLINKARM_IsHalted
    uint64_t runBudget = 1000000000;      // instructions of one run before it is a runaway
    uint64_t runMs = 10000;               // milliseconds of emulation of one run before it is a runaway
    int64_t mainrdyAfter = 0;
    int64_t moscsAfter = 0;
    int64_t mckrdyAfter = 0;
    std::vector<std::string> flash;        // region specs (simulators/flash/README.md)
    std::vector<std::string> flashFaults;  // fault specs
    std::string flashFile;                 // the flash's contents between runs of the library
    int flashLine = 0;                     // the last flash key's line, for errors

    bool Cp15Present() const { return cp15 < 0 ? (family == 9 || family == 15) : cp15 != 0; }
    bool ArmFamily() const { return family == 7 || family == 9 || family == 15; }
    bool HasFlash() const { return !flash.empty() || !flashFaults.empty() || !flashFile.empty(); }
    // The target's flash, or null without one; why tells a bad spec.
    std::unique_ptr<flashsim::Flash> MakeFlash(std::string& why) const;
};

struct Scenario {
    std::string logPath;
    std::string statePath;  // where the targets live between host processes; empty: in each process alone
    int64_t attached = -1;  // -1: as many as there are [probe] sections
    uint32_t extraSerialBase = 900000000;
    std::vector<ProbeConfig> probes;

    int64_t AttachedCount() const { return attached < 0 ? int64_t(probes.size()) : attached; }
    // The probe at a list position: a configured one, or a default target
    // with a generated serial number beyond the configured ones.
    ProbeConfig ProbeAt(int64_t position) const;
};

// Parses scenario text. On failure returns false and sets error to
// "line N: reason".
bool ParseScenario(const std::string& text, Scenario& out, std::string& error);

}  // namespace probesim
