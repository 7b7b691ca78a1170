/*
 * Finds and loads the probe library by full path, and passes symbol lookup and release on to the
 * system that loaded it. LoadProbeLibrary asks the current system for its places,
 * ProbeLibraryCandidates turns them into an ordered list of absolute paths without repeats, and
 * the first file that loads wins. The path rules take the style as a parameter and touch no file,
 * so either platform's rules can run on any host. Load, resolve and release each look up g_system
 * anew, so a replacement has to stay in place until the library it loaded is released.
 */
#include "probe/library_loader.h"

#include <cctype>

#include "base/trace.h"

namespace {

// Null means the platform's own system.
CProbeLibrarySystem* g_system = nullptr;

bool IsSeparator(char c, PathStyle style) { return c == '/' || (style == PathStyle::kWindows && c == '\\'); }

std::string InFolder(const std::string& folder, const std::string& fileName, PathStyle style)
{
    // A root such as "C:\" already ends in a separator and gets no second one.
    if (folder.empty() || IsSeparator(folder.back(), style)) return folder + fileName;
    return folder + (style == PathStyle::kWindows ? '\\' : '/') + fileName;
}

// The loader's altered search order is defined for backslashes only.
std::string Normal(std::string path, PathStyle style)
{
    if (style == PathStyle::kWindows)
        for (char& c : path)
            if (c == '/') c = '\\';
    return path;
}

bool SamePath(const std::string& a, const std::string& b, PathStyle style)
{
    // Windows paths are compared without regard to case, so "C:\Tools" and "c:\tools" count as one
    // place.
    if (style == PathStyle::kPosix) return a == b;
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The first occurrence keeps its position, so a repeat further down cannot change the search
// order. Slashes are unified before comparing, which makes "C:/x" and "C:\x" equal on Windows.
void AddCandidate(std::vector<std::string>& candidates, const std::string& path, PathStyle style)
{
    if (!IsAbsolutePath(path, style)) return;
    const std::string normal = Normal(path, style);
    for (const std::string& known : candidates)
        if (SamePath(known, normal, style)) return;
    candidates.push_back(normal);
}

// The entries of a search-path variable; Windows allows them quoted.
std::vector<std::string> SearchFolders(const std::string& value, PathStyle style)
{
    const char separator = style == PathStyle::kWindows ? ';' : ':';
    std::vector<std::string> folders;
    size_t start = 0;
    // `<=` also yields the empty entry after a trailing separator, or for an empty value: "/a:"
    // gives "/a" and "". ProbeLibraryCandidates drops such entries as not absolute.
    while (start <= value.size()) {
        size_t end = value.find(separator, start);
        if (end == std::string::npos) end = value.size();
        std::string entry = value.substr(start, end - start);
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (style == PathStyle::kWindows && entry.size() >= 2 && entry.front() == '"' && entry.back() == '"')
            entry = entry.substr(1, entry.size() - 2);
        folders.push_back(entry);
        start = end + 1;
    }
    return folders;
}

}  // namespace

bool IsAbsolutePath(const std::string& path, PathStyle style)
{
    if (style == PathStyle::kPosix) return !path.empty() && path[0] == '/';
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        IsSeparator(path[2], style))
        return true;
    return path.size() >= 2 && IsSeparator(path[0], style) && IsSeparator(path[1], style);
}

std::vector<std::string> ProbeLibraryCandidates(const ProbeLibraryPlaces& places, PathStyle style)
{
    std::vector<std::string> candidates;
    // Without a file name there are no candidates at all, not even the named file.
    if (places.fileName.empty()) return candidates;
    // Taken as a complete file path, whereas the folders below get the file name appended. An
    // unset variable is empty, hence not absolute, and adds nothing.
    AddCandidate(candidates, places.namedFile, style);
    std::vector<std::string> folders = {places.programFolder, places.moduleFolder};
    folders.insert(folders.end(), places.vendorFolders.begin(), places.vendorFolders.end());
    for (const std::string& folder : SearchFolders(places.searchPath, style)) folders.push_back(folder);
    // A relative folder would make a relative path: skip it before joining.
    for (const std::string& folder : folders)
        if (IsAbsolutePath(folder, style)) AddCandidate(candidates, InFolder(folder, places.fileName, style), style);
    return candidates;
}

CProbeLibrarySystem& ProbeLibrarySystem() { return g_system != nullptr ? *g_system : PlatformProbeLibrarySystem(); }

ProbeLibrary LoadProbeLibrary(const char* name)
{
    CProbeLibrarySystem& system = ProbeLibrarySystem();
    const ProbeLibraryPlaces places = system.Places(name);
    // Room for a long path.
    char line[kTraceRoom + 512];
    // Only traced: the candidate list leaves the relative path out and the search goes on with the
    // folders.
    if (!places.namedFile.empty() && !IsAbsolutePath(places.namedFile, kPlatformPathStyle))
        TraceFormatted(line, sizeof line, "%s is not a full path: %s", kProbeLibraryVariable, places.namedFile.c_str());
    for (const std::string& path : ProbeLibraryCandidates(places, kPlatformPathStyle)) {
        if (!system.IsFile(path)) continue;
        // A file that exists but does not load, such as one built for another architecture, does
        // not end the search; the next candidate is tried.
        ProbeLibrary library = system.Load(path);
        if (library != nullptr) {
            TraceFormatted(line, sizeof line, "%s loaded from %s", name, path.c_str());
            return library;
        }
        TraceFormatted(line, sizeof line, "%s cannot be loaded from %s", name, path.c_str());
    }
    TraceFormatted(line, sizeof line, "%s not found", name);
    return nullptr;
}

void* ResolveProbeEntry(ProbeLibrary library, const char* name) { return ProbeLibrarySystem().Resolve(library, name); }

void ReleaseProbeLibrary(ProbeLibrary library) { ProbeLibrarySystem().Release(library); }

#ifndef _WIN32
// Keeps a pointer, not a copy: `system` must outlive this scope.
ScopedProbeLibrarySystem::ScopedProbeLibrarySystem(CProbeLibrarySystem& system)
    : ScopedOverride<CProbeLibrarySystem*>(g_system, &system)
{
}

ProbeLibraryPlaces CGivenProbeLibraryPlaces::Places(const char* name)
{
    ProbeLibraryPlaces places = m_places;
    // Filled in on the copy, so m_places keeps what the test gave. An empty name would otherwise
    // leave no candidates.
    if (places.fileName.empty()) places.fileName = PlatformProbeLibrarySystem().Places(name).fileName;
    return places;
}

bool CGivenProbeLibraryPlaces::IsFile(const std::string& path) { return PlatformProbeLibrarySystem().IsFile(path); }

ProbeLibrary CGivenProbeLibraryPlaces::Load(const std::string& path) { return PlatformProbeLibrarySystem().Load(path); }

void* CGivenProbeLibraryPlaces::Resolve(ProbeLibrary library, const char* name)
{
    return PlatformProbeLibrarySystem().Resolve(library, name);
}

void CGivenProbeLibraryPlaces::Release(ProbeLibrary library) { PlatformProbeLibrarySystem().Release(library); }

namespace {
ProbeLibraryPlaces OnlyTheFile(const std::string& file)
{
    // With the folders and search path left empty, the named file is the only candidate, and a
    // failure to load it finds nothing else.
    ProbeLibraryPlaces places;
    places.namedFile = file;
    return places;
}
}  // namespace

// m_system is declared before m_scope, so it exists before the scope points at it and is destroyed
// after the scope ends. Swapping the members would break that.
ScopedProbeLibraryFile::ScopedProbeLibraryFile(const std::string& file) : m_system(OnlyTheFile(file)), m_scope(m_system)
{
}
#endif
