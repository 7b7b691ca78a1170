#include "server/server_module.h"

#include "KORVO_DLL_h.h"
#include "automation/module_state.h"
#include "automation/pipe_registry.h"
#include "server/class_factory.h"
#include "server/korvo_object.h"
#include "server/module_lock.h"
#include "server/registration.h"
#include "server/type_info.h"

namespace {
HINSTANCE g_instance = nullptr;
CRITICAL_SECTION g_classTableLock;

struct ClassEntry {
    const CLSID* clsid;
    UINT registryScript;
    IClassFactory* (*createClassObject)(ObjectCreator);
    ObjectCreator createObject;
    IClassFactory* classObject;  // made on first request, kept until shutdown
};

ClassEntry g_classTable[] = {
    {&CLSID_KORVODLL, kKorvoRegistryScript, &CKorvoClassFactory::CreateForModule, &CKorvoObject::Create, nullptr},
};

// The DLL's full path from its own instance handle.
HRESULT ModulePath(WCHAR* path, DWORD room)
{
    DWORD length = GetModuleFileNameW(g_instance, path, room);
    if (length == 0) return HRESULT_FROM_WIN32(GetLastError());
    if (length >= room) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    return S_OK;
}
}  // namespace

bool StartServer(HINSTANCE instance)
{
    g_instance = instance;
    ThisModuleState().moduleHandle = instance;
    InitializeCriticalSection(&g_classTableLock);
    StartTypeInfo();
    return true;
}

void EndServer()
{
    for (ClassEntry& entry : g_classTable) {
        if (entry.classObject != nullptr) {
            entry.classObject->Release();
            entry.classObject = nullptr;
        }
    }
    EndTypeInfo();
    DeleteCriticalSection(&g_classTableLock);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    // The C runtime has built the static objects (the pipe registry among
    // them) before this runs, and destroys them only after detach returns.
    if (reason == DLL_PROCESS_ATTACH) return StartServer(instance) ? TRUE : FALSE;
    if (reason == DLL_PROCESS_DETACH) EndServer();
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out)
{
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    for (ClassEntry& entry : g_classTable) {
        if (!IsEqualCLSID(clsid, *entry.clsid)) continue;
        EnterCriticalSection(&g_classTableLock);
        if (entry.classObject == nullptr) entry.classObject = entry.createClassObject(entry.createObject);
        IClassFactory* classObject = entry.classObject;
        LeaveCriticalSection(&g_classTableLock);
        if (classObject == nullptr) return E_OUTOFMEMORY;
        return classObject->QueryInterface(iid, out);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

// A registered pipe with its port open or its probe connected keeps the
// module too: unloading would strand the port (opened without sharing) or the
// probe until the host exits.
extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    if (ModuleLockCount() != 0) return S_FALSE;
    MethodLock lock;
    for (const CPipe* pipe : g_pipeList.Entries()) {
        if (pipe->HoldsLink()) return S_FALSE;
    }
    return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer()
{
    WCHAR path[MAX_PATH];
    HRESULT hr = ModulePath(path, MAX_PATH);
    if (FAILED(hr)) return hr;
    for (const ClassEntry& entry : g_classTable) {
        hr = UpdateClassRegistration(g_instance, path, entry.registryScript, *entry.clsid, true);
        if (FAILED(hr)) return hr;
    }
    return RegisterKorvoTypeLibrary(path);
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    WCHAR path[MAX_PATH];
    HRESULT hr = ModulePath(path, MAX_PATH);
    if (FAILED(hr)) return hr;
    for (const ClassEntry& entry : g_classTable) {
        hr = UpdateClassRegistration(g_instance, path, entry.registryScript, *entry.clsid, false);
        if (FAILED(hr)) return hr;
    }
    return UnregisterKorvoTypeLibrary();
}
