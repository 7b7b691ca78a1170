#include "probe/library_loader.h"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <utility>

namespace {
// Empty: the mapped name.
std::string g_fileOverride;

std::string NativeFileFor(const char* name)
{
    if (!g_fileOverride.empty()) return g_fileOverride;
    std::string file(name);
    const size_t dot = file.rfind(".dll");
    if (dot != std::string::npos && dot + 4 == file.size()) file.erase(dot);
    // Found through LD_LIBRARY_PATH like any other shared object.
    return "lib" + file + ".so";
}
}  // namespace

ProbeLibrary LoadProbeLibrary(const char* name)
{
    return dlopen(NativeFileFor(name).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* ResolveProbeEntry(ProbeLibrary library, const char* name)
{
    return dlsym(library, name);
}

void ReleaseProbeLibrary(ProbeLibrary library)
{
    dlclose(library);
}

ScopedProbeLibraryFile::ScopedProbeLibraryFile(std::string file) : ScopedOverride(g_fileOverride, std::move(file)) {}
