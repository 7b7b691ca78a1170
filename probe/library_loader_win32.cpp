#include "probe/library_loader.h"

#include <windows.h>

ProbeLibrary LoadProbeLibrary(const char* name)
{
    return reinterpret_cast<ProbeLibrary>(LoadLibraryExA(name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

void* ResolveProbeEntry(ProbeLibrary library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void ReleaseProbeLibrary(ProbeLibrary library)
{
    FreeLibrary(static_cast<HMODULE>(library));
}
