// Native leaf: a tty (in practice a pty) behaves like a Win32 COM port with
// total time-outs, so the pipes above run unchanged.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "monitor/port.h"

namespace {

static_assert(sizeof(termios) <= sizeof(PortLine::raw), "termios must fit the saved line state");

struct PosixPort {
    int fd;
    PortTimeouts timeouts;
};

using Clock = std::chrono::steady_clock;

PosixPort* Get(PortHandle handle) { return static_cast<PosixPort*>(handle); }

// "\\.\COM5" names $KORVO_DOSDEVICES/com5 (as Wine's dosdevices do; /dev
// when unset); a name holding a '/' is a device path itself.
std::string DevicePath(const char* path)
{
    const char* name = path;
    if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
    if (std::strchr(name, '/') != nullptr) return name;
    const char* dir = std::getenv("KORVO_DOSDEVICES");
    std::string device = dir && *dir ? dir : "/dev";
    device += '/';
    for (const char* c = name; *c; ++c) device += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return device;
}

// The rates a DCB names by number and termios by constant; a rate between
// them cannot be set here.
struct Rate {
    uint32_t baud;
    speed_t speed;
};
constexpr Rate kRates[] = {
    {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300}, {600, B600},
    {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
#endif
};

// 0 for a speed without a number.
uint32_t BaudOf(speed_t speed)
{
    for (const Rate& rate : kRates) {
        if (rate.speed == speed) return rate.baud;
    }
    return 0;
}

bool SpeedOf(uint32_t baud, speed_t& speed)
{
    for (const Rate& rate : kRates) {
        if (rate.baud == baud) {
            speed = rate.speed;
            return true;
        }
    }
    return false;
}

// Milliseconds left before the deadline; -1: wait without limit.
int Remaining(bool limited, Clock::time_point deadline)
{
    if (!limited) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // Round up so that poll does not wake a hair before the deadline.
    return static_cast<int>(left) + 1;
}

class PosixLeaf final : public CPortPrimitives {
public:
    PortHandle Open(const char* path) override
    {
        if (path == nullptr) return InvalidPort();
        std::string device = DevicePath(path);
        int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return InvalidPort();
        // No sharing, as CreateFileA with a share mode of 0.
        if (!::isatty(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return InvalidPort();
        }
        PosixPort* port = new (std::nothrow) PosixPort{fd, {0, 0, 0, 0}};
        if (port == nullptr) ::close(fd);
        return port ? static_cast<PortHandle>(port) : InvalidPort();
    }

    bool SetTimeouts(PortHandle handle, const PortTimeouts& timeouts) override
    {
        Get(handle)->timeouts = timeouts;
        return true;
    }

    // The tty's queues are the kernel's; there is nothing to size.
    bool SetQueues(PortHandle, uint32_t, uint32_t) override { return true; }

    bool GetLine(PortHandle handle, PortLine& line) override
    {
        termios tio{};
        if (::tcgetattr(Get(handle)->fd, &tio) != 0) return false;
        std::memcpy(line.raw, &tio, sizeof tio);
        line.baudRate = BaudOf(::cfgetospeed(&tio));
        line.byteSize = (tio.c_cflag & CSIZE) == CS8 ? 8 : 7;
        line.parity = (tio.c_cflag & PARENB) ? ((tio.c_cflag & PARODD) ? 1 : 2) : 0;
        line.stopBits = (tio.c_cflag & CSTOPB) ? 2 : 0;
        line.fBinary = 1;
        line.fOutxCtsFlow = line.fRtsControl = (tio.c_cflag & CRTSCTS) ? 1 : 0;
        line.fOutX = (tio.c_iflag & IXON) ? 1 : 0;
        line.fInX = (tio.c_iflag & IXOFF) ? 1 : 0;
        return true;
    }

    bool SetLine(PortHandle handle, const PortLine& line) override
    {
        termios tio{};
        std::memcpy(&tio, line.raw, sizeof tio);
        ::cfmakeraw(&tio);
        tio.c_cflag |= CREAD | CLOCAL;
        tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
        tio.c_cflag |= line.byteSize == 7 ? CS7 : CS8;
        if (line.parity != 0) tio.c_cflag |= line.parity == 1 ? (PARENB | PARODD) : PARENB;
        if (line.stopBits == 2) tio.c_cflag |= CSTOPB;
        if (line.fOutxCtsFlow) tio.c_cflag |= CRTSCTS;
        tio.c_iflag &= ~(IXON | IXOFF | IXANY);
        if (line.fOutX) tio.c_iflag |= IXON;
        if (line.fInX) tio.c_iflag |= IXOFF;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        // As SetCommState, a rate the port cannot make fails and changes nothing.
        speed_t speed = 0;
        if (!SpeedOf(line.baudRate, speed)) return false;
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
        int fd = Get(handle)->fd;
        if (::tcsetattr(fd, TCSANOW, &tio) != 0) return false;
        // A pty has no modem lines: these may fail there, harmlessly.
        int dtr = TIOCM_DTR, rts = TIOCM_RTS;
        ::ioctl(fd, line.fDtrControl == 1 ? TIOCMBIS : TIOCMBIC, &dtr);
        ::ioctl(fd, line.fRtsControl == 1 ? TIOCMBIS : TIOCMBIC, &rts);
        return true;
    }

    bool Read(PortHandle handle, uint8_t* buffer, uint32_t count, uint32_t& done) override
    {
        PosixPort& port = *Get(handle);
        done = 0;
        const uint64_t total = uint64_t{count} * port.timeouts.readMultiplier + port.timeouts.readConstant;
        const bool limited = port.timeouts.readMultiplier != 0 || port.timeouts.readConstant != 0;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(total);
        bool hungUp = false;
        while (done < count) {
            ssize_t n = ::read(port.fd, buffer + done, count - done);
            if (n > 0) {
                done += static_cast<uint32_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // With VMIN 0 a tty reads 0 bytes when empty, not EAGAIN.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (hungUp) return false;  // nothing left and the device is gone
            int wait = Remaining(limited, deadline);
            if (wait == 0) break;
            pollfd p{port.fd, POLLIN, 0};
            int r = ::poll(&p, 1, wait);
            if (r < 0 && errno != EINTR) return false;
            if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) return false;
            if (r > 0 && (p.revents & POLLHUP)) hungUp = true;
        }
        return true;
    }

    bool Write(PortHandle handle, const uint8_t* buffer, uint32_t count, uint32_t& done) override
    {
        PosixPort& port = *Get(handle);
        done = 0;
        const uint64_t total = uint64_t{count} * port.timeouts.writeMultiplier + port.timeouts.writeConstant;
        const bool limited = port.timeouts.writeMultiplier != 0 || port.timeouts.writeConstant != 0;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(total);
        while (done < count) {
            ssize_t n = ::write(port.fd, buffer + done, count - done);
            if (n > 0) {
                done += static_cast<uint32_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            int wait = Remaining(limited, deadline);
            if (wait == 0) break;
            pollfd p{port.fd, POLLOUT, 0};
            int r = ::poll(&p, 1, wait);
            if (r < 0 && errno != EINTR) return false;
            if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) return false;
        }
        return true;
    }

    // Waits until the output has left, but no longer than a write's constant
    // time-out: a peer that has stopped reading must not hang the caller.
    void FlushBuffers(PortHandle handle) override
    {
        PosixPort& port = *Get(handle);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(port.timeouts.writeConstant);
        for (;;) {
            int queued = 0;
            if (::ioctl(port.fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
            if (Clock::now() >= deadline) return;
            ::usleep(1000);
        }
    }

    void DiscardInput(PortHandle handle) override { ::tcflush(Get(handle)->fd, TCIFLUSH); }

    void Close(PortHandle handle) override
    {
        PosixPort* port = Get(handle);
        ::close(port->fd);
        delete port;
    }
};

PosixLeaf g_posixLeaf;
CPortPrimitives* g_active = &g_posixLeaf;

}  // namespace

CPortPrimitives& PortPrimitives() { return *g_active; }

ScopedPortPrimitives::ScopedPortPrimitives(CPortPrimitives& primitives) : ScopedOverride(g_active, &primitives) {}
