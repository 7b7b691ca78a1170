#include "base/trace.h"

#include <cstdarg>
#include <cstdio>

void TraceFormatted(char* buffer, size_t room, const char* format, ...)
{
    if (buffer == nullptr || room == 0) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, room, format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';
    buffer[room - 1] = '\0';
    Trace(buffer);
}

#ifdef _WIN32
#include <windows.h>

#include <string>

namespace {

// KORVO_TRACE_FILE names a file (appended to) or "stderr": each line goes
// there too, unchanged, with a line end, in one write.
void Mirror(const char* text)
{
    char target[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA(kTraceMirrorVariable, target, sizeof target);
    if (n == 0 || n >= sizeof target) return;
    const std::string line = std::string(text) + "\n";
    DWORD written = 0;
    if (lstrcmpA(target, "stderr") == 0) {
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        return;
    }
    HANDLE file = CreateFileA(target, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

void Trace(const char* text)
{
    if (text == nullptr) text = "";
    OutputDebugStringA(text);
    Mirror(text);
}

#else
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {
std::mutex g_traceMutex;
TraceCapture* g_capture = nullptr;
TraceObserver g_observer{nullptr, nullptr};
}  // namespace

TraceCapture::TraceCapture()
{
    std::lock_guard<std::mutex> lock(g_traceMutex);
    m_previous = g_capture;
    g_capture = this;
}

TraceCapture::~TraceCapture()
{
    std::lock_guard<std::mutex> lock(g_traceMutex);
    g_capture = m_previous;
}

std::vector<std::string> TraceCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_traceMutex);
    return m_lines;
}

void TraceCapture::Clear()
{
    std::lock_guard<std::mutex> lock(g_traceMutex);
    m_lines.clear();
}

void TraceCapture::Add(const char* text) { m_lines.emplace_back(text); }

ScopedTraceObserver::ScopedTraceObserver(void (*call)(const char* text, void* context), void* context)
    : ScopedOverride(g_observer, TraceObserver{call, context})
{
}

namespace {

// As on Windows: the mirror sees every line, captured or not.
void Mirror(const char* text)
{
    const char* target = std::getenv(kTraceMirrorVariable);
    if (target == nullptr || *target == '\0') return;
    const std::string line = std::string(text) + "\n";
    const bool toStderr = std::strcmp(target, "stderr") == 0;
    const int fd = toStderr ? 2 : ::open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
    if (!toStderr) ::close(fd);
}

}  // namespace

void Trace(const char* text)
{
    if (text == nullptr) text = "";
    std::lock_guard<std::mutex> lock(g_traceMutex);
    Mirror(text);
    if (g_observer.call) g_observer.call(text, g_observer.context);
    if (g_capture) {
        g_capture->Add(text);
        return;
    }
    static const bool toStderr = std::getenv("KORVO_TRACE") != nullptr;
    if (toStderr) std::fprintf(stderr, "[trace] %s\n", text);
}
#endif
