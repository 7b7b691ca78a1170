// XMODEM against an independent peer: lrzsz's rx and sx, relayed between a
// pty (where our serial pipe sits) and a socket pair on their stdin/stdout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "monitor/serial_pipe.h"
#include "monitor/xmodem.h"
#include "support/data_pattern.h"
#include "support/temp_files.h"

namespace {

// Owns the child process, the pty, the socket and the thread that copies between them. A failed
// pty or socket step makes the constructor return early with later members still at -1; the
// destructor tests each one, so a half-built peer can still be torn down.
class LrzszPeer {
public:
    // Runs `argv` in `dir` with its stdin and stdout on a socket.
    LrzszPeer(const std::vector<std::string>& args, const std::string& dir)
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) return;
        m_slave = ::ptsname(m_master);
        // Raw before the peer's first byte arrives, and held open so that
        // the master never sees the slave closed.
        m_slaveFd = ::open(m_slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (m_slaveFd < 0 || ::tcgetattr(m_slaveFd, &tio) != 0) return;
        ::cfmakeraw(&tio);
        ::tcsetattr(m_slaveFd, TCSANOW, &tio);
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        // execvp takes mutable char pointers, so they point into a local copy. The list and its
        // closing null are built before fork, which keeps allocation out of the child.
        std::vector<std::string> a = args;
        std::vector<char*> argv;
        for (std::string& s : a) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        const std::string errors = dir + "/stderr.txt";
        m_pid = ::fork();
        if (m_pid == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(126);
            ::dup2(sv[1], STDIN_FILENO);
            ::dup2(sv[1], STDOUT_FILENO);
            // This runs after chdir, so `dir` has to be absolute. dup2 clears close-on-exec on its
            // copies: the new program keeps its standard streams while the socket pair itself
            // closes at exec.
            int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) ::dup2(err, STDERR_FILENO);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(sv[1]);
        m_socket = sv[0];
        m_relay = std::thread([this] { Relay(); });
    }

    ~LrzszPeer()
    {
        // Order matters: the relay still runs while the child gets time to end, then the flag
        // stops it. The join precedes the closes because Relay uses these descriptors.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            Wait(5000);
        }
        m_stop = true;
        if (m_relay.joinable()) m_relay.join();
        if (m_socket >= 0) ::close(m_socket);
        if (m_slaveFd >= 0) ::close(m_slaveFd);
        if (m_master >= 0) ::close(m_master);
    }

    const std::string& Slave() const { return m_slave; }

    // The peer's exit status, or -1 if it is still running after `ms`.
    int Wait(int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Reaping sets m_pid to -1, so later calls return the stored status at once and the
        // destructor cannot signal a reused pid. A child ended by a signal gives 128; a failed
        // chdir or exec gives 126 or 127.
        while (m_pid > 0) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            ::usleep(10000);
        }
        return m_status;
    }

private:
    void Relay()
    {
        char buffer[4096];
        while (!m_stop) {
            pollfd p[2] = {{m_master, POLLIN, 0}, {m_socket, POLLIN, 0}};
            // The 20 ms limit bounds how long a quiet relay takes to see m_stop.
            if (::poll(p, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                if (n <= 0) continue;
                int to = i == 0 ? m_socket : m_master;
                // write may take only part of the buffer, so the rest is offered again; after an
                // error the remainder of this portion is dropped.
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
                    if (w <= 0) break;
                    done += w;
                }
            }
        }
    }

    int m_master = -1;
    int m_slaveFd = -1;
    int m_socket = -1;
    pid_t m_pid = -1;
    int m_status = -1;
    std::string m_slave;
    std::thread m_relay;
    std::atomic<bool> m_stop{false};
};

class Lrzsz : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override
    {
        if (::access(KORVO_RX, X_OK) != 0 || ::access(KORVO_SX, X_OK) != 0) GTEST_SKIP() << "lrzsz is not installed";
    }
};

TEST_P(Lrzsz, OurSenderToRx)
{
    TempDir dir;
    const size_t size = GetParam();
    const std::string data = Pattern(size, 11);
    LrzszPeer rx({KORVO_RX, "-c", "received.bin"}, dir.Path());
    CSerialPipe pipe;
    ASSERT_EQ(pipe.OpenPort(rx.Slave().c_str()), 0);
    EXPECT_EQ(XMD_Xup(pipe, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(size)), 0);
    // rx answers EOT only after a second; its file is complete when it ends.
    EXPECT_EQ(rx.Wait(10000), 0) << ReadFile(dir.Path() + "/stderr.txt");
    // XMODEM carries no file length, so rx keeps the last block's fill: 1000 bytes become (1000 +
    // 127) / 128 * 128 = 1024, with 24 zero bytes after the data. 40000 becomes 40064 in 313
    // blocks, past the wrap of the one-byte block number.
    const size_t padded = (size + 127) / 128 * 128;
    EXPECT_EQ(ReadFile(dir.Path() + "/received.bin"), data + std::string(padded - size, '\0'));
    pipe.ClosePort();
}

TEST_P(Lrzsz, SxToOurReceiver)
{
    TempDir dir;
    const size_t size = GetParam();
    const std::string data = Pattern(size, 13);
    WriteFile(dir.Path() + "/sent.bin", data);
    LrzszPeer sx({KORVO_SX, "-t", "10", "sent.bin"}, dir.Path());
    CSerialPipe pipe;
    ASSERT_EQ(pipe.OpenPort(sx.Slave().c_str()), 0);
    // Eight guard bytes follow the room given to the receiver and must still be dots, although the
    // blocks for 1000 bytes bring 1024.
    std::string buffer(size + 8, '.');
    EXPECT_EQ(XMD_Xdown(pipe, reinterpret_cast<uint8_t*>(&buffer[0]), static_cast<int32_t>(size), 3),
              static_cast<int>(size));
    EXPECT_EQ(buffer, data + "........");  // sx's 0x1A fill is dropped
    EXPECT_EQ(sx.Wait(10000), 0) << ReadFile(dir.Path() + "/stderr.txt");
    pipe.ClosePort();
}

// One block, a short last block, and more than 255 blocks.
INSTANTIATE_TEST_SUITE_P(Sizes, Lrzsz, ::testing::Values(128, 1000, 40000));

}  // namespace
