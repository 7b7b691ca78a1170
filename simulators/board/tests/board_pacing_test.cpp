// The line rate that the simulator delivers to a plain raw reader.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "host_side.h"
#include "support/data_pattern.h"

using namespace simtest;

TEST(BoardPacingRate, DeliveredRateIsWithinTwoPercentOfTheLine) {
  for (unsigned baud : {115200u, 460800u, 921600u}) {
    SCOPED_TRACE(baud);
    const double line = baud / 10.0;                          // bytes per second
    const uint32_t size = static_cast<uint32_t>(line * 1.2);  // 1.2 s of line time
    const std::string file = tempDir() + "/block-" + std::to_string(baud) + ".bin";
    writeFile(file, PatternBytes(size, 3));
    Sim s;
    s.start({"--mode", "usb", "--baud", std::to_string(baud), "--load", "0x20000000:" + file});
    s.send(cmd("R%08X,%08X#", 0x20000000, size));
    // The reader takes whatever the pty has, as fast as it can.
    using Clock = std::chrono::steady_clock;
    Clock::time_point first{}, last{};
    uint32_t got = 0;
    std::vector<uint8_t> buf(1 << 16);
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
    while (got < size && Clock::now() < give_up) {
      struct pollfd p = {s.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t r = ::read(s.fd(), buf.data(), buf.size());
      if (r <= 0) continue;
      if (got == 0) first = Clock::now();
      got += static_cast<uint32_t>(r);
      last = Clock::now();
    }
    ASSERT_EQ(got, size);
    // From the first byte on: the first read holds at most one burst, so the
    // rest took (size - first read) / line seconds.
    const double seconds = std::chrono::duration<double>(last - first).count();
    const double rate = size / seconds;
    EXPECT_NEAR(rate, line, line * 0.02) << "delivered " << rate << " bytes/s in " << seconds << " s";
  }
}
