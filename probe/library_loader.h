#pragma once
#include <string>

#include "base/scoped_override.h"

// The seam between the probe pipe and the operating system's loader:
// LoadLibraryExA/GetProcAddress/FreeLibrary on Windows, dlopen natively,
// where "JLinkARM.dll" is looked up as "libJLinkARM.so".
using ProbeLibrary = void*;

// Takes one reference on the library; null when it cannot be loaded.
ProbeLibrary LoadProbeLibrary(const char* name);
void* ResolveProbeEntry(ProbeLibrary library, const char* name);
// Releases one reference.
void ReleaseProbeLibrary(ProbeLibrary library);

#ifndef _WIN32
// Native tests load another file in place of the mapped name while the
// scope lasts.
class ScopedProbeLibraryFile : ScopedOverride<std::string> {
public:
    explicit ScopedProbeLibraryFile(std::string file);
};
#endif
