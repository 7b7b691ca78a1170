/*
 * Appends one line to a file and forces it to the disk, and formats the current UTC time. The
 * Windows and POSIX branches follow the same path: open for appending, one write, flush, close,
 * and only then throw, so a failure leaks no handle.
 */
#include "tool/station_log.h"

#include <ctime>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "tool/messages.h"

void AppendRecord(const std::string& path, const std::string& line)
{
    // The newline joins the record in one buffer, so a single write carries both.
    const std::string whole = line + "\n";
    const std::string failed = "cannot append to the station log " + path;
#ifdef _WIN32
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw ToolError{kExitFile, failed + " (error " + std::to_string(GetLastError()) + ")"};
    DWORD written = 0;
    const BOOL ok = WriteFile(file, whole.data(), static_cast<DWORD>(whole.size()), &written, nullptr) &&
                    written == whole.size() && FlushFileBuffers(file);
    CloseHandle(file);
    if (!ok) throw ToolError{kExitFile, failed};
#else
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw ToolError{kExitFile, failed + ": " + strerror(errno)};
    const ssize_t written = write(fd, whole.data(), whole.size());
    // A short write counts as a failure, and && then skips the flush.
    const bool ok = written == static_cast<ssize_t>(whole.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok) throw ToolError{kExitFile, failed};
#endif
}

std::string UtcNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char text[32];
    // The result takes 20 characters and a terminator, well within the 32 bytes.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}
