#include <windows.h>

#include <string>

#include "automation/module_state.h"
#include "probe/library_loader.h"

namespace {

std::string FolderOf(const std::string& file)
{
    const size_t slash = file.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

// From the process environment block, so that a host's
// SetEnvironmentVariableA before the call is seen.
std::string Variable(const char* name)
{
    std::string value(256, '\0');
    for (;;) {
        const DWORD n = GetEnvironmentVariableA(name, &value[0], static_cast<DWORD>(value.size()));
        if (n == 0) return "";
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);
    }
}

std::string ModuleFile(HMODULE module)
{
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetModuleFileNameA(module, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return "";
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= 32768) return "";
        path.resize(path.size() * 2);
    }
}

// The folder that the probe vendor's installer records for the user or the
// machine.
std::string RecordedInstallFolder(HKEY root)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, "Software\\SEGGER\\J-Link", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "";
    char value[MAX_PATH + 1] = {};
    DWORD type = 0;
    DWORD size = MAX_PATH;
    const LONG result = RegQueryValueExA(key, "InstallPath", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return "";
    value[size < MAX_PATH ? size : MAX_PATH] = '\0';
    if (type == REG_SZ) return value;
    char expanded[MAX_PATH + 1] = {};
    const DWORD n = ExpandEnvironmentStringsA(value, expanded, sizeof expanded);
    return n > 0 && n <= sizeof expanded ? expanded : "";
}

std::vector<std::string> VendorFolders()
{
    std::vector<std::string> folders = {RecordedInstallFolder(HKEY_CURRENT_USER),
                                        RecordedInstallFolder(HKEY_LOCAL_MACHINE)};
    // The installer's default folder, for the 64-bit and the 32-bit view.
    for (const char* variable : {"ProgramW6432", "ProgramFiles"}) {
        const std::string programs = Variable(variable);
        if (!programs.empty()) folders.push_back(programs + "\\SEGGER\\JLink");
    }
    return folders;
}

class CWin32LibrarySystem final : public CProbeLibrarySystem {
public:
    ProbeLibraryPlaces Places(const char* name) override
    {
        ProbeLibraryPlaces places;
        places.fileName = name;
        places.namedFile = Variable(kProbeLibraryVariable);
        places.programFolder = FolderOf(ModuleFile(nullptr));
        HMODULE self = static_cast<HMODULE>(ThisModuleState().moduleHandle);
        if (self != nullptr) places.moduleFolder = FolderOf(ModuleFile(self));
        places.vendorFolders = VendorFolders();
        places.searchPath = Variable("PATH");
        return places;
    }

    bool IsFile(const std::string& path) override
    {
        const DWORD attributes = GetFileAttributesA(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }

    // By its full path, with its own dependencies from its folder and the
    // system's only: never from the current folder or PATH. A system that
    // lacks these search flags (AddDllDirectory came with them) gets the
    // altered search path, the nearest it has.
    ProbeLibrary Load(const std::string& path) override
    {
        static const bool searchFlags =
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "AddDllDirectory") != nullptr;
        const DWORD flags = searchFlags ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                                        : LOAD_WITH_ALTERED_SEARCH_PATH;
        return reinterpret_cast<ProbeLibrary>(LoadLibraryExA(path.c_str(), nullptr, flags));
    }

    void* Resolve(ProbeLibrary library, const char* name) override
    {
        return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
    }

    void Release(ProbeLibrary library) override { FreeLibrary(static_cast<HMODULE>(library)); }
};

CWin32LibrarySystem g_win32System;

}  // namespace

CProbeLibrarySystem& PlatformProbeLibrarySystem() { return g_win32System; }
