// The UART's register block and rules on their own: the code's side
// (register reads and writes, the instruction clock) and the line's side
// (bytes arriving, bytes taken to send), without a core or a pty.
#include <gtest/gtest.h>

#include "uart.h"

using namespace boardsim;
using namespace boardsim::uart_reg;

namespace {

constexpr uint32_t kBase = kUartBaseCortexM;

// A Uart with its log lines and kicks recorded. The callbacks capture this, so a Fixture must stay
// where it was built and not be copied or moved.
struct Fixture {
  explicit Fixture(std::vector<UartFault> faults = {}) : uart(Config(std::move(faults))) {
    uart.log = [this](const std::string& line) { lines.push_back(line); };
    uart.kicked = [this] { ++kicks; };
  }
  // Static because it runs in the initializer of uart, before the other members exist.
  static UartConfig Config(std::vector<UartFault> faults) {
    UartConfig c;
    c.faults = std::move(faults);
    return c;
  }
  uint32_t reg(uint32_t off) { return uart.codeRead(kBase + off, 4); }
  void set(uint32_t off, uint32_t v) { uart.codeWrite(kBase + off, v); }
  void arrive(std::vector<uint8_t> bytes) { uart.rxArrive(bytes.data(), bytes.size()); }
  // Each read of the data register takes one byte out of the FIFO, so the loop ends once RXRDY
  // clears.
  std::vector<uint8_t> readAll() {
    std::vector<uint8_t> got;
    while (reg(kStatus) & kRxRdy) got.push_back(uint8_t(reg(kData)));
    return got;
  }
  bool said(const std::string& part) const {
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  Uart uart;
  std::vector<std::string> lines;
  int kicks = 0;
};

// Consecutive values that wrap after 255, so a lost or reordered byte shows by its value.
std::vector<uint8_t> Count(size_t n, uint8_t from = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
  return b;
}

}  // namespace

TEST(UartRegisters, ResetValuesRateLimitsFifoBoundsAndKick) {
  Fixture f;
  EXPECT_EQ(f.reg(kId), kIdValue);
  EXPECT_EQ(f.reg(kStatus), kTxRdy | kTxIdle | 64u << 16);
  EXPECT_EQ(f.reg(kBaud), 115200u);
  // One step outside each limit: the write is ignored and the rate in force stays.
  for (uint32_t rate : {1199u, 3000001u}) {
    f.set(kBaud, rate);
    EXPECT_EQ(f.reg(kBaud), 115200u) << rate;
  }
  for (uint32_t rate : {1200u, 3000000u}) {
    f.set(kBaud, rate);
    EXPECT_EQ(f.reg(kBaud), rate);
  }
  f.set(kData, 'x');
  EXPECT_EQ(f.reg(kStatus) >> 16, 64u) << "off, the UART takes nothing";
  f.set(kCtrl, kEnable);
  // Writes one byte more than the 64 the FIFO holds; the bytes are numbered so the check below can
  // tell which one was dropped.
  for (uint32_t i = 0; i < 65; ++i) f.set(kData, i);
  EXPECT_EQ(f.reg(kStatus) & (kTxRdy | kTxIdle), 0u);
  // Offset 2 is bits 16-23 of the status word, the low byte of the room count that reads 64 when
  // the FIFO is empty.
  EXPECT_EQ(f.uart.codeRead(kBase + kStatus + 2, 1), 0u) << "TXROOM, read as a byte";
  uint8_t out[80];
  size_t sent = 0;
  EXPECT_EQ(f.uart.txTake(out, sizeof out, &sent), 64u) << "the 65th byte found the FIFO full";
  EXPECT_EQ(std::vector<uint8_t>(out, out + sent), Count(64));
  f.arrive({1, 2, 3});
  EXPECT_EQ(f.uart.codeRead(kBase + kStatus + 1, 1), 3u) << "RXCOUNT, read as a byte";
  f.set(kCtrl, 0);
  EXPECT_EQ(f.reg(kStatus), kTxRdy | kTxIdle | 64u << 16) << "disabling drops what the FIFOs hold";
  EXPECT_TRUE(f.said("disabled by the code; 3 unread byte(s) dropped"));
  // A write without the key must not reach the callback.
  f.set(kKick, 0x1234);
  EXPECT_EQ(f.kicks, 0);
  f.set(kKick, kKickKey);
  EXPECT_EQ(f.kicks, 1);
  // The monitor sees the registers without changing them.
  EXPECT_EQ(f.uart.hostReadByte(kBase + kId + 3), 0x4Bu);
}

TEST(UartOverrun, AByteWaitsOnTheLineForTenThousandInstructionsOfNotReading) {
  Fixture f;
  f.set(kCtrl, kEnable);
  f.arrive(Count(65));
  EXPECT_EQ(f.uart.rxRoom(), 0u) << "64 in the FIFO, one on the line";
  // Stops 1000 instructions short of the limit, so the waiting byte is not lost yet.
  f.uart.elapsed(kOverrunInstructions - 1000);
  EXPECT_EQ(f.reg(kStatus) & kOverrun, 0u);
  EXPECT_EQ(f.reg(kData), 0u) << "reading lets the waiting byte in";
  EXPECT_EQ(f.uart.codeRead(kBase + kStatus + 1, 1), 64u);
  // Byte 0 was read and byte 64 moved in, so the FIFO is full again and 200 (0xC8) now waits on
  // the line.
  f.arrive({200});
  // Together with the first spell this passes the limit, so a count that did not restart at the
  // read would show an overrun here.
  f.uart.elapsed(kOverrunInstructions - 1000);
  EXPECT_EQ(f.reg(kStatus) & kOverrun, 0u) << "counted from the read that filled the FIFO again";
  // Waiting for room in a full TX FIFO does not count.
  for (uint32_t i = 0; i < 64; ++i) f.set(kData, i);
  f.uart.elapsed(5 * kOverrunInstructions);
  EXPECT_EQ(f.reg(kStatus) & kOverrun, 0u);
  uint8_t out[64];
  size_t sent;
  // Taking one byte makes room in the TX FIFO, so the count goes on. The 1000 instructions that
  // follow complete the limit begun before the TX FIFO filled.
  f.uart.txTake(out, 1, &sent);
  f.uart.elapsed(1000);
  EXPECT_EQ(f.reg(kStatus) & kOverrun, kOverrun);
  EXPECT_TRUE(f.said("overrun: byte C8 lost"));
  f.set(kStatus, kOverrun);
  EXPECT_EQ(f.reg(kStatus) & kOverrun, 0u) << "write 1 to clear";
  // Byte 0 was read earlier and 200 was lost, which leaves 1 to 64.
  std::vector<uint8_t> want = Count(64, 1);
  EXPECT_EQ(f.readAll(), want) << "what the FIFO held, in order, the lost byte not";
}

TEST(UartFaults, EveryNthByteAboveTheResetRateOnly) {
  // Every third received byte is dropped and every second sent byte corrupted, but only above
  // 115200.
  Fixture f({{UartFault::Kind::RxDrop, 3}, {UartFault::Kind::TxCorrupt, 2}});
  f.set(kCtrl, kEnable);
  f.arrive(Count(6));
  EXPECT_EQ(f.readAll(), Count(6)) << "at 115200 nothing is hit";
  f.set(kBaud, 230400);
  f.arrive(Count(6));
  EXPECT_EQ(f.readAll(), (std::vector<uint8_t>{0, 1, 3, 4})) << "the 3rd and the 6th are lost";
  for (uint32_t i = 0; i < 4; ++i) f.set(kData, 0x10);
  uint8_t out[4];
  size_t sent;
  f.uart.txTake(out, 4, &sent);
  ASSERT_EQ(sent, 4u);
  EXPECT_EQ(out[0], 0x10);
  // One set bit in the XOR means exactly one bit was flipped, here in the 2nd byte and below in
  // the 4th; the bytes between pass unchanged.
  EXPECT_EQ(__builtin_popcount(out[1] ^ 0x10), 1);
  EXPECT_EQ(out[2], 0x10);
  EXPECT_EQ(__builtin_popcount(out[3] ^ 0x10), 1);
}
