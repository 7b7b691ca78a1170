/*
 * Keeps one global count that is changed and read through interlocked calls only.
 */
#include "server/module_lock.h"

namespace {
volatile LONG g_lockCount = 0;
}  // namespace

void ModuleLock() { InterlockedIncrement(&g_lockCount); }

void ModuleUnlock() { InterlockedDecrement(&g_lockCount); }

LONG ModuleLockCount() { return InterlockedCompareExchange(&g_lockCount, 0, 0); }
