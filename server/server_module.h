#pragma once
#include <windows.h>

// Module-wide state of the COM server shell: the class table and the
// instance handle, which the exports hand to registration. The lock count
// that DllCanUnloadNow reads is in module_lock.h.

// Started from DllMain once the static objects exist, ended before they go.
bool StartServer(HINSTANCE instance);
void EndServer();
