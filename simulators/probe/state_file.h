#pragma once
// The targets' state in a file that every host process using the same
// scenario and state file shares, so that what one process wrote into a
// target another one finds there, as on a real target (README.md, "The
// target between processes").
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "target.h"

namespace probesim {

using Targets = std::map<uint32_t, std::unique_ptr<Target>>;
// The target of an attached probe by serial number, made at first use;
// null for a serial number the scenario does not attach.
using MakeTarget = std::function<Target*(uint32_t serial)>;

class StateFile {
public:
    // No path: no file, each process has targets of its own. A state
    // saved from another scenario text is not taken.
    void Configure(const std::string& path, const std::string& scenarioText);
    bool enabled() const { return !m_path.empty(); }

    // At a connection: what other processes saved since this one last saw
    // the file replaces the targets' state; a file removed or emptied since
    // resets every target to the scenario's.
    void Pull(Targets& targets, const MakeTarget& make);
    // At the end of a connection: the pages and registers changed here go
    // into the file, over what others saved meanwhile.
    void Push(Targets& targets, const MakeTarget& make);

private:
    std::string m_path;
    uint64_t m_scenarioHash = 0;
    uint64_t m_generation = 0;  // of the file as this process last read or wrote it; 0: none
};

}  // namespace probesim
