#include "base/trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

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

namespace {

std::mutex g_traceMutex;

// What a mirror target allows a line.
enum class MirrorOutcome {
    kWritten,
    kDropped,  // it could not be written at once
    kRefused,  // the target is neither a regular file nor stderr
};

// The platform's part: one write of `bytes` to the target, never waiting on
// a reader or a device.
MirrorOutcome WriteToMirror(const std::string& target, const std::string& bytes);
std::string MirrorTarget();

// What the mirror keeps between lines, for one target; under g_traceMutex.
struct MirrorState {
    std::string target;
    unsigned long dropped = 0;  // lines not written since the last one that was
    bool refusalSaid = false;
};
MirrorState g_mirror;

// Writes the line to the mirror, if there is one. Returns a line for the
// debugger channel when the target is refused, the first time only.
std::string Mirror(const char* text)
{
    const std::string target = MirrorTarget();
    if (target.empty()) return std::string();
    if (target != g_mirror.target) g_mirror = MirrorState{target};
    // A gap is said where it is, in the same single write as the next line.
    std::string bytes;
    if (g_mirror.dropped != 0) {
        char note[96];
        std::snprintf(note, sizeof note, "%s: %lu lines dropped\n", kTraceMirrorVariable, g_mirror.dropped);
        bytes = note;
    }
    bytes += text;
    bytes += '\n';
    switch (WriteToMirror(target, bytes)) {
        case MirrorOutcome::kWritten:
            g_mirror.dropped = 0;
            return std::string();
        case MirrorOutcome::kDropped:
            ++g_mirror.dropped;
            return std::string();
        case MirrorOutcome::kRefused:
            ++g_mirror.dropped;
            if (g_mirror.refusalSaid) return std::string();
            g_mirror.refusalSaid = true;
            return std::string(kTraceMirrorVariable) + " is not a regular file: " + target;
    }
    return std::string();
}

}  // namespace

#ifdef _WIN32
#include <windows.h>

namespace {

std::string MirrorTarget()
{
    char target[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA(kTraceMirrorVariable, target, sizeof target);
    return n == 0 || n >= sizeof target ? std::string() : std::string(target, n);
}

// How long a line waits for another process's line to the same file; past
// it the line is dropped.
constexpr DWORD kMirrorLockMilliseconds = 200;

// Appends by processes that share a file are one at a time: Wine's append
// is not atomic between processes. The lock is a mutex named after the full
// path, kept open for the target in use (under g_traceMutex).
HANDLE AppendMutexFor(const std::string& path)
{
    static std::string s_path;
    static HANDLE s_mutex = nullptr;
    if (s_mutex != nullptr && path == s_path) return s_mutex;
    if (s_mutex != nullptr) CloseHandle(s_mutex);
    char full[MAX_PATH];
    const DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    const std::string name = n > 0 && n < sizeof full ? std::string(full, n) : path;
    // FNV-1a of the path, letters folded as the file system folds them.
    unsigned long hash = 2166136261u;
    for (char c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        hash = ((hash ^ static_cast<unsigned char>(c)) * 16777619u) & 0xFFFFFFFFu;
    }
    char lockName[64];
    std::snprintf(lockName, sizeof lockName, "Local\\korvo-trace-%08lx", hash);
    s_path = path;
    s_mutex = CreateMutexA(nullptr, FALSE, lockName);
    return s_mutex;
}

class CFileAppendLock {
public:
    explicit CFileAppendLock(const std::string& path) : m_mutex(AppendMutexFor(path))
    {
        if (m_mutex == nullptr) return;
        const DWORD waited = WaitForSingleObject(m_mutex, kMirrorLockMilliseconds);
        m_held = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    ~CFileAppendLock()
    {
        if (m_held) ReleaseMutex(m_mutex);
    }
    CFileAppendLock(const CFileAppendLock&) = delete;
    CFileAppendLock& operator=(const CFileAppendLock&) = delete;
    bool Held() const { return m_held; }

private:
    HANDLE m_mutex;
    bool m_held = false;
};

// A folder, or a device name ("COM5", "NUL", "\\.\x"), refused before it is
// opened: opening a port has effects of its own.
bool NamesNoFile(const std::string& target)
{
    if (target.compare(0, 4, "\\\\.\\") == 0) return true;
    char device[MAX_PATH];
    if (target.find_first_of("\\/:") == std::string::npos && QueryDosDeviceA(target.c_str(), device, sizeof device))
        return true;
    const DWORD attributes = GetFileAttributesA(target.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

MirrorOutcome WriteToMirror(const std::string& target, const std::string& bytes)
{
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(bytes.size());
    if (target == "stderr") {
        const bool done = WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), size, &written, nullptr);
        return done && written == size ? MirrorOutcome::kWritten : MirrorOutcome::kDropped;
    }
    if (NamesNoFile(target)) return MirrorOutcome::kRefused;
    HANDLE file = CreateFileA(target.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return MirrorOutcome::kDropped;
    MirrorOutcome outcome = MirrorOutcome::kRefused;
    if (GetFileType(file) == FILE_TYPE_DISK) {
        CFileAppendLock lock(target);
        const bool done = lock.Held() && WriteFile(file, bytes.data(), size, &written, nullptr) && written == size;
        outcome = done ? MirrorOutcome::kWritten : MirrorOutcome::kDropped;
    }
    CloseHandle(file);
    return outcome;
}

}  // namespace

void Trace(const char* text)
{
    if (text == nullptr) text = "";
    std::string refusal;
    {
        std::lock_guard<std::mutex> lock(g_traceMutex);
        refusal = Mirror(text);
    }
    if (!refusal.empty()) OutputDebugStringA(refusal.c_str());
    OutputDebugStringA(text);
}

#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {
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

std::string MirrorTarget()
{
    const char* target = std::getenv(kTraceMirrorVariable);
    return target != nullptr ? target : "";
}

// The whole line now or not at all: a pipe that its reader does not empty
// keeps the line out instead of the process waiting.
MirrorOutcome WriteAtOnce(int fd, const std::string& bytes)
{
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return MirrorOutcome::kDropped;
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? MirrorOutcome::kWritten
                                                                                       : MirrorOutcome::kDropped;
}

// A FIFO or a device is never opened (opening either may wait or have
// effects of its own); a new file is the user's alone. With O_APPEND each
// line is one atomic append.
MirrorOutcome WriteToMirror(const std::string& target, const std::string& bytes)
{
    if (target == "stderr") return WriteAtOnce(2, bytes);
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return MirrorOutcome::kRefused;
    const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return MirrorOutcome::kDropped;
    MirrorOutcome outcome = MirrorOutcome::kRefused;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) outcome = WriteAtOnce(fd, bytes);
    ::close(fd);
    return outcome;
}

}  // namespace

void Trace(const char* text)
{
    if (text == nullptr) text = "";
    std::lock_guard<std::mutex> lock(g_traceMutex);
    // The debugger channel: the observer, the capture, else stderr with KORVO_TRACE.
    auto deliver = [](const char* line) {
        if (g_observer.call) g_observer.call(line, g_observer.context);
        if (g_capture) {
            g_capture->Add(line);
            return;
        }
        static const bool toStderr = std::getenv("KORVO_TRACE") != nullptr;
        if (toStderr) std::fprintf(stderr, "[trace] %s\n", line);
    };
    const std::string refusal = Mirror(text);
    if (!refusal.empty()) deliver(refusal.c_str());
    deliver(text);
}
#endif
