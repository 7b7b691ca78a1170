#pragma once
#include <string>
#include <utility>
#include <vector>

#include "base/scoped_override.h"

// The seam between the probe pipe and the operating system's loader:
// LoadLibraryExA/GetProcAddress/FreeLibrary on Windows, dlopen natively,
// where "JLinkARM.dll" is the file "libJLinkARM.so".
//
// The library is loaded by a full path only, the first file found in this
// order (README.md):
//   1. the file that the environment variable KORVO_JLINK_LIBRARY names,
//   2. the host program's own folder (Windows only),
//   3. this module's own folder (Windows only),
//   4. the probe vendor's installation folder, where it can be found,
//   5. the folders of PATH (natively LD_LIBRARY_PATH).
// Relative paths anywhere in it are skipped, so the current directory is
// never searched: a library planted there is never loaded.
using ProbeLibrary = void*;

constexpr char kProbeLibraryVariable[] = "KORVO_JLINK_LIBRARY";

// Where to look, as the system tells it, unchecked.
struct ProbeLibraryPlaces {
    std::string fileName;   // the library's file name on this platform
    std::string namedFile;  // the variable's value; empty when unset
    std::string programFolder;
    std::string moduleFolder;
    std::vector<std::string> vendorFolders;
    std::string searchPath;  // the value of PATH (natively LD_LIBRARY_PATH)
};

enum class PathStyle { kWindows, kPosix };
#ifdef _WIN32
constexpr PathStyle kPlatformPathStyle = PathStyle::kWindows;
#else
constexpr PathStyle kPlatformPathStyle = PathStyle::kPosix;
#endif

// "C:\x", "C:/x", "\\server\x" on Windows; "/x" natively. "C:x" and "\x"
// depend on the current drive and are not.
bool IsAbsolutePath(const std::string& path, PathStyle style);
// The full paths to try, in order, without relative ones or repeats.
std::vector<std::string> ProbeLibraryCandidates(const ProbeLibraryPlaces& places, PathStyle style);

class CProbeLibrarySystem {
public:
    virtual ProbeLibraryPlaces Places(const char* name) = 0;
    // A file (not a folder) exists at the full path.
    virtual bool IsFile(const std::string& path) = 0;
    // Loads by the full path and takes one reference; null on failure.
    virtual ProbeLibrary Load(const std::string& path) = 0;
    virtual void* Resolve(ProbeLibrary library, const char* name) = 0;
    // Releases one reference.
    virtual void Release(ProbeLibrary library) = 0;

protected:
    ~CProbeLibrarySystem() = default;
};

// The platform's leaf, and the one in use (the leaf unless a test has put
// another in its place).
CProbeLibrarySystem& PlatformProbeLibrarySystem();
CProbeLibrarySystem& ProbeLibrarySystem();

// Takes one reference on the first candidate that loads and traces its path;
// null when none does.
ProbeLibrary LoadProbeLibrary(const char* name);
void* ResolveProbeEntry(ProbeLibrary library, const char* name);
void ReleaseProbeLibrary(ProbeLibrary library);

#ifndef _WIN32
// Natively, tests may put another system in place of the platform's.
class ScopedProbeLibrarySystem : ScopedOverride<CProbeLibrarySystem*> {
public:
    explicit ScopedProbeLibrarySystem(CProbeLibrarySystem& system);
};

// The platform's loading, from places that a test chooses (a file name left
// empty is the platform's).
class CGivenProbeLibraryPlaces : public CProbeLibrarySystem {
public:
    explicit CGivenProbeLibraryPlaces(ProbeLibraryPlaces places) : m_places(std::move(places)) {}
    ProbeLibraryPlaces Places(const char* name) override;
    bool IsFile(const std::string& path) override;
    ProbeLibrary Load(const std::string& path) override;
    void* Resolve(ProbeLibrary library, const char* name) override;
    void Release(ProbeLibrary library) override;

    ProbeLibraryPlaces m_places;
};

// Loads exactly `file`, a full path, in place of the search.
class ScopedProbeLibraryFile {
public:
    explicit ScopedProbeLibraryFile(const std::string& file);

private:
    CGivenProbeLibraryPlaces m_system;
    ScopedProbeLibrarySystem m_scope;
};
#endif
