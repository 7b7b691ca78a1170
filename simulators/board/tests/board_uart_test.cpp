// The UART that running code drives, end to end: firmware/uart_echo.c on
// the emulated core, a host on the pty that sets its own line rate as a
// serial port's driver does, and the log.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "code_board.h"
#include "host_side.h"
#include "layout.h"

using namespace simtest;

#ifdef KORVO_FIRMWARE_DIR
namespace {

using Clock = std::chrono::steady_clock;

// uart_echo's commands (firmware/uart_echo.c).
constexpr uint8_t kTo115200 = 0xF1, kTo460800 = 0xF3, kTo921600 = 0xF4;
constexpr uint8_t kTime = 0xF9, kSlow = 0xFA, kPause = 0xFB, kNoKick = 0xFC, kLeave = 0xFE, kReturn = 0xFF;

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
    return WithImage(core.name, core.image, core.load, std::move(extra));
  }

  void hostRate(speed_t speed) { SetHostRate(fd(), speed); }
  // A command that the code answers with its own byte before it acts.
  void command(uint8_t c) {
    send(Bytes{c});
    ASSERT_EQ(recv(1), Bytes{c}) << "command " << int(c);
  }
  // A rate change of the code: answered at the old rate, done once the
  // code has written BAUD (which a descheduled core may do late: the log
  // tells).
  void codeRate(uint8_t c) {
    static const uint32_t rates[] = {115200, 230400, 460800, 921600, 3000000};
    const std::string said = "uart: rate " + std::to_string(rates[c - kTo115200]);
    const size_t before = eventsWith(said);
    command(c);
    for (int i = 0; i < 250 && eventsWith(said) == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(eventsWith(said), before) << said;
  }
  // Both sides move.
  void rate(uint8_t c, speed_t speed) {
    codeRate(c);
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

  // Back in the monitor: its line at 115200 again, "N#" answered. Sent
  // only once the run is over, as bytes sent before go to the code.
  void expectMonitor(const std::string& over = "run: returned to the monitor") {
    ASSERT_TRUE(waitEvent(over));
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
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {kCortexM, 0, B115200, 115200, 300, {}},
      {kCortexM, kTo921600, B921600, 921600, 3000, {}},
      {kArm, kTo921600, B921600, 921600, 3000, {}},
      // The monitor's line models hold for the code's line too.
      {kCortexM, kTo921600, B921600, 921600, 3000, {"--line", "banked"}},
      {kCortexM, kTo921600, B921600, 921600, 3000, {"--latency", "16"}},
      // The UART beside the flash on the core's bus.
      {kCortexM, kTo921600, B921600, 921600, 3000, {"--flash", "default"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.core.name) + " at " + std::to_string(int(c.rate)) +
                 (c.options.empty() ? "" : " " + c.options[0] + " " + c.options[1]));
    EchoBoard s(c.core, c.options);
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

// The code is never given bytes faster than its line carries them: the
// time it sees between the first and the last of 1024 bytes the host sent
// at once is at least their line time less the line's credit.
TEST(BoardUart, TheCodeReceivesNoFasterThanItsRate) {
  struct Case {
    uint8_t command;
    speed_t speed;
    double rate;
  };
  for (const Case& c : {Case{0, B115200, 115200}, Case{kTo921600, B921600, 921600}}) {
    SCOPED_TRACE(int(c.rate));
    EchoBoard s(kCortexM, {});
    if (c.command) s.rate(c.command, c.speed);
    s.send(Bytes{kTime});
    s.send(Data(1024, 8));
    const Bytes t = s.recv(4, 5000);
    ASSERT_EQ(t.size(), 4u);
    const double us = t[0] | t[1] << 8 | t[2] << 16 | uint32_t(t[3]) << 24;
    const double bytesPerSecond = c.rate / 10, credit = std::max(16.0, bytesPerSecond * 0.004);
    EXPECT_GE(us, (1023 - credit) / bytesPerSecond * 1e6);
    s.command(kReturn);
    s.expectMonitor();
  }
}

// Rates that do not meet garble every byte both ways, and the code sees
// FRAMING; once they meet again bytes pass.
TEST(BoardUart, RatesThatDoNotMeetGarbleBothWays) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    uint8_t command;  // the code's rate change (0: none)
    speed_t garbled;  // the host's rate while bytes garble
    const char* event;
    bool recovers;  // the host can meet the code again
  };
  const Case cases[] = {
      {"host at 230400, code at 115200", {}, 0, B230400,
       "uart: the host's line at 230400 baud, the UART at 115200: every byte garbled both ways", true},
      {"host at 921600, code at 460800", {}, kTo460800, B921600,
       "uart: the host's line at 921600 baud, the UART at 460800: every byte garbled both ways", true},
      {"code above --uart-max", {"--uart-max", "460800"}, kTo921600, B921600,
       "uart: the UART at 921600 baud, above what the board's clock makes (460800): every byte garbled both ways",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EchoBoard s(kCortexM, c.options);
    if (c.command) s.codeRate(c.command);
    s.hostRate(c.garbled);
    const Bytes data = Data(40, 9);
    // One at a time: the code tells a garbled byte by FRAMING, which it
    // clears before the next comes.
    Bytes got;
    for (uint8_t b : data) {
      const Bytes one = s.duplex(Bytes{b}, 1, 0, 300);
      got.insert(got.end(), one.begin(), one.end());
    }
    EXPECT_EQ(got.size(), data.size()) << "a garbled byte is still a byte";
    size_t same = 0;
    for (size_t i = 0; i < std::min(got.size(), data.size()); ++i) same += got[i] == uint8_t(data[i] + 1);
    EXPECT_LT(same, data.size() / 4) << "few bytes survive two garblings by chance";
    EXPECT_NE(s.eventWith(c.event), "");
    if (c.recovers) {
      s.hostRate(c.command ? B460800 : B115200);
      EXPECT_EQ(s.duplex(data, data.size()), PlusOne(data));
      EXPECT_NE(s.eventWith("uart: the line's rates agree"), "");
      s.command(kReturn);
      s.expectMonitor();
      s.stop();
      // The code counted each garbled byte by its FRAMING bit (and echoed all).
      EXPECT_NE(s.eventWith(cmd("run: returned to the monitor, r0 %08X", 40u << 16 | 80u)), "");
    }
  }
}

// The host's rate may be up to 3 % off the code's, however it was set.
TEST(BoardUart, RatesWithinThreePercentMeet) {
  struct Case {
    uint32_t host;
    bool passes;
  };
  for (const Case& c : {Case{921600, true}, Case{940000, true}, Case{900000, true}, Case{950000, false},
                        Case{893000, false}}) {
    SCOPED_TRACE(c.host);
    EchoBoard s(kCortexM, {});
    s.codeRate(kTo921600);
    ASSERT_TRUE(setLineRate(s.fd(), c.host));
    const Bytes data = Data(20, 12);
    Bytes got;
    for (uint8_t b : data) {
      const Bytes one = s.duplex(Bytes{b}, 1, 0, 300);
      got.insert(got.end(), one.begin(), one.end());
    }
    if (c.passes) {
      EXPECT_EQ(got, PlusOne(data));
      EXPECT_EQ(s.eventWith("garbled"), "");
    } else {
      EXPECT_NE(got, PlusOne(data));
      EXPECT_NE(s.eventWith(cmd("the host's line at %u baud, the UART at 921600", c.host)), "");
    }
  }
}

// Above 115200 every Nth byte of a direction is lost or has a bit
// flipped; at 115200 the same board passes everything.
TEST(BoardUart, FaultsHitEveryNthByteAboveTheMonitorsRate) {
  struct Case {
    const char* fault;
    bool drop, rx;
  };
  const Case cases[] = {
      {"rx-drop=10", true, true},
      {"rx-corrupt=10", false, true},
      {"tx-drop=10", true, false},
      {"tx-corrupt=10", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EchoBoard s(kCortexM, {"--uart-fault", c.fault});
    const Bytes slow = Data(30, 2);
    EXPECT_EQ(s.duplex(slow, slow.size()), PlusOne(slow)) << "no fault at 115200";
    s.rate(kTo921600, B921600);
    // One byte past the 100th, so that the last fault has happened once its echo is in.
    const Bytes data = Data(101, 3);
    const Bytes got = s.duplex(data, c.drop ? 91 : 101);
    const Bytes want = PlusOne(data);
    if (c.drop) {
      Bytes kept;
      for (size_t i = 0; i < want.size(); ++i)
        if ((i + 1) % 10) kept.push_back(want[i]);
      EXPECT_EQ(got, kept);
    } else {
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        // A flipped bit before the code adds one may carry: compare what the code saw.
        const uint8_t seen = c.rx ? uint8_t(got[i] - 1) : got[i], sent = c.rx ? data[i] : want[i];
        EXPECT_EQ(__builtin_popcount(seen ^ sent), (i + 1) % 10 ? 0 : 1) << "byte " << i;
      }
    }
    EXPECT_EQ(s.eventsWith(std::string("uart: fault ") + std::string(c.fault).substr(0, std::string(c.fault).find('='))),
              10u);
    s.command(kReturn);
    s.expectMonitor();
  }
}

// Code that stops reading loses what comes once the FIFO has been full
// for its while, and says so in OVERRUN; code that reads slowly, but reads,
// holds the line back and loses nothing.
TEST(BoardUart, OverrunLosesOnlyWhatCodeLeavesUnread) {
  {
    SCOPED_TRACE("the code reads nothing for 50 ms");
    EchoBoard s(kCortexM, {});
    const Bytes data = Data(200, 4);
    Bytes out = {kPause};
    out.insert(out.end(), data.begin(), data.end());
    const Bytes got = s.duplex(out, 1 + 200, 0, 500);
    ASSERT_GE(got.size(), 1u + 64u);
    EXPECT_EQ(got[0], 'O') << "OVERRUN set";
    EXPECT_EQ(Bytes(got.begin() + 1, got.begin() + 65), PlusOne(Bytes(data.begin(), data.begin() + 64)))
        << "what the FIFO held is read in order";
    // A descheduled core does not lose bytes: those it held come later.
    const size_t lost = s.eventsWith("uart: overrun: byte");
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(lost + got.size() - 1, data.size());
    s.command(kReturn);
    s.expectMonitor();
  }
  {
    SCOPED_TRACE("the code reads slower than the line");
    EchoBoard s(kCortexM, {});
    s.send(Bytes{kSlow});
    s.rate(kTo921600, B921600);
    const Bytes data = Data(600, 6);
    EXPECT_EQ(s.duplex(data, data.size()), PlusOne(data));
    EXPECT_EQ(s.eventWith("overrun"), "");
    s.command(kReturn);
    s.expectMonitor();
  }
}

// A kick restarts the watchdog and the run's limits; without kicks the
// watchdog ends the run, the UART goes off and the monitor answers.
TEST(BoardUart, KicksKeepARunAliveUntilTheyStop) {
  EchoBoard s(kCortexM, {"--watchdog-ms", "800", "--run-ms", "300", "--run-budget", "5000000"});
  EXPECT_EQ(s.duplex(Bytes{1}, 1), Bytes{2});
  // Far past the watchdog, the time limit and (on any machine that runs
  // the code at all quickly) the budget, counted from Go.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(s.duplex(Bytes{3}, 1), Bytes{4}) << "kicked, the run goes on";
  EXPECT_FALSE(s.hasEvent("runaway"));
  s.send(Bytes{kNoKick});
  s.expectMonitor("watchdog reset after 800 ms: back in the monitor");
  EXPECT_TRUE(s.hasEvent("run: runaway"));
  EXPECT_TRUE(s.hasEvent("uart: off, the run is over"));
}

// A run that ends with the UART on leaves it off at 115200, drops what
// the code left unread, and the monitor serves again.
TEST(BoardUart, TheRunsEndSwitchesTheUartOffAndDropsWhatIsUnread) {
  for (const Core& core : {kCortexM, kArm}) {
    SCOPED_TRACE(core.name);
    EchoBoard s(core, {});
    s.rate(kTo921600, B921600);
    s.send(Bytes{kLeave, 'a', 'b', 'c'});
    s.expectMonitor();
    s.stop();
    EXPECT_TRUE(s.hasEvent("uart: off, the run is over; 3 unread byte(s) dropped"));
    EXPECT_TRUE(s.hasEvent("uart: rate 115200 (reset)"));
  }
}

// Options that cannot make a board are refused with the reason.
TEST(BoardUart, BadUartOptionsAreRefused) {
  struct Case {
    const char* args;
    const char* reason;
  };
  const Case cases[] = {
      {"--uart off", "bad --uart 'off'"},
      {"--uart-max 0", "bad --uart-max"},
      {"--uart-fault rx-drop=0", "needs =N, a byte count from 1"},
      {"--uart-fault rx-lose=3", "unknown UART fault 'rx-lose'"},
      {"--flash regs=0x40020000", "overlaps the UART's at 0x40020000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    FILE* p = ::popen((std::string(BOARDSIM_BINARY) + " " + c.args + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
  }
  // Without the UART the same flash block is the board's.
  RunSim s("serial", {"--flash", "regs=0x40020000", "--uart", "none"});
  EXPECT_EQ(s.readWord(0x40020000), 0x4B570001u) << "the flash's CHIPID";
}

// The monitor's reads of the window show the registers, its writes there
// change nothing; a board without the UART has memory there.
TEST(BoardUart, TheMonitorReadsTheRegistersAndCannotWriteThem) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    uint32_t base;
    bool uart;
  };
  const Case cases[] = {
      {"cortex-m", {"--mode", "serial"}, 0x40020000, true},
      {"arm9", {"--mode", "serial", "--core", "arm9"}, 0xF0020000, true},
      {"--uart none", {"--mode", "serial", "--uart", "none"}, 0x40020000, false},
      {"usb", {"--mode", "usb"}, 0x40020000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunSim s(c.options[1], std::vector<std::string>(c.options.begin() + 2, c.options.end()));
    EXPECT_EQ(s.readWord(c.base + 0x1C), c.uart ? 0x4B554152u : 0xFFFFFFFFu);
    s.writeWord(c.base + 0x0C, 921600);
    EXPECT_EQ(s.readWord(c.base + 0x0C), c.uart ? 115200u : 921600u);
    if (c.uart) {
      // TXRDY, TXIDLE, TXROOM 64; nothing received.
      EXPECT_EQ(s.readWord(c.base + 0x04), 0x00400006u);
      s.stop();
      EXPECT_TRUE(s.hasEvent(cmd("uart: write of 4 byte(s) at 0x%08X ignored", c.base + 0x0C)));
    }
  }
}
#endif
