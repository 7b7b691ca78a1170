/*
 * Records the module's handle at process attach; the class object request and both registration
 * calls answer with fixed failure codes.
 */
#include <windows.h>

#include "automation/module_state.h"

// The class object and registration arrive with the server shell.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) ThisModuleState().moduleHandle = instance;
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID, REFIID, LPVOID* out)
{
    // Cleared first, so the caller is not left with a stale pointer beside the failure.
    if (out) *out = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_OK; }

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() { return E_NOTIMPL; }

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer() { return E_NOTIMPL; }
