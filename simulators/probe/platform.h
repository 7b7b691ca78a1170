#pragma once
// What the library needs of the platform: the environment, paths, the call
// log's appends and the locked state file.
#include <cstdint>
#include <string>
#include <vector>

namespace probesim {

// The process environment as the host set it (on Windows also through
// SetEnvironmentVariableA).
bool GetEnv(const char* name, std::string& out);

// Under Wine the tests hand us Unix paths; drive Z: is the Unix root.
std::string NativePath(const std::string& path);

bool ReadWholeFile(const std::string& path, std::string& text);

// One open, one write and one close per line: a test may append its own
// lines to the same file, or truncate it, between any two calls.
void AppendLine(const std::string& path, const std::string& line);

// A file held open under an exclusive lock (flock, LockFileEx) for one
// read-and-rewrite, so that host processes sharing it take turns.
class LockedFile {
public:
    explicit LockedFile(const std::string& path);
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool ok() const;
    bool ReadAll(std::vector<uint8_t>& out);
    bool Replace(const std::vector<uint8_t>& bytes);

private:
#ifdef _WIN32
    void* m_h;
#else
    int m_fd;
#endif
};

}  // namespace probesim
