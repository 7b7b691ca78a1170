#pragma once
#include <windows.h>

// The module's lock count that DllCanUnloadNow reads: one per live object,
// per locked or referenced class object. Apart from the exports, so that
// the objects that count and the exports that make them call down only.
void ModuleLock();
void ModuleUnlock();
LONG ModuleLockCount();
