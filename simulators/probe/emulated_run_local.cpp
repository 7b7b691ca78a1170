/*
 * Runs the target's code inside the calling process: a run owns its own core, and the interface's
 * calls go straight to it.
 */
#include "emulated_run.h"

namespace probesim {

namespace {

class LocalRun : public EmulatedRun {
public:
    LocalRun(const RunStart& s, armcore::Memory& memory) : m_core(armcore::KindForFamily(s.family), memory, s.limits) {
        for (const auto& r : s.regs) m_core.Set(r.first, r.second);
        for (uint32_t a : s.breakpoints) m_core.AddBreakpoint(a);
    }
    const std::string& Error() const { return m_core.Error(); }
    armcore::Outcome Step(uint64_t n) override { return m_core.Step(n); }
    uint32_t Get(armcore::Reg r) override { return m_core.Get(r); }
    void Flush() override { m_core.Flush(); }
    void Reload(uint32_t address, uint32_t count) override { m_core.Reload(address, count); }

private:
    armcore::Core m_core;
};

}  // namespace

std::unique_ptr<EmulatedRun> StartRun(const RunStart& start, armcore::Memory& memory, std::string& why) {
    std::unique_ptr<LocalRun> run(new LocalRun(start, memory));
    // A constructor has no result to return, so the core's error text is looked at once setup is
    // done. A non-empty text becomes why, and the run is destroyed on return.
    if (!run->Error().empty()) {
        why = run->Error();
        return nullptr;
    }
    return run;
}

}  // namespace probesim
