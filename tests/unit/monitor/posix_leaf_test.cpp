// The native leaf keeps the Win32 contract that the read rules rely on: a
// read returns once all bytes are there or when its total time-out ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "monitor/port.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each test gets a fresh pseudo-terminal: the test plays the peer on the master end, and the port
// primitives open the slave end. A failed ASSERT in SetUp skips the test body but not TearDown, so
// the members start as -1 and InvalidPort() and only what was opened is closed.
class Pty : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The slave can be opened only once grantpt and unlockpt have succeeded on the master.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        slave = ::ptsname(master);
        port = PortPrimitives().Open(("\\\\.\\" + slave).c_str());
        ASSERT_NE(port, InvalidPort());
        PortLine line;
        ASSERT_TRUE(PortPrimitives().GetLine(port, line));
        line.baudRate = 115200;
        line.byteSize = 8;
        ASSERT_TRUE(PortPrimitives().SetLine(port, line));
        // A transfer of n bytes gets n * 1 + 120 ms in total; the bounds of the timing cases rest
        // on this.
        ASSERT_TRUE(PortPrimitives().SetTimeouts(port, PortTimeouts{1, 120, 1, 120}));
    }
    void TearDown() override
    {
        if (port != InvalidPort()) PortPrimitives().Close(port);
        if (master >= 0) ::close(master);
    }

    // Milliseconds that one leaf read of `count` bytes takes; `got` its bytes.
    long TimedRead(uint32_t count, std::string& got, bool& ok)
    {
        // The read stores straight into the string, so it is sized first and cut to the bytes that
        // came: 2 of 4 leave "ab".
        got.assign(count, '\0');
        uint32_t done = 0;
        auto start = Clock::now();
        ok = PortPrimitives().Read(port, reinterpret_cast<uint8_t*>(&got[0]), count, done);
        got.resize(done);
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }

    int master = -1;
    std::string slave;
    PortHandle port = InvalidPort();
};

TEST_F(Pty, ReadsWaitForTheirTotalTimeoutAtMost)
{
    struct Case {
        const char* name;
        std::string waiting;
        uint32_t count;
        long atLeast, atMost;
    };
    // The lower bounds lie 6 ms under the nominal 121 and 124 ms; 40 ms is far too short for a
    // read that waited out its time. Each case takes all that it wrote, so the next one starts on
    // an empty line.
    const Case cases[] = {
        {"silent line, 1 byte: 1 + 120 ms", "", 1, 115, 400},
        {"4 asked, 2 waiting: 4 + 120 ms", "ab", 4, 118, 400},
        {"all there: at once", "abcd", 4, 0, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.waiting.empty()) {
            // No input ends in a newline, so a slave in canonical mode would hold these bytes
            // back.
            ASSERT_EQ(::write(master, c.waiting.data(), c.waiting.size()), static_cast<ssize_t>(c.waiting.size()));
        }
        std::string got;
        bool ok = false;
        long ms = TimedRead(c.count, got, ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, c.waiting);
        EXPECT_GE(ms, c.atLeast);
        EXPECT_LE(ms, c.atMost);
    }
}

TEST_F(Pty, WritesReachThePeerAndAHangUpFailsTheSystemCalls)
{
    uint32_t done = 0;
    ASSERT_TRUE(PortPrimitives().Write(port, reinterpret_cast<const uint8_t*>("N#"), 2, done));
    EXPECT_EQ(done, 2u);
    char in[2] = {};
    ASSERT_EQ(::read(master, in, 2), 2);
    EXPECT_EQ(std::string(in, 2), "N#");

    ::close(master);
    // TearDown closes a master that is not negative, so the closed descriptor must be forgotten
    // here.
    master = -1;
    std::string got;
    bool ok = true;
    long ms = TimedRead(1, got, ok);
    EXPECT_FALSE(ok);
    EXPECT_LT(ms, 100);  // not a time-out: the device is gone
    EXPECT_FALSE(PortPrimitives().Write(port, reinterpret_cast<const uint8_t*>("T#"), 2, done));
}

// The rates go to the tty as termios speeds and come back as numbers; one
// that termios cannot name fails and leaves the line as it was.
TEST_F(Pty, StandardRatesGoBothWays)
{
    // Termios settings belong to the terminal, not to a descriptor, so this second one sees what
    // SetLine did through the port.
    const int peer = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(peer, 0);
    struct Case {
        uint32_t baud;
        speed_t speed;
        bool sets;
    };
    // The order matters: 115200 comes just before the rate that is refused, because that last case
    // expects to find the line still at 115200.
    const Case cases[] = {
        {9600, B9600, true},     {19200, B19200, true},     {57600, B57600, true},
        {230400, B230400, true}, {460800, B460800, true},   {921600, B921600, true},
        {3000000, B3000000, true}, {115200, B115200, true}, {123456, B115200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        PortLine line;
        ASSERT_TRUE(PortPrimitives().GetLine(port, line));
        line.baudRate = c.baud;
        EXPECT_EQ(PortPrimitives().SetLine(port, line), c.sets);
        // Read back from the device, since `line` still holds the rate asked for.
        ASSERT_TRUE(PortPrimitives().GetLine(port, line));
        EXPECT_EQ(line.baudRate, c.sets ? c.baud : 115200u);
        termios tio{};
        ASSERT_EQ(::tcgetattr(peer, &tio), 0);
        EXPECT_EQ(::cfgetospeed(&tio), c.speed);
        EXPECT_EQ(::cfgetispeed(&tio), c.speed);
    }
    ::close(peer);
}

TEST_F(Pty, APortIsNotShared)
{
    // SetUp already holds this slave open, so a second open must fail just as a name without a
    // device does.
    EXPECT_EQ(PortPrimitives().Open(("\\\\.\\" + slave).c_str()), InvalidPort());
    EXPECT_EQ(PortPrimitives().Open("\\\\.\\COM_monitor_none"), InvalidPort());
}

}  // namespace
