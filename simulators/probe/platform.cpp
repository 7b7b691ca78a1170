/*
 * Wraps the operating system's calls for environment variables, whole-file reads, log appends and
 * a locked file, with Windows and POSIX forms chosen at compile time. On Windows, paths go through
 * NativePath before a file is opened. A LockedFile takes its lock in the constructor and gives it
 * up in the destructor; in between, ReadAll and Replace share the one open handle and return false
 * if ok() does.
 */
#include "platform.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace probesim {

bool GetEnv(const char* name, std::string& out) {
#ifdef _WIN32
    // The process environment block, not the C runtime's copy of it, so that
    // a host that sets the variable with SetEnvironmentVariable is seen.
    char small[1024];
    // The length returned leaves out the terminator when the value fits and counts it when it
    // doesn't. For 2000 characters this gives 2001; the second call fills big and returns 2000,
    // and resize cuts the terminator off.
    DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
    if (n == 0) return false;
    if (n < sizeof small) {
        out.assign(small, n);
        return true;
    }
    std::string big(n, '\0');
    n = GetEnvironmentVariableA(name, &big[0], n);
    big.resize(n);
    out = big;
    return true;
#else
    const char* v = std::getenv(name);
    if (!v) return false;
    out = v;
    return true;
#endif
}

std::string NativePath(const std::string& path) {
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') {
        std::string p = "Z:" + path;
        for (char& c : p)
            if (c == '/') c = '\\';
        return p;
    }
#endif
    return path;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
    // Binary mode keeps line ends as they are in the file on Windows too.
    FILE* f = std::fopen(NativePath(path).c_str(), "rb");
    if (!f) return false;
    text.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return true;
}

void AppendLine(const std::string& path, const std::string& line) {
    std::string native = NativePath(path);
#ifdef _WIN32
    // With append access alone, the write goes to the end of the file as it is at that moment,
    // even after another process has cut it. A file that can't be opened costs the line, and the
    // caller isn't told.
    HANDLE h = CreateFileA(native.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, line.data(), DWORD(line.size()), &written, nullptr);
    CloseHandle(h);
#else
    int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t r = ::write(fd, line.data(), line.size());
    (void)r;
    ::close(fd);
#endif
}

#ifdef _WIN32

LockedFile::LockedFile(const std::string& path) {
    HANDLE h = CreateFileA(NativePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED at{};
    // Waits until other holders are done. The range is the largest there is, so it covers the file
    // however it grows. Without the lock the handle is closed, so ok() stands for both steps.
    if (h != INVALID_HANDLE_VALUE && !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    m_h = h;
}

LockedFile::~LockedFile() {
    if (!ok()) return;
    OVERLAPPED at{};
    UnlockFileEx(m_h, 0, MAXDWORD, MAXDWORD, &at);
    CloseHandle(m_h);
}

bool LockedFile::ok() const { return m_h != INVALID_HANDLE_VALUE; }

bool LockedFile::ReadAll(std::vector<uint8_t>& out) {
    out.clear();
    if (!ok() || SetFilePointer(m_h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
    uint8_t buf[1 << 16];
    DWORD n = 0;
    while (ReadFile(m_h, buf, sizeof buf, &n, nullptr) && n > 0) out.insert(out.end(), buf, buf + n);
    return true;
}

bool LockedFile::Replace(const std::vector<uint8_t>& bytes) {
    if (!ok() || SetFilePointer(m_h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(m_h))
        return false;
    DWORD n = 0;
    return bytes.empty() || (WriteFile(m_h, bytes.data(), DWORD(bytes.size()), &n, nullptr) && n == bytes.size());
}

#else

LockedFile::LockedFile(const std::string& path) {
    // A missing file is created empty, so a first ReadAll succeeds with no bytes.
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

LockedFile::~LockedFile() {
    if (ok()) ::close(m_fd);  // the lock goes with the descriptor
}

bool LockedFile::ok() const { return m_fd >= 0; }

bool LockedFile::ReadAll(std::vector<uint8_t>& out) {
    out.clear();
    if (!ok()) return false;
    uint8_t buf[1 << 16];
    for (off_t at = 0;;) {
        // Reading at an explicit offset leaves no file position for Replace to depend on.
        ssize_t n = ::pread(m_fd, buf, sizeof buf, at);
        if (n < 0) return false;
        if (n == 0) return true;
        out.insert(out.end(), buf, buf + n);
        at += n;
    }
}

bool LockedFile::Replace(const std::vector<uint8_t>& bytes) {
    if (!ok() || ::ftruncate(m_fd, 0) != 0) return false;
    for (size_t at = 0; at < bytes.size();) {
        // A write may take fewer bytes than asked: if 4 of 10 go out, the next round starts at 4.
        ssize_t n = ::pwrite(m_fd, bytes.data() + at, bytes.size() - at, off_t(at));
        if (n <= 0) return false;
        at += size_t(n);
    }
    return true;
}

#endif

}  // namespace probesim
