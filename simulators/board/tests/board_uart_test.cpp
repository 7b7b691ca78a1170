// The UART that running code drives, end to end: firmware/uart_echo.c on
// the emulated core, a host on the pty that sets its own line rate as a
// serial port's driver does, and the log.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host_side.h"
#include "layout.h"

using namespace simtest;

#ifdef KORVO_FIRMWARE_DIR
namespace {

using Clock = std::chrono::steady_clock;

// uart_echo's commands (firmware/uart_echo.c).
constexpr uint8_t kTo115200 = 0xF1, kTo460800 = 0xF3, kTo921600 = 0xF4;
constexpr uint8_t kSlow = 0xFA, kPause = 0xFB, kNoKick = 0xFC, kLeave = 0xFE, kReturn = 0xFF;

struct Core {
  const char* name;
  const char* image;
  uint32_t load;
};
const Core kCortexM{"cortex-m", "uart_echo_cortex_m.bin", CORTEX_M_LOAD};
const Core kArm{"arm9", "uart_echo_arm.bin", ARM_LOAD};

// Echo data: no command bytes.
Bytes Data(size_t n, uint32_t seed) {
  Bytes b = PatternBytes(n, seed);
  for (uint8_t& x : b) x %= 0xF0;
  return b;
}

Bytes PlusOne(Bytes b) {
  for (uint8_t& x : b) ++x;
  return b;
}

bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// A serial board running uart_echo.
struct EchoBoard : RunSim {
  EchoBoard(const Core& core, std::vector<std::string> extra)
      : RunSim("serial", With(core, std::move(extra))), load(core.load) {
    go(load);
  }
  static std::vector<std::string> With(const Core& core, std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--core", core.name, "--load",
                               cmd("0x%08X:", core.load) + KORVO_FIRMWARE_DIR "/" + core.image});
    return extra;
  }

  // The host's side of the line, as tcsetattr on a serial port sets it.
  void hostRate(speed_t speed) {
    struct termios t;
    ASSERT_EQ(tcgetattr(fd(), &t), 0);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    ASSERT_EQ(tcsetattr(fd(), TCSANOW, &t), 0);
  }
  // A command that the code answers with its own byte before it acts.
  void command(uint8_t c) {
    send(Bytes{c});
    ASSERT_EQ(recv(1), Bytes{c}) << "command " << int(c);
  }
  // A rate change: answered at the old rate, then both sides move.
  void rate(uint8_t c, speed_t speed) {
    command(c);
    hostRate(speed);
  }

  // Writes `out` while reading what comes back, as a full-duplex host
  // does, until `expect` bytes came or nothing came for quiet_ms. Notes
  // the most bytes that arrived ahead of the line (beyond its credit and
  // rate since the first byte went).
  Bytes duplex(const Bytes& out, size_t expect, double bytesPerSecond = 0, int quiet_ms = 1500) {
    Bytes got;
    size_t sent = 0;
    const Clock::time_point first = Clock::now();
    Clock::time_point last = first;
    uint8_t buf[4096];
    while (got.size() < expect &&
           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count() < quiet_ms) {
      struct pollfd p = {fd(), short(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if ((p.revents & POLLOUT) && sent < out.size()) {
        const ssize_t w = ::write(fd(), out.data() + sent, std::min<size_t>(256, out.size() - sent));
        if (w > 0) sent += size_t(w);
      }
      if (p.revents & POLLIN) {
        const ssize_t r = ::read(fd(), buf, sizeof buf);
        if (r > 0) {
          got.insert(got.end(), buf, buf + r);
          last = Clock::now();
          if (bytesPerSecond > 0) {
            const double allowed =
                bytesPerSecond * std::chrono::duration<double>(last - first).count() + bytesPerSecond * 0.004;
            ahead = std::max(ahead, double(got.size()) - allowed);
          }
        }
      }
    }
    return got;
  }

  // Back in the monitor: its line at 115200 again, "N#" answered.
  void expectMonitor() {
    hostRate(B115200);
    send("N#");
    EXPECT_EQ(recv(2), toBytes("OK"));
  }

  std::string eventWith(const std::string& needle) {
    for (const std::string& e : events())
      if (e.find(needle) != std::string::npos) return e;
    return "";
  }
  size_t eventsWith(const std::string& needle) {
    size_t n = 0;
    for (const std::string& e : events()) n += e.find(needle) != std::string::npos;
    return n;
  }

  uint32_t load;
  double ahead = 0;
};

}  // namespace

TEST(BoardUart, CodeEchoesAtTheRateItSetsAndTheMonitorAnswersAfterIt) {
  struct Case {
    Core core;
    uint8_t command;  // 0: stays at 115200
    speed_t speed;
    double rate;
    size_t bytes;
  };
  const Case cases[] = {
      {kCortexM, 0, B115200, 115200, 300},
      {kCortexM, kTo921600, B921600, 921600, 3000},
      {kArm, kTo921600, B921600, 921600, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.core.name) + " at " + std::to_string(int(c.rate)));
    EchoBoard s(c.core, {});
    if (c.command) s.rate(c.command, c.speed);
    const Bytes data = Data(c.bytes, 5);
    const Bytes echo = s.duplex(data, data.size(), c.rate / 10);
    ASSERT_EQ(echo, PlusOne(data));
    EXPECT_LE(s.ahead, 1.0) << "bytes ahead of the line";
    // Asked for while the code runs, the log already holds both directions.
    EXPECT_TRUE(Contains(s.wire('R'), data));
    EXPECT_TRUE(Contains(s.wire('T'), PlusOne(data)));
    s.command(kReturn);
    s.expectMonitor();
    s.stop();
    EXPECT_NE(s.eventWith("uart: enabled at 115200 baud"), "");
    if (c.command) {
      EXPECT_NE(s.eventWith("uart: rate 921600"), "");
    }
    EXPECT_NE(s.eventWith(cmd("run: returned to the monitor, r0 %08X", uint32_t(c.bytes))), "");
    EXPECT_EQ(s.eventWith("garbled"), "");
  }
}
#endif
