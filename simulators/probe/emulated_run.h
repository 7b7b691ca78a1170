#pragma once
// A run of a simulated target's code on the emulated core: in this process
// natively, through the korvo-arm-core helper under Windows (README.md).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "armcore.h"

namespace probesim {

class EmulatedRun {
public:
    virtual ~EmulatedRun() = default;
    virtual armcore::Outcome Step(uint64_t maxInstructions) = 0;
    virtual uint32_t Get(armcore::Reg r) = 0;
    // The core's writes reach the target's memory.
    virtual void Flush() = 0;
    // The target's memory changed under the run.
    virtual void Reload(uint32_t address, uint32_t count) = 0;
};

struct RunStart {
    int32_t family = 3;
    armcore::Limits limits;
    std::vector<std::pair<armcore::Reg, uint32_t>> regs;  // in the order to set them
    std::vector<uint32_t> breakpoints;
};

// Null, with why set, when no emulator can be had.
std::unique_ptr<EmulatedRun> StartRun(const RunStart& start, armcore::Memory& memory, std::string& why);

}  // namespace probesim
