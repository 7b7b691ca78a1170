#include "automation/pipe_registry.h"

#include <string>

CPipeList g_pipeList;

int32_t CPipeList::CheckHandle(int32_t handle) const
{
    for (const CPipe* pipe : m_entries) {
        if (PipeHandle(pipe) == handle) return kRegistered;
    }
    return kNotRegistered;
}

int32_t CPipeList::FindVirtualName(const CPipe* pipe) const
{
    for (const CPipe* entry : m_entries) {
        if (entry->m_virtual_name == pipe->m_virtual_name) return kRegistered;
    }
    return kNotRegistered;
}

void CPipeList::AddPipe(CPipe* pipe) { m_entries.push_back(pipe); }

void CPipeList::RemovePipe(CPipe* pipe)
{
    const size_t before = m_entries.size();
    m_entries.remove(pipe);
    // The pipe itself is kept, so that a stale handle never names another
    // one; nothing else of it is used again, so its names go with their storage.
    if (m_entries.size() != before) {
        std::string().swap(pipe->m_name);
        std::string().swap(pipe->m_virtual_name);
    }
}
