/*
 * Runs the simulator as a child process, reads its stdout through a pipe and stops it by signal.
 * The constructor forks and waits for the start lines; later the same pipe carries the answers to
 * SIGUSR1, and NextLine cuts both into lines from one shared buffer. Wire and Events build on
 * Records, which passes through AwaitLog before it reads the log file, so a query costs a round
 * trip to the child while it runs. A positive m_pid stands for a child not yet reaped; Stop and
 * AwaitLog set it to -1 once they have reaped it.
 */
#include "support/board_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KORVO_BOARD_SIM
#error "KORVO_BOARD_SIM must name the simulator binary"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Bounds that only a broken simulator reaches: they fail a test instead of
// hanging it.
constexpr int kStartMs = 10000;
constexpr int kLogAnswerMs = 10000;
constexpr int kStopMs = 10000;

int MillisecondsLeft(Clock::time_point deadline)
{
    // Clamped at 0 because poll takes a negative timeout as no limit at all.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

BoardSim::BoardSim(std::vector<std::string> options) : m_log(m_dir.Path() + "/board.log")
{
    std::vector<std::string> args{KORVO_BOARD_SIM, "--log", m_log};
    args.insert(args.end(), options.begin(), options.end());
    // The pointers lead into the strings of args, so args must not change from here to exec. Built
    // before the fork, since allocating in the child would not be async-signal-safe.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int out[2];
    // Both ends close at exec; the copy that dup2 puts on stdout does not inherit the flag and
    // stays open.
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
    m_out = out[0];
    if (m_pid < 0) return;

    // "PTY <path>" then "READY".
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
    std::string pty;
    // One deadline covers all the start lines. The path is held back until READY, so a child that
    // prints PTY and then dies leaves Ready() false.
    for (std::string line; NextLine(line, MillisecondsLeft(deadline));) {
        m_startOutput += line + "\n";
        if (line.compare(0, 4, "PTY ") == 0) pty = line.substr(4);
        if (line == "READY") {
            m_pty = pty;
            break;
        }
    }
}

BoardSim::~BoardSim()
{
    Stop();
    if (m_out >= 0) ::close(m_out);
}

bool BoardSim::NextLine(std::string& line, int ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The buffer is searched before polling, so a line already read is returned even with 0 ms
        // left.
        const size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return true;
        }
        pollfd p{m_out, POLLIN, 0};
        const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[256];
        const ssize_t n = ::read(m_out, chunk, sizeof chunk);
        // At the end of the stream an unfinished last line stays in m_pending and is not returned.
        if (n <= 0) return false;
        m_pending.append(chunk, static_cast<size_t>(n));
    }
}

int BoardSim::Stop()
{
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStopMs);
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
    // A child ended by SIGKILL (9) gives 137, one ended by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void BoardSim::AwaitLog()
{
    if (m_pid <= 0) return;
    if (::kill(m_pid, SIGUSR1) != 0) return;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kLogAnswerMs);
    for (std::string line; NextLine(line, MillisecondsLeft(deadline));)
        if (line == "LOGGED") return;
    // Its stdout ended: it has exited, and its log is as complete as it gets.
    if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return;
    }
    throw std::runtime_error("korvo-board-sim did not confirm its log within 10 s");
}

std::vector<BoardSim::Record> ParseBoardLog(const std::string& text)
{
    std::vector<BoardSim::Record> records;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Shorter lines have no payload position: substr(3) would throw on a bare "EV", while "EV
        // " gives an empty payload.
        if (line.size() < 3) continue;
        const std::string kind = line.substr(0, 2);
        if (kind == "EV") {
            records.push_back({kind, line.substr(3)});
        } else if (kind == "RX" || kind == "TX") {
            std::string bytes;
            // Two hex digits make a byte: "RX 4142" gives "AB". A lone digit at the end is
            // dropped.
            for (size_t i = 3; i + 1 < line.size(); i += 2)
                bytes += static_cast<char>(std::strtoul(line.substr(i, 2).c_str(), nullptr, 16));
            records.push_back({kind, bytes});
        }
    }
    return records;
}

std::vector<BoardSim::Record> BoardSim::Records()
{
    AwaitLog();
    return ParseBoardLog(ReadFile(m_log));
}

std::string BoardSim::Wire(const std::string& direction)
{
    std::string out;
    for (const Record& r : Records())
        if (r.kind == direction) out += r.payload;
    return out;
}

std::vector<std::string> BoardSim::Events()
{
    std::vector<std::string> out;
    for (const Record& r : Records())
        if (r.kind == "EV") out.push_back(r.payload);
    return out;
}

bool BoardSim::HasEvent(const std::string& part)
{
    for (const std::string& e : Events())
        if (e.find(part) != std::string::npos) return true;
    return false;
}
