#include "automation/pipe_registry.h"

CPipeList g_pipeList;

int32_t CPipeList::CheckHandle(int32_t handle) const
{
    for (const CPipe* pipe : m_entries) {
        if (PipeHandle(pipe) == handle) return 0;
    }
    return kNotRegistered;
}

int32_t CPipeList::FindVirtualName(const CPipe* pipe) const
{
    for (const CPipe* entry : m_entries) {
        if (entry->m_virtual_name == pipe->m_virtual_name) return 0;
    }
    return kNotRegistered;
}

void CPipeList::AddPipe(CPipe* pipe) { m_entries.push_back(pipe); }

void CPipeList::RemovePipe(CPipe* pipe) { m_entries.remove(pipe); }
