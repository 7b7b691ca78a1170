#pragma once
#include <cstdint>
#include <list>

#include "automation/pipe.h"

// The process-wide registry of pipes that a scan created and that no close
// has removed since. It does not own the pipes.
class CPipeList {
public:
    // kRegistered when some entry is that very address, else kNotRegistered;
    // never dereferences the handle.
    int32_t CheckHandle(int32_t handle) const;
    // kRegistered when a registered pipe has the same m_virtual_name, else
    // kNotRegistered.
    int32_t FindVirtualName(const CPipe* pipe) const;
    void AddPipe(CPipe* pipe);
    // Takes out every entry equal to the pipe; a pipe that was registered
    // leaves with its names emptied and their storage released.
    void RemovePipe(CPipe* pipe);

    const std::list<CPipe*>& Entries() const { return m_entries; }
    // At unload: entries are dropped, the pipes are neither closed nor freed.
    void DropAll() { m_entries.clear(); }

private:
    std::list<CPipe*> m_entries;
};

// What CheckHandle and FindVirtualName return: 0 on a hit, as the
// registry's contract has it.
constexpr int32_t kRegistered = 0;
constexpr int32_t kNotRegistered = static_cast<int32_t>(0xFFFF8003u);

extern CPipeList g_pipeList;
