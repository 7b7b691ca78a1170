// Pacing as a bound the simulator keeps whatever the machine's load: a reader
// is never given more than the line could have carried. The rate it reaches
// is a benchmark figure (./run bench), not a test: a loaded machine wakes
// both ends late, and lateness only ever slows the delivery down.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "host_side.h"
#include "support/data_pattern.h"

using namespace simtest;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

TEST(BoardPacing, NeverDeliversMoreThanTheLineAndItsCredit) {
  struct Case {
    unsigned baud;
    const char* line;
    double credit;  // bytes that an idle line may send at once
  };
  const Case cases[] = {
      {115200, "banked", 46.08},  // 4 ms of line time
      {921600, "banked", 368.64},
      {115200, "fifo", 0},
      {921600, "fifo", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.baud) + " " + c.line);
    const double line = c.baud / 10.0;                        // bytes per second
    const uint32_t size = static_cast<uint32_t>(line * 0.3);  // 0.3 s of line time
    const std::string file = tempDir() + "/block-" + std::to_string(c.baud) + c.line + ".bin";
    const Bytes data = PatternBytes(size, 3);
    writeFile(file, data);
    Sim s;
    s.start({"--mode", "usb", "--baud", std::to_string(c.baud), "--line", c.line, "--load",
             "0x20000000:" + file});
    const Clock::time_point asked = Clock::now();
    s.send(cmd("R%08X,%08X#", 0x20000000, size));
    Bytes got;
    std::vector<uint8_t> buf(1 << 16);
    double worst = 0;  // the most bytes beyond what the line allowed at a read
    while (got.size() < size && SecondsSince(asked) < 20) {
      struct pollfd p = {s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t r = ::read(s.fd(), buf.data(), buf.size());
      if (r <= 0) continue;
      got.insert(got.end(), buf.begin(), buf.begin() + r);
      worst = std::max(worst, got.size() - (c.credit + line * SecondsSince(asked)));
    }
    ASSERT_EQ(got, data);
    EXPECT_LE(worst, 1.0) << "bytes ahead of the line";
  }
}

// An adapter's latency holds back the end of each transmission: a reply
// shorter than a packet reaches the host no sooner than the latency after its
// request, with the same bytes, logged.
TEST(BoardPacing, AdapterLatencyHoldsBackTheEndOfAReply) {
  for (int latency : {0, 40}) {
    SCOPED_TRACE(latency);
    Sim s;
    s.start({"--mode", "serial", "--latency", std::to_string(latency)});
    const Clock::time_point asked = Clock::now();
    s.send("N#");
    const Bytes reply = s.recv(2, 5000);
    const double seconds = SecondsSince(asked);
    EXPECT_EQ(reply, toBytes("OK"));
    if (latency != 0) {
      EXPECT_GE(seconds, latency / 1000.0);
    }
    EXPECT_EQ(s.wire('T'), toBytes("OK"));
  }
}
