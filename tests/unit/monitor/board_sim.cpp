/*
 * Runs the simulator named by KORVO_BOARD_SIM as a child process and turns its log into records
 * that a test can compare. The constructor does all the starting: it makes a directory for the
 * log, forks, and reads the child's stdout until the pty path and "READY" have come. A failure on
 * the way leaves the pty path empty, which is what Ready() looks at. Records() parses the log
 * afresh on each call, and Wire(), Events() and HasEvent() filter its result, so they work while
 * the child runs and after Stop(), until the destructor removes the log.
 */
#include "board_sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef KORVO_BOARD_SIM
#error "KORVO_BOARD_SIM must name the simulator binary"
#endif

TempDir::TempDir()
{
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/monitor-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    m_path = made ? made : "/tmp";
}

TempDir::~TempDir()
{
    // When mkdtemp failed the object stands for /tmp itself, which must not be emptied.
    if (m_path == "/tmp") return;
    if (DIR* dir = ::opendir(m_path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            // One level only: unlink fails on a subdirectory, rmdir then fails too, and the
            // directory stays behind.
            if (name != "." && name != "..") ::unlink((m_path + "/" + name).c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(m_path.c_str());
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, so a log not yet created reads as no
    // records.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
}

BoardSim::BoardSim(const std::string& mode, std::vector<std::string> extra, unsigned baud)
{
    char pattern[] = "/tmp/monitor-sim-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) m_dir = made;
    m_log = m_dir + "/board.log";
    std::vector<std::string> args{KORVO_BOARD_SIM, "--mode", mode, "--log", m_log, "--baud", std::to_string(baud)};
    args.insert(args.end(), extra.begin(), extra.end());

    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not grow or change from here until
    // the exec.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2];
    // Both ends close on exec, while the copy that dup2 puts on stdout stays open. Once the parent
    // has closed its own write end, the death of the child therefore shows as end of file.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(out[1], STDOUT_FILENO);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // "PTY <path>" then "READY".
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polling in slices of 100 ms lets the ten-second deadline be checked even when the child
    // prints nothing. End of file before "READY" ends the wait at once.
    while (text.find("READY\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[256];
        ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(out[0]);
    size_t at = text.find("PTY ");
    if (at != std::string::npos && text.find("READY\n") != std::string::npos) {
        // For "PTY /dev/pts/7\nREADY\n", at is 0 and end is 14, so the 10 characters from offset 4
        // are taken.
        size_t end = text.find('\n', at);
        m_pty = text.substr(at + 4, end - at - 4);
    }
}

BoardSim::~BoardSim()
{
    Stop();
    if (!m_dir.empty() && !std::getenv("MONITOR_KEEP_LOGS")) {
        ::unlink(m_log.c_str());
        ::rmdir(m_dir.c_str());
    }
}

int BoardSim::Stop()
{
    // Covers a child that was not started and a second call, such as the destructor's after a test
    // has called Stop() itself.
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    // Once reaped, the number may be given to another process, which a later kill would hit.
    m_pid = -1;
    // A child ended by a signal, SIGTERM included, gives -1; 127 means that the exec failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<BoardSim::Record> BoardSim::Records() const
{
    std::vector<Record> records;
    std::istringstream in(ReadFile(m_log));
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 3) continue;
        std::string kind = line.substr(0, 2);
        if (kind == "EV") {
            records.push_back({kind, line.substr(3)});
        } else if (kind == "RX" || kind == "TX") {
            std::string bytes;
            // The payload is pairs of hex digits after the kind and a blank: "RX 4E23" gives 4E at
            // 3 and 23 at 5, that is "N#". An odd digit at the end is dropped.
            for (size_t i = 3; i + 1 < line.size(); i += 2)
                bytes += static_cast<char>(std::strtoul(line.substr(i, 2).c_str(), nullptr, 16));
            records.push_back({kind, bytes});
        }
    }
    return records;
}

std::string BoardSim::Wire(const std::string& direction) const
{
    std::string out;
    // Payloads are joined in log order, so a comparison does not depend on how the bytes were
    // split over log lines.
    for (const Record& r : Records())
        if (r.kind == direction) out += r.payload;
    return out;
}

std::vector<std::string> BoardSim::Events() const
{
    std::vector<std::string> out;
    for (const Record& r : Records())
        if (r.kind == "EV") out.push_back(r.payload);
    return out;
}

bool BoardSim::HasEvent(const std::string& part) const
{
    for (const std::string& e : Events())
        if (e.find(part) != std::string::npos) return true;
    return false;
}
