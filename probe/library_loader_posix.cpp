#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "probe/library_loader.h"

namespace {

std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// "JLinkARM.dll" is "libJLinkARM.so" here.
std::string NativeFileFor(const char* name)
{
    std::string file(name);
    const size_t dot = file.rfind(".dll");
    if (dot != std::string::npos && dot + 4 == file.size()) file.erase(dot);
    return "lib" + file + ".so";
}

class CPosixLibrarySystem final : public CProbeLibrarySystem {
public:
    ProbeLibraryPlaces Places(const char* name) override
    {
        ProbeLibraryPlaces places;
        places.fileName = NativeFileFor(name);
        places.namedFile = Variable(kProbeLibraryVariable);
        // Not the program's or this code's folder: the system's loader never
        // looks there, and a copy beside a downloaded tool is no choice of
        // the user's.
        places.vendorFolders = {"/opt/SEGGER/JLink"};
        places.searchPath = Variable("LD_LIBRARY_PATH");
        return places;
    }

    bool IsFile(const std::string& path) override
    {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    // A name with a slash is used as it is: dlopen searches nothing.
    ProbeLibrary Load(const std::string& path) override { return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

    void* Resolve(ProbeLibrary library, const char* name) override { return ::dlsym(library, name); }

    void Release(ProbeLibrary library) override { ::dlclose(library); }
};

CPosixLibrarySystem g_posixSystem;

}  // namespace

CProbeLibrarySystem& PlatformProbeLibrarySystem() { return g_posixSystem; }
