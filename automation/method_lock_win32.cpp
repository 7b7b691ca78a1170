#include "automation/module_state.h"

#include <windows.h>

namespace {
// A critical section is recursive for its owner, which the nested
// QN37Boot_Close calls need.
struct ProcessLock {
    CRITICAL_SECTION section;
    ProcessLock() { InitializeCriticalSection(&section); }
    ~ProcessLock() { DeleteCriticalSection(&section); }
};

ProcessLock& TheLock()
{
    static ProcessLock lock;
    return lock;
}
}  // namespace

MethodLock::MethodLock() { EnterCriticalSection(&TheLock().section); }

MethodLock::~MethodLock() { LeaveCriticalSection(&TheLock().section); }
