/*
 * Starts workers with CreateProcessA and follows each through two anonymous pipes and its process
 * handle. StartWorker lets the worker inherit the write ends and a NUL input, closes its own
 * copies, and passes the read ends and the process handle to a Win32Worker, which closes them.
 * Since these pipes have no non-blocking reads here, Drain asks how much is waiting before it
 * reads.
 */
#include <windows.h>

#include "tool/messages.h"
#include "tool/worker_process.h"

namespace {

std::string ThisProgram()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path that does not fit is cut and the buffer size is returned, so n >= sizeof path counts
    // as a failure too.
    if (n == 0 || n >= sizeof path) throw ToolError{kExitDevice, "cannot find this program to start workers"};
    return std::string(path, n);
}

// One argument as the C run-time's command-line parser reads it back:
// backslashes are literal except before a quote.
std::string Quoted(const std::string& arg)
{
    // An empty argument must be quoted, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string text = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Before a quote, the backslashes are doubled and one more escapes the quote: one
        // backslash and a quote become three backslashes and a quote. Before any other character
        // the count stays as it was.
        text.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        text += c;
    }
    // Trailing backslashes stand before the closing quote, so they are doubled to keep the last
    // one from escaping it.
    text.append(slashes * 2, '\\');
    return text + "\"";
}

class Win32Worker final : public WorkerProcess {
public:
    Win32Worker(HANDLE process, HANDLE out, HANDLE err) : m_process(process), m_pipes{out, err} {}
    ~Win32Worker() override
    {
        for (HANDLE& h : m_pipes)
            if (h != nullptr) CloseHandle(h);
        int ignored = 0;
        if (!Exited(ignored)) {
            Kill();
            // TerminateProcess only requests the end, so the wait makes sure the worker is gone
            // before its handle is closed.
            WaitForSingleObject(m_process, INFINITE);
        }
        CloseHandle(m_process);
    }

    bool Drain(std::string& out, std::string& err) override
    {
        std::string* to[2] = {&out, &err};
        for (int k = 0; k < 2; ++k) {
            while (m_pipes[k] != nullptr) {
                DWORD available = 0;
                // ReadFile on an empty pipe would block, hence the peek. It fails once the
                // worker's end is closed and the data is used up, and null then marks the stream
                // as ended.
                if (!PeekNamedPipe(m_pipes[k], nullptr, 0, nullptr, &available, nullptr)) {
                    CloseHandle(m_pipes[k]);
                    m_pipes[k] = nullptr;
                    break;
                }
                if (available == 0) break;
                char buffer[4096];
                DWORD n = 0;
                const DWORD want = available < sizeof buffer ? available : sizeof buffer;
                if (!ReadFile(m_pipes[k], buffer, want, &n, nullptr) || n == 0) {
                    CloseHandle(m_pipes[k]);
                    m_pipes[k] = nullptr;
                    break;
                }
                to[k]->append(buffer, n);
            }
        }
        // As on POSIX, text may have been appended by the very call that returns false.
        return m_pipes[0] != nullptr || m_pipes[1] != nullptr;
    }

    bool Exited(int& code) override
    {
        // A zero timeout only tests the state. The exit code alone could not tell, because a
        // running process reports STILL_ACTIVE, 259, which a worker could also return.
        if (WaitForSingleObject(m_process, 0) != WAIT_OBJECT_0) return false;
        DWORD exit = 0;
        GetExitCodeProcess(m_process, &exit);
        code = static_cast<int>(exit);
        return true;
    }

    // 137 is 128 + 9, the code the POSIX worker reports after SIGKILL.
    void Kill() override { TerminateProcess(m_process, 137); }

private:
    HANDLE m_process;
    HANDLE m_pipes[2];
};

}  // namespace

std::unique_ptr<WorkerProcess> StartWorker(const std::vector<std::string>& args)
{
    static const std::string program = ThisProgram();
    // The pipes' far ends are inheritable only while this one worker starts,
    // so that no worker holds another's pipe open.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) throw ToolError{kExitDevice, "cannot make a pipe for a worker"};
    if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        CloseHandle(outRead);
        CloseHandle(outWrite);
        throw ToolError{kExitDevice, "cannot make a pipe for a worker"};
    }
    // CreatePipe made both ends inheritable; the worker must get only the write ends.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    std::string line = Quoted(program);
    for (const std::string& a : args) line += " " + Quoted(a);
    PROCESS_INFORMATION info = {};
    const BOOL started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &info);
    // Taken before the CloseHandle calls, which may overwrite the last error.
    const DWORD why = GetLastError();
    // The worker has its own copies by now; if these stayed open, the peek in Drain would never
    // fail and the streams would never end.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        throw ToolError{kExitDevice, "cannot start a worker (error " + std::to_string(why) + ")"};
    }
    CloseHandle(info.hThread);
    return std::make_unique<Win32Worker>(info.hProcess, outRead, errRead);
}

void PrepareTerminal()
{
    // The board lines are redrawn with VT sequences; an older console just
    // shows them.
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when standard error is redirected to a file or pipe, and then nothing
    // is changed. The other mode bits are kept.
    if (GetConsoleMode(console, &mode)) SetConsoleMode(console, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */);
}

// Fractions of a millisecond are cut off: 0.0125 seconds sleeps for 12.
void PauseWorkers(double seconds) { Sleep(static_cast<DWORD>(seconds * 1000)); }
