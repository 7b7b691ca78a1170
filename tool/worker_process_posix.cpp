/*
 * Starts workers with posix_spawn and follows each through two non-blocking pipes and waitpid.
 * StartWorker makes the pipes, spawns the program, closes the parent's copies of the write ends
 * and hands the read ends and the process id to a PosixWorker, which owns them from then on. Drain
 * and Exited do not wait for the worker, so they can be polled; destroying the object ends and
 * reaps a worker that still runs.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "tool/messages.h"
#include "tool/worker_process.h"

extern char** environ;

namespace {

std::string ThisProgram()
{
    char path[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw ToolError{kExitDevice, std::string("cannot find this program to start workers: ") + strerror(errno)};
    return std::string(path, static_cast<size_t>(n));
}

class PosixWorker final : public WorkerProcess {
public:
    PosixWorker(pid_t pid, int out, int err) : m_pid(pid), m_fds{out, err} {}
    ~PosixWorker() override
    {
        for (int& fd : m_fds)
            if (fd >= 0) close(fd);
        int ignored = 0;
        // Exited also reaps a worker that has already ended. One still running is killed and
        // waited for, so that no zombie process stays behind.
        if (!Exited(ignored)) {
            Kill();
            waitpid(m_pid, nullptr, 0);
        }
    }

    bool Drain(std::string& out, std::string& err) override
    {
        std::string* to[2] = {&out, &err};
        for (int k = 0; k < 2; ++k) {
            char buffer[4096];
            // Reads until the pipe is empty, so output larger than the buffer is taken in one
            // call. EAGAIN means the stream is open but has nothing now; end of file or another
            // error closes it, and -1 keeps it from being read or closed again.
            while (m_fds[k] >= 0) {
                const ssize_t n = read(m_fds[k], buffer, sizeof buffer);
                if (n > 0) {
                    to[k]->append(buffer, static_cast<size_t>(n));
                } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    break;
                } else {
                    close(m_fds[k]);
                    m_fds[k] = -1;
                }
            }
        }
        // The call that returns false may still have appended text, so the caller must use both
        // strings before it stops.
        return m_fds[0] >= 0 || m_fds[1] >= 0;
    }

    bool Exited(int& code) override
    {
        // waitpid hands out a status only once, so the first result is kept for later calls.
        if (m_reaped) {
            code = m_code;
            return true;
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
        m_reaped = true;
        // A worker ended by SIGKILL, signal 9, gives 128 + 9 = 137.
        m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        code = m_code;
        return true;
    }

    void Kill() override
    {
        // After reaping, the system may give the same id to another process, which must not get
        // the signal.
        if (!m_reaped) kill(m_pid, SIGKILL);
    }

private:
    pid_t m_pid;
    int m_fds[2];
    bool m_reaped = false;
    int m_code = 0;
};

}  // namespace

std::unique_ptr<WorkerProcess> StartWorker(const std::vector<std::string>& args)
{
    static const std::string program = ThisProgram();
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of other workers; the copies dup2 makes as 1 and 2
    // lack the flag and so survive into this one.
    if (pipe2(out, O_CLOEXEC) != 0) throw ToolError{kExitDevice, "cannot make a pipe for a worker"};
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw ToolError{kExitDevice, "cannot make a pipe for a worker"};
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The worker starts with the default actions, whatever this one ignores.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only after argvText is complete, since growing it could move the
    // strings.
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While the parent held a write end, the read end would never reach end of file and Drain
    // would never return false.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        throw ToolError{kExitDevice, "cannot start a worker: " + std::string(strerror(spawned))};
    }
    return std::make_unique<PosixWorker>(pid, out[0], err[0]);
}

// A terminal draws VT sequences as they come.
void PrepareTerminal() {}

void PauseWorkers(double seconds) { usleep(static_cast<useconds_t>(seconds * 1e6)); }
