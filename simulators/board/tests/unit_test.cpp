// Unit tests of the simulator's parts: CRC, memory, fault specs, wire log,
// and the XMODEM engine against itself over a socketpair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "crc16.h"
#include "faults.h"
#include "link.h"
#include "memory.h"
#include "host_side.h"
#include "wirelog.h"
#include "xmodem.h"

using namespace boardsim;
using simtest::Bytes;

// Zeros giving zero shows that the CRC starts from 0 with no final inversion; 0x31C3 is the
// standard check value for "123456789".
TEST(Crc16, XmodemCheckValues) {
  uint8_t zeros[128] = {0};
  EXPECT_EQ(crc16(zeros, 128), 0x0000);
  const char* s = "123456789";
  EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(s), 9), 0x31C3);
}

TEST(Memory, SparseLittleEndianAndFill) {
  SparseMemory m;
  EXPECT_EQ(m.read(0x12345678, 4), 0xFFFFFFFFu);
  // Low byte first: DD at 0x1FFE and CC at 0x1FFF, then BB at 0x2000 and AA at 0x2001 in the next
  // page.
  m.write(0x1FFE, 0xAABBCCDD, 4);  // crosses a page
  EXPECT_EQ(m.read8(0x1FFE), 0xDD);
  EXPECT_EQ(m.read8(0x2001), 0xAA);
  EXPECT_EQ(m.read(0x1FFE, 4), 0xAABBCCDDu);
  EXPECT_EQ(m.read8(0x1FFD), 0xFF);
  // 01 goes to the last address and 02 to address 0.
  m.write(0xFFFFFFFF, 0x0201, 2);  // wraps
  EXPECT_EQ(m.read8(0), 0x02);
  SparseMemory z(0x00);
  EXPECT_EQ(z.read(5, 4), 0u);
}

TEST(Memory, BlocksAcrossPagesUnwrittenPagesAndTheWrap) {
  SparseMemory m(0x5A);
  Bytes data = PatternBytes(3 * 4096 + 10, 9);
  // Starts 5 bytes before the top of memory: wraps to 0 and spans four pages.
  m.writeBlock(0xFFFFFFFB, data.data(), data.size());
  // The first 5 bytes make the page at the top; the other 12293 fill pages 0 to 2 and put 5 bytes
  // in page 3.
  EXPECT_EQ(m.pageCount(), 5u);
  // Index 4 is the last byte before the wrap and index 5 lands at address 0.
  for (uint32_t i : {0u, 4u, 5u, 4096u, 12292u}) EXPECT_EQ(m.read8(0xFFFFFFFB + i), data[i]) << i;
  Bytes back(data.size() + 8);
  // Reads 4 bytes more on each side of the block, so a write that strayed past either end would
  // show.
  m.readBlock(0xFFFFFFF7, back.data(), back.size());
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 4), Bytes(4, 0x5A)) << "written page, bytes never written";
  EXPECT_EQ(Bytes(back.begin() + 4, back.end() - 4), data);
  EXPECT_EQ(Bytes(back.end() - 4, back.end()), Bytes(4, 0x5A));
  // A block over pages that were never touched reads as fill and makes none.
  Bytes none(2 * 4096 + 3, 0);
  // Starts on the last byte of one page and ends 2 bytes into the fourth.
  m.readBlock(0x10000FFF, none.data(), none.size());
  EXPECT_EQ(none, Bytes(none.size(), 0x5A));
  EXPECT_EQ(m.pageCount(), 5u);
}

TEST(Memory, SaveAndLoad) {
  std::string dir = simtest::tempDir();
  SparseMemory m;
  m.write(0x100, 0x44332211, 4);
  std::string err;
  // The range starts 2 bytes before the word and ends 2 after it, so the file shows the fill on
  // both sides.
  ASSERT_TRUE(m.saveFile(0xFE, 8, dir + "/a.bin", &err)) << err;
  EXPECT_EQ(simtest::readFile(dir + "/a.bin"), (simtest::Bytes{0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF}));
  SparseMemory n;
  ASSERT_TRUE(n.loadFile(0x10, dir + "/a.bin", &err));
  // The word is at offset 2 of the file, so loading at 0x10 puts it at 0x12.
  EXPECT_EQ(n.read(0x12, 4), 0x44332211u);
  EXPECT_FALSE(n.loadFile(0, dir + "/missing", &err));
}

TEST(Faults, ParseAndTrigger) {
  Faults f;
  std::string err;
  // at=2,times=2 lets the first chance pass and fires on the second and third, which the hits on f
  // below trace.
  ASSERT_TRUE(f.add("drop-byte=5,at=2,times=2", &err)) << err;
  ASSERT_TRUE(f.add("hangup=3,for=0", &err)) << err;
  ASSERT_TRUE(f.add("silent", &err)) << err;
  EXPECT_FALSE(f.add("silent-after", &err));
  EXPECT_FALSE(f.add("silent=0", &err));
  // A separate set, because f already has a silent fault that would answer first.
  Faults g;
  ASSERT_TRUE(g.add("silent=2,at=2", &err)) << err;
  EXPECT_EQ(g.hit(FaultKind::Silent), nullptr);
  EXPECT_NE(g.hit(FaultKind::Silent), nullptr);
  EXPECT_NE(g.hit(FaultKind::Silent), nullptr);
  EXPECT_EQ(g.hit(FaultKind::Silent), nullptr);
  EXPECT_FALSE(f.add("drop-byte=0", &err));
  EXPECT_FALSE(f.add("drop-byte=134", &err));
  EXPECT_FALSE(f.add("bad-crc-tx,at=0", &err));
  EXPECT_FALSE(f.add("bad-crc-tx,for=3", &err));
  EXPECT_FALSE(f.add("wobble", &err));
  EXPECT_FALSE(f.add("garbage=x", &err));
  // The refused specs above must have added nothing: the drop-byte fault still fires only on
  // chances 2 and 3, and garbage does not fire at all.
  EXPECT_EQ(f.hit(FaultKind::DropByte), nullptr);
  const Fault* h = f.hit(FaultKind::DropByte);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->value, 5u);
  EXPECT_NE(f.hit(FaultKind::DropByte), nullptr);
  EXPECT_EQ(f.hit(FaultKind::DropByte), nullptr);
  const Fault* hg = f.hit(FaultKind::Hangup);
  ASSERT_NE(hg, nullptr);
  EXPECT_EQ(hg->for_ms, 0u);
  EXPECT_EQ(hg->value, 3u);
  EXPECT_EQ(f.hit(FaultKind::Garbage), nullptr);
}

TEST(WireLog, FormatRunsAndEvents) {
  std::string dir = simtest::tempDir();
  std::string path = dir + "/w.log";
  WireLog log;
  std::string err;
  ASSERT_TRUE(log.open(path, &err));
  uint8_t a[] = {0x57, 0x32}, b[] = {0x30, 0x23}, c[] = {0x06};
  auto contents = [&] {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  // Two calls in the same direction make one record, and its newline is written only when
  // something else follows.
  log.bytes(WireLog::kRx, a, 2);
  log.bytes(WireLog::kRx, b, 2);
  log.flush();
  EXPECT_EQ(contents(), "RX 57323023") << "an open run is on disk once flushed";
  log.event("command x");
  // A run far larger than the encoder's buffer is still one exact record.
  Bytes big = PatternBytes(100003, 7);
  log.bytes(WireLog::kTx, big.data(), big.size());
  // Joins the big TX run, as the 06 at its end shows; the change of direction after it starts a
  // new record.
  log.bytes(WireLog::kTx, c, 1);
  log.bytes(WireLog::kRx, c, 1);
  log.close();
  EXPECT_EQ(contents(), "RX 57323023\nEV command x\nTX " + simtest::hex(big) + "06\nRX 06\n");
}

TEST(TokenBucket, RateIsKept) {
  // 11520 bytes per second is 115200 baud at 10 bits per byte; the 16 bytes are the burst
  // available at once.
  TokenBucket tb(11520.0, 16);
  auto t0 = std::chrono::steady_clock::now();
  size_t moved = 0;
  while (moved < 1168) {
    size_t n = tb.available();
    if (n == 0) {
      // Sleeps until a byte is due instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(tb.msUntilOne()));
      continue;
    }
    tb.consume(n);
    moved += n;
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 95.0);  // (1168 - 16 burst) / 11.52 per ms = 100 ms
  EXPECT_LE(ms, 200.0);
}

TEST(XmodemEngine, SelfLoopbackOverSocketpair) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::vector<uint8_t> data = PatternBytes(1000, 3), got(1000, 0);
  XOutcome rx_out{XResult::TimedOut};
  // Each end waits for the other's bytes, so the receiver needs a thread of its own; on one thread
  // the first call would wait for a peer that had not started.
  std::thread receiver([&] {
    FdLink l(sv[1], sv[1], -1, 0, nullptr);
    Xmodem x(l);
    rx_out = x.receive([&](uint64_t off, uint8_t v) { got[off] = v; }, 1000);
  });
  FdLink l(sv[0], sv[0], -1, 0, nullptr);
  Xmodem x(l);
  XOutcome tx_out = x.send([&](uint64_t off) { return data[off]; }, 1000);
  // rx_out and got are written by the receiver thread, so they may be read only after the join.
  receiver.join();
  EXPECT_EQ(tx_out.result, XResult::Done);
  EXPECT_EQ(rx_out.result, XResult::Done);
  EXPECT_EQ(rx_out.bytes, 1000u);
  // 1000 / 128 rounds up to 8 blocks; the 24 bytes of padding are not in the receiver's count of
  // 1000.
  EXPECT_EQ(tx_out.blocks, 8u);
  EXPECT_EQ(got, data);
  close(sv[0]);
  close(sv[1]);
}
