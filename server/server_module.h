#pragma once
#include <windows.h>

// Module-wide state of the COM server shell: the lock count that
// DllCanUnloadNow reads, the class table and the instance handle, which the
// exports hand to registration.

void ModuleLock();
void ModuleUnlock();
LONG ModuleLockCount();

// Started from DllMain once the static objects exist, ended before they go.
bool StartServer(HINSTANCE instance);
void EndServer();
