#pragma once
#include <windows.h>

// Module-wide state of the COM server shell: the lock count that
// DllCanUnloadNow reads, the class table and the instance handle.

void ModuleLock();
void ModuleUnlock();
LONG ModuleLockCount();

HINSTANCE ModuleInstance();

// The DLL's full path from its own instance handle.
HRESULT ModulePath(WCHAR* path, DWORD room);

// Started from DllMain once the static objects exist, ended before they go.
bool StartServer(HINSTANCE instance);
void EndServer();
