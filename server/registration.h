#pragma once
#include <windows.h>

#include "server/registry_script.h"

// Resource ID of the class's registration script.
constexpr UINT kKorvoRegistryScript = 102;

// Runs the class's registration script from the resources of `module`, whose
// file is `modulePath`: writes its keys, or removes them by their kinds.
HRESULT UpdateClassRegistration(HMODULE module, const WCHAR* modulePath, UINT scriptId, REFCLSID clsid,
                                bool registering);

// Writes or removes a parsed key tree below `root`.
HRESULT ApplyRegistryScript(HKEY root, const std::vector<RegScriptKey>& keys, bool registering);

// The type library from resource 1 of the DLL at `modulePath`, registered
// with that path.
HRESULT RegisterKorvoTypeLibrary(const WCHAR* modulePath);
HRESULT UnregisterKorvoTypeLibrary();
