#pragma once
#include <windows.h>

#include "server/registry_script.h"

// Resource ID of the class's registration script.
constexpr UINT kKorvoRegistryScript = 102;

// Runs the class's registration script from the DLL's resources: writes its
// keys, or removes them by their kinds.
HRESULT UpdateClassRegistration(UINT scriptId, REFCLSID clsid, bool registering);

// Writes or removes a parsed key tree below `root`.
HRESULT ApplyRegistryScript(HKEY root, const std::vector<RegScriptKey>& keys, bool registering);

// The type library from the DLL's own resource 1, with the DLL's path.
HRESULT RegisterKorvoTypeLibrary();
HRESULT UnregisterKorvoTypeLibrary();
