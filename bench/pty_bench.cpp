// Native ends of a pty for ./run bench's USB references, moving bytes in
// 64 KiB system calls with nothing else in the way:
//   pty_bench peer drain|feed SIZE     make a raw pty, print "PTY <slave>", then
//                                      drain or feed SIZE bytes on its master;
//                                      ends when done and stdin is closed
//   pty_bench host write|read SIZE     time SIZE bytes through a raw pty of its
//                                      own, a thread draining or feeding the master
//   pty_bench host write|read SIZE PTY time one raw block command of SIZE bytes
//                                      to the board simulator on PTY (a write is
//                                      proved consumed by a single-value read)
// The host modes print "SECONDS <s>".
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPiece = 1 << 16;
constexpr unsigned kAddress = 0x20000000;

void Raw(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return;
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
}

bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size < kPiece ? size : kPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadExactly(int fd, uint8_t* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::read(fd, data, size < kPiece ? size : kPiece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;
};

bool OpenPty(Pty& pty)
{
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (pty.master < 0 || ::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0) return false;
    const char* name = ::ptsname(pty.master);
    if (name == nullptr) return false;
    pty.name = name;
    // Held open for good, so that the master never reads EIO while a host
    // closes and reopens the slave.
    pty.slave = ::open(name, O_RDWR | O_NOCTTY);
    if (pty.slave < 0) return false;
    Raw(pty.slave);
    Raw(pty.master);
    return true;
}

bool Peer(bool feed, size_t size)
{
    Pty pty;
    if (!OpenPty(pty)) return false;
    std::printf("PTY %s\n", pty.name.c_str());
    std::fflush(stdout);
    std::vector<uint8_t> data(size);
    bool ok = feed ? WriteAll(pty.master, data.data(), size) : ReadExactly(pty.master, data.data(), size);
    // Until the bench says the host is through: a closed master would hang up
    // a slave that still has bytes to read.
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return ok;
}

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool HostOnOwnPty(bool write, size_t size, double& seconds)
{
    Pty pty;
    if (!OpenPty(pty)) return false;
    std::vector<uint8_t> peerData(size), data(size);
    bool peerOk = false;
    std::thread peer([&] {
        peerOk = write ? ReadExactly(pty.master, peerData.data(), size) : WriteAll(pty.master, peerData.data(), size);
    });
    const auto start = std::chrono::steady_clock::now();
    bool ok = write ? WriteAll(pty.slave, data.data(), size) : ReadExactly(pty.slave, data.data(), size);
    if (write) {
        peer.join();
        seconds = Seconds(start);
    } else {
        seconds = Seconds(start);
        peer.join();
    }
    return ok && peerOk;
}

bool HostOnBoard(bool write, size_t size, const char* device, double& seconds)
{
    int fd = ::open(device, O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    Raw(fd);
    char command[32];
    std::snprintf(command, sizeof command, write ? "S%08X,%08X#" : "R%08X,%08X#", kAddress,
                  static_cast<unsigned>(size));
    char single[16];
    std::snprintf(single, sizeof single, "w%08X,4#", kAddress);
    std::vector<uint8_t> data(size);
    const auto start = std::chrono::steady_clock::now();
    bool ok = WriteAll(fd, reinterpret_cast<const uint8_t*>(command), std::strlen(command));
    if (write) {
        uint8_t reply[4];
        ok = ok && WriteAll(fd, data.data(), size) &&
             WriteAll(fd, reinterpret_cast<const uint8_t*>(single), std::strlen(single)) && ReadExactly(fd, reply, 4);
    } else {
        ok = ok && ReadExactly(fd, data.data(), size);
    }
    seconds = Seconds(start);
    ::close(fd);
    return ok;
}

int Usage()
{
    std::fprintf(stderr, "usage: pty_bench peer drain|feed SIZE | pty_bench host write|read SIZE [PTY]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return Usage();
    const std::string mode = argv[1], direction = argv[2];
    const size_t size = std::strtoul(argv[3], nullptr, 0);
    if (mode == "peer" && (direction == "drain" || direction == "feed")) return Peer(direction == "feed", size) ? 0 : 1;
    if (mode != "host" || (direction != "write" && direction != "read")) return Usage();
    double seconds = 0;
    const bool write = direction == "write";
    bool ok = argc > 4 ? HostOnBoard(write, size, argv[4], seconds) : HostOnOwnPty(write, size, seconds);
    if (!ok) return std::fprintf(stderr, "pty_bench: transfer failed\n"), 1;
    std::printf("SECONDS %.6f\n", seconds);
    return 0;
}
