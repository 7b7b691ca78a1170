// End-to-end tests: the simulator on a pty, driven from the slave side.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "host_side.h"

using namespace simtest;

namespace {

// Checks the monitor's commands, block transfers, logs, file options, pacing and injected faults
// by sending bytes as a host would. A test sends commands, compares the replies, and in many cases
// stops the simulator to examine the logged bytes and events. Serial mode moves blocks in numbered
// frames with acknowledgements, USB mode moves them raw, so the two need different host code.
// Writes give no reply, so tests follow them with a read or N# to know that they were served.
// Times come from the steady clock, which clock changes do not disturb.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The byte order of the monitor's replies: 0x12345678 arrives as 78 56 34 12.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Starts serial mode with baud 0 and puts the test's own options behind these. The pacing tests
// use a plain Sim with a real rate instead.
struct SerialSim : Sim {
  explicit SerialSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--mode", "serial", "--baud", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    start(args);
  }
};
struct UsbSim : Sim {
  explicit UsbSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--mode", "usb", "--baud", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    start(args);
  }
};

}  // namespace

TEST(BoardSerial, StartupOpenCloseAndExactLog) {
  SerialSim s;
  s.send(Bytes{0x80});
  s.send(Bytes{0x80});
  // 0x23 is also '#', the end mark of a command; at this point it counts as a start-up byte.
  s.send(Bytes{0x23});
  EXPECT_TRUE(s.drain(100).empty()) << "start-up bytes get no reply";
  s.send("N#");
  EXPECT_EQ(s.recv(2), toBytes("OK"));
  s.send("T#");
  EXPECT_EQ(s.recv(3), toBytes("BYE"));
  EXPECT_EQ(s.stop(), 0);
  // 80 80 23 are the start-up bytes, 4E 23 is N# and 54 23 is T#. The reply side holds just OK and
  // BYE.
  EXPECT_EQ(hex(s.wire('R')), "8080234E235423");
  EXPECT_EQ(hex(s.wire('T')), "4F4B425945");
  auto ev = s.events();
  EXPECT_TRUE(s.hasEvent("start-up byte 80"));
  EXPECT_TRUE(s.hasEvent("start-up byte 23"));
  EXPECT_TRUE(s.hasEvent("command N#"));
  EXPECT_TRUE(s.hasEvent("command T#"));
  // Record syntax: each record line is "RX "/"TX " + upper-case hex, or "EV ".
  for (auto& r : s.log()) {
    if (r.kind != 'E') {
      EXPECT_FALSE(r.bytes.empty());
    }
  }
}

TEST(BoardSerial, LogRecordsAreMaximalRunsPerDirection) {
  SerialSim s;
  s.send("N#");
  // Waiting for the reply before the next command fixes the order of the directions, so the log
  // must show exactly four runs.
  ASSERT_EQ(s.recv(2).size(), 2u);
  s.send("w20000000,4#");
  ASSERT_EQ(s.recv(4).size(), 4u);
  s.stop();
  // Raw text of the log: every byte run appears in order, split only by
  // direction changes and event lines.
  std::string text;
  for (auto& r : s.log()) {
    if (r.kind == 'E') continue;
    text += std::string(1, r.kind) + ":" + hex(r.bytes) + ";";
  }
  EXPECT_EQ(text, "R:4E23;T:4F4B;R:7732303030303030302C3423;T:FFFFFFFF;");
}

TEST(BoardSerial, WritesAndReadsLittleEndian) {
  SerialSim s;
  // W, H and O write a word, a halfword and a byte. Together they leave address 0x20000007
  // untouched, which the later word read shows as fill.
  s.send("W20000000,12345678#");
  s.send("H20000004,ABCD#");
  s.send("O20000006,5A#");
  EXPECT_TRUE(s.drain(50).empty()) << "writes have no reply";
  s.send("w20000000,4#");
  EXPECT_EQ(s.recv(4), le32(0x12345678));
  s.send("h20000004,2#");
  EXPECT_EQ(s.recv(2), (Bytes{0xCD, 0xAB}));
  s.send("o20000006,1#");
  EXPECT_EQ(s.recv(1), Bytes{0x5A});
  s.send("o20000001,4#");  // "o" always answers one byte, whatever n
  // Byte 1 of 0x12345678 in memory is 0x56. Asking for two bytes with a short wait shows that no
  // second one follows.
  EXPECT_EQ(s.recv(2, 300), Bytes{0x56});
  s.send("w20000004,4#");
  EXPECT_EQ(s.recv(4), (Bytes{0xCD, 0xAB, 0x5A, 0xFF}));  // unwritten byte = fill
  s.send("wFFFFFFFE,4#");                                 // wraps at 2^32
  EXPECT_EQ(s.recv(4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(BoardSerial, FillOption) {
  SerialSim s({"--fill", "0x00"});
  s.send("w10000000,4#");
  EXPECT_EQ(s.recv(4), (Bytes{0, 0, 0, 0}));
}

TEST(BoardSerial, GoAcknowledges) {
  SerialSim s;
  s.send("G20000000#");
  // Serial mode answers go with a single 0x06; USB mode sends nothing, as the raw block test
  // checks.
  EXPECT_EQ(s.recv(2, 300), Bytes{0x06});
  s.stop();
  EXPECT_TRUE(s.hasEvent("go 20000000"));
}

TEST(BoardSerial, MalformedCommandsAreSkipped) {
  SerialSim s;
  s.send("W2000,#");     // bad address
  s.send("Qnonsense#");  // not a command letter: skipped bytes
  s.send("w20000000#");  // missing field
  s.send("N#extra");     // fine, then junk that is not a letter
  // Only the N# in front of the junk is answered, and the malformed commands before it leave
  // nothing in the line.
  EXPECT_EQ(s.recv(2), toBytes("OK"));
  s.send("NX#");                                                   // unexpected fields
  s.send("W200000001234567890123456789012345678901234567890,1#");  // too long
  s.send("w20000000,4#");
  // Asks for five bytes where four are due, so a stray reply to one of the bad commands would
  // show.
  EXPECT_EQ(s.recv(5, 300), le32(0xFFFFFFFF));
  s.stop();
  EXPECT_TRUE(s.hasEvent("malformed command 'W2000,#'"));
  EXPECT_TRUE(s.hasEvent("malformed command 'w20000000#'"));
  EXPECT_TRUE(s.hasEvent("malformed command 'NX#'"));
  EXPECT_TRUE(s.hasEvent("(too long)"));
}

TEST(BoardSerial, TolerantVersusStrictFields) {
  {
    SerialSim s;
    s.send("w2000000,4#o20000000,1#");  // 7-digit address accepted when tolerant
    // Four bytes for the word and one for the byte: both commands were accepted.
    EXPECT_EQ(s.recv(5).size(), 5u);
  }
  {
    SerialSim s({"--strict"});
    s.send("w2000000,4#wabcdef00,4#o20000000,1#");
    // Strict mode refuses the 7-digit address and the lower-case hex digits, so only the final
    // byte read answers.
    EXPECT_EQ(s.recv(5, 300), Bytes{0xFF});
    s.stop();
    EXPECT_TRUE(s.hasEvent("malformed command 'w2000000,4#'"));
    EXPECT_TRUE(s.hasEvent("malformed command 'wabcdef00,4#'"));
  }
}

TEST(BoardSerial, BlockWriteXmodem200Bytes) {
  SerialSim s;
  Bytes data = PatternBytes(200, 1);
  s.send(cmd("S%08X,%08X#", 0x20000000, 200));
  // The result counts tries, so 1 means that the first one succeeded. 200 bytes travel as two
  // blocks of 128, the last 56 bytes being fill.
  EXPECT_EQ(hostWriteLoop(s, data.data(), 200), 1);
  s.send("R20000000,000000C8#");
  Bytes back(200);
  EXPECT_EQ(hostReadLoop(s, back.data(), 200), 1);
  EXPECT_EQ(back, data);
  s.send("w200000C8,4#");  // fill of the last block was dropped
  EXPECT_EQ(s.recv(4), le32(0xFFFFFFFF));
  s.stop();
  // The board's receiver answered: 'C', ACK, ACK, ACK(EOT).
  Bytes tx = s.wire('T');
  ASSERT_GE(tx.size(), 4u);
  EXPECT_EQ(hex(Bytes(tx.begin(), tx.begin() + 4)), "43060606");
  EXPECT_TRUE(s.hasEvent("xmodem receive: done, 2 block(s), 200 byte(s) stored"));
}

TEST(BoardSerial, BlockReadFrameFormat) {
  Sim s;
  std::string dir = tempDir();
  Bytes data = PatternBytes(200, 7);
  writeFile(dir + "/img.bin", data);
  s.start({"--baud", "0", "--load", "0x20000000:" + dir + "/img.bin"});
  s.send("R20000000,000000C8#");
  Bytes back(200);
  ASSERT_EQ(hostXdown(s, back.data(), 200), 200);
  EXPECT_EQ(back, data);
  s.stop();
  Bytes tx = s.wire('T');
  // A frame is 133 bytes: start byte, block number, its complement, 128 data bytes and a two-byte
  // CRC. One end byte follows the two frames.
  ASSERT_EQ(tx.size(), 133u * 2 + 1);
  EXPECT_EQ(tx[0], 0x01);
  EXPECT_EQ(tx[1], 1);
  EXPECT_EQ(tx[2], 0xFE);
  // The number and its complement add up to 0xFF: 2 + 0xFD.
  EXPECT_EQ(tx[133 + 1], 2);
  EXPECT_EQ(tx[133 + 2], 0xFD);
  for (int i = 72; i < 128; ++i) EXPECT_EQ(tx[133 + 3 + i], 0x00) << "padding is 0x00";
  EXPECT_EQ(tx.back(), 0x04);
}

TEST(BoardSerial, BlockReadNumbersWrapAfter255) {
  SerialSim s;
  // 258 blocks are enough to pass the wrap of the 8-bit number and see it count on afterwards.
  const uint32_t n = 258 * 128;
  s.send(cmd("R%08X,%08X#", 0, n));
  Bytes back(n);
  ASSERT_EQ(hostXdown(s, back.data(), n), static_cast<int>(n));
  s.stop();
  Bytes tx = s.wire('T');
  ASSERT_EQ(tx.size(), 258u * 133 + 1);
  // Frames are counted from 0 here and numbered from 1, so frame 254 carries 255, frame 255
  // carries 0 and frame 256 carries 1.
  EXPECT_EQ(tx[254 * 133 + 1], 255);
  EXPECT_EQ(tx[255 * 133 + 1], 0);
  EXPECT_EQ(tx[255 * 133 + 2], 255);
  EXPECT_EQ(tx[256 * 133 + 1], 1);
}

TEST(BoardSerial, EmptyBlockWrite) {
  SerialSim s;
  s.send("S20000000,00000000#");
  EXPECT_EQ(hostXup(s, nullptr, 0), 0);
  s.send("N#");
  EXPECT_EQ(s.recv(2), toBytes("OK"));
  s.stop();
  // 'C' invites the host, 06 acknowledges the end byte that comes with no block before it, and 4F
  // 4B answers N#.
  EXPECT_EQ(hex(s.wire('T')), "43064F4B");
}

TEST(BoardSerial, ReceiverRepeatsCAboutEverySecond) {
  SerialSim s;
  s.send("S20000000,00000080#");
  int64_t t0 = nowMs();
  EXPECT_EQ(s.getByte(500), 'C');
  EXPECT_EQ(s.getByte(1500), 'C');
  // Covers the wait up to the second 'C', counted from just after the command was sent. The wide
  // bounds leave room for a busy machine.
  int64_t dt = nowMs() - t0;
  EXPECT_GE(dt, 800);
  EXPECT_LE(dt, 1600);
  Bytes data = PatternBytes(128, 3);
  // The host came late: its first start wait (~0.6 s) may end before the
  // next 'C'; the recovery loop's next try gets it.
  EXPECT_GE(hostWriteLoop(s, data.data(), 128), 1);
  s.send("w20000000,4#");
  EXPECT_EQ(s.recv(4), Bytes(data.begin(), data.begin() + 4));
}

TEST(BoardSerial, CommandAfterAbandonedTransferIsServed) {
  SerialSim s;
  s.send("R20000000,00000100#");
  // The host never starts the transfer and goes on with a command instead.
  s.send("w20000000,4#");
  EXPECT_EQ(s.recv(4), le32(0xFFFFFFFF));
  // The same in the other direction: the board is waiting for a block when a command letter
  // arrives.
  s.send("S20000000,00000100#");
  EXPECT_EQ(s.getByte(500), 'C');
  s.send("N#");
  EXPECT_EQ(s.recv(2), toBytes("OK"));
}

TEST(BoardSerial, SurvivesReopenOfThePort) {
  SerialSim s;
  s.send("N#");
  EXPECT_EQ(s.recv(2), toBytes("OK"));
  // Two reopens in a row, with nothing sent between them, must not leave the board deaf.
  s.reopen();
  s.reopen();
  s.send("N#");
  EXPECT_EQ(s.recv(2), toBytes("OK"));
}

TEST(BoardUsb, RawBlocksAndLastByteRead) {
  UsbSim s;
  s.send(Bytes{0x80, 0x80, 0x23});  // not start-up bytes here: skipped
  s.send("N#");
  EXPECT_EQ(s.recv(2), toBytes("OK"));
  Bytes data = PatternBytes(300, 5);
  s.send("S20000000,0000012C#");
  s.send(data);
  // Reads 0x12B = 299 of the 300 bytes as a block and fetches the last one with "o", at 0x20000000
  // + 0x12B.
  s.send("R20000000,0000012B#");
  Bytes back = s.recv(299);
  EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 299));
  s.send("o2000012B,4#");
  EXPECT_EQ(s.recv(2, 300), Bytes{data[299]});
  s.send("G20000000#");
  EXPECT_TRUE(s.drain(150).empty()) << "USB go sends nothing";
  // Zero-length transfers move nothing and have no handshake in USB mode, so T# is served directly
  // behind them.
  s.send("S20000000,00000000#R20000000,00000000#");
  EXPECT_TRUE(s.drain(100).empty());
  s.send("T#");
  EXPECT_EQ(s.recv(3), toBytes("BYE"));
  s.stop();
  EXPECT_TRUE(s.hasEvent("raw block write: 300 byte(s) stored"));
}

TEST(BoardUsb, MegabyteRawBlocksAreExactInMemoryAndInTheLog) {
  UsbSim s;
  // Unaligned, over 257 pages, and a command right behind the block in the
  // same write: the bytes past the count are commands again.
  const uint32_t addr = 0x20000FFD, size = (1u << 20) + 3;
  // The block starts 3 bytes before 0x20001000 and ends exactly at 0x20101000, which makes 3 bytes
  // in the first 4096-byte page and 256 full pages after it.
  Bytes data = PatternBytes(size, 11);
  Bytes out = toBytes(cmd("S%08X,%08X#", addr, size));
  out.insert(out.end(), data.begin(), data.end());
  // The reads cover the last word of the block and the words just before and behind it; those two
  // must still be fill, or the write went past its limits.
  for (const std::string& c :
       {cmd("w%08X,4#", addr + size - 4), cmd("w%08X,4#", addr - 4), cmd("w%08X,4#", addr + size)})
    out.insert(out.end(), c.begin(), c.end());
  s.send(out);
  Bytes words = s.recv(12, 5000);
  EXPECT_EQ(words, (Bytes{data[size - 4], data[size - 3], data[size - 2], data[size - 1], 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0xFF}));
  // Everything received is on disk by the time a reply has arrived.
  EXPECT_EQ(s.wire('R'), out);
  s.send(cmd("R%08X,%08X#", addr, size));
  EXPECT_EQ(s.recv(size, 10000), data);
  s.send("N#");
  EXPECT_EQ(s.recv(2), toBytes("OK"));
  s.stop();
  Bytes tx = s.wire('T');
  // 12 bytes for the three words, then the block, then the two of OK.
  ASSERT_EQ(tx.size(), 12u + size + 2);
  EXPECT_EQ(Bytes(tx.begin() + 12, tx.end() - 2), data);
  EXPECT_TRUE(s.hasEvent("raw block write: 1048579 byte(s) stored"));
}

TEST(BoardUsb, IncompleteRawBlockEndsOnSilence) {
  UsbSim s;
  s.send("S20000000,00000010#");
  s.send(Bytes{1, 2, 3});
  // The pause has to outlast the board's wait for the other 13 bytes, or the next command would be
  // stored as block data.
  std::this_thread::sleep_for(std::chrono::milliseconds(5300));
  s.send("w20000000,4#");
  // The three bytes that did arrive stay stored; the fourth is still fill.
  EXPECT_EQ(s.recv(4), (Bytes{1, 2, 3, 0xFF}));
}

TEST(Board, LoadAndSaveFiles) {
  std::string dir = tempDir();
  Bytes img = PatternBytes(1000, 9);
  writeFile(dir + "/in.bin", img);
  Sim s;
  s.start({"--baud", "0", "--load", "0x1000:" + dir + "/in.bin", "--save", "0xFFE:8:" + dir + "/exit.bin", "--save",
           "0x20000000:4:" + dir + "/close.bin", "--save-on-close"});
  // The value is written so that memory, and thus the saved file, holds AA BB CC DD in this order.
  s.send("W20000000,DDCCBBAA#T#");
  EXPECT_EQ(s.recv(3), toBytes("BYE"));
  // Saved before the reply of T# went out.
  EXPECT_EQ(readFile(dir + "/close.bin"), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
  // A stop does not wait for what is still in the line: the board has
  // answered the N# after the write before it is stopped.
  s.send("O20000000,11#N#");
  EXPECT_EQ(s.recv(2), toBytes("OK"));
  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(readFile(dir + "/close.bin"), (Bytes{0x11, 0xBB, 0xCC, 0xDD}));
  Bytes ex = readFile(dir + "/exit.bin");
  // The saved range starts at 0xFFE, two bytes before the image at 0x1000, so two fill bytes come
  // first and six image bytes follow.
  EXPECT_EQ(ex, (Bytes{0xFF, 0xFF, img[0], img[1], img[2], img[3], img[4], img[5]}));
}

TEST(Board, LinkIsCreatedReplacedAndRemoved) {
  std::string dir = tempDir();
  std::string link = dir + "/com5";
  // A link that already exists and points elsewhere, which the simulator has to replace.
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  Sim s;
  s.start({"--baud", "0", "--link", link});
  // readlink adds no terminating zero. The zeroed array and the size less one make sure that there
  // is one.
  char target[256] = {0};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), s.pty());
  // A client may reach the board through the link.
  int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "N#", 2), 2);
  EXPECT_EQ(s.recv(2), toBytes("OK"));  // same pty: either descriptor reads
  close(fd);
  EXPECT_EQ(s.stop(), 0);
  EXPECT_NE(access(link.c_str(), F_OK), 0) << "link removed at exit";
}

TEST(Board, BadOptionsFail) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--mode", "parallel"}, {"--fault", "nonsense"}, {"--fault", "drop-byte=200"}, {"--bogus"}}) {
    std::string line = std::string(BOARDSIM_BINARY);
    for (auto& a : args) line += " '" + a + "'";
    line += " >/dev/null 2>&1";
    // Bad options must end the program with status 2. If it started instead, system would not
    // return until it exits.
    EXPECT_EQ(WEXITSTATUS(std::system(line.c_str())), 2) << line;
  }
}

// ---- pacing ----

// The line holds both directions back; how close to the line they come is
// the benchmark's figure (./run bench), since a loaded machine slows them.
TEST(BoardPacing, SendAndReceiveAtLineRate) {
  Sim s;
  s.start({"--mode", "usb", "--baud", "115200"});
  // 2304 bytes out take 2304 * 10 / 115200 s = 200 ms.
  s.send(cmd("R%08X,%08X#", 0, 2304));
  // The clock starts after the command was sent, so a little of the 200 ms may already have
  // passed; the bound of 180 allows for it.
  int64_t t0 = nowMs();
  Bytes got = s.recv(2304, 3000);
  int64_t dt = nowMs() - t0;
  EXPECT_EQ(got.size(), 2304u);
  EXPECT_GE(dt, 180);
  // 2304 bytes in, then a read: its reply cannot come before they were consumed.
  Bytes data(2304, 0x42);
  s.send(cmd("S%08X,%08X#", 0, 2304));
  t0 = nowMs();
  s.send(data);
  // Queued behind the data, so its one-byte reply marks the moment when the whole block has gone
  // through the line.
  s.send("o00000000,1#");
  got = s.recv(1, 3000);
  dt = nowMs() - t0;
  EXPECT_EQ(got, Bytes{0x42});
  EXPECT_GE(dt, 180);
}

TEST(BoardPacing, SerialBlockReadTiming) {
  Sim s;
  s.start({"--mode", "serial", "--baud", "115200"});
  s.send(cmd("R%08X,%08X#", 0, 4096));
  int64_t t0 = nowMs();
  Bytes back(4096);
  // The frames go only as fast as the host acknowledges them, so the time measured includes both
  // directions.
  ASSERT_EQ(hostXdown(s, back.data(), 4096), 4096);
  int64_t dt = nowMs() - t0;
  // 32 blocks of 133 bytes: 4256 bytes, about 369 ms at 115200 baud.
  EXPECT_GE(dt, 330);
}

// ---- faults ----

TEST(BoardFaults, SilentForNextCommands) {
  // Commands 2 and 3 are ignored: one read and one write. The fourth command is served again.
  SerialSim s({"--fault", "silent,at=2,times=2"});
  s.send("o00000000,1#");
  EXPECT_EQ(s.recv(1), Bytes{0xFF});
  s.send("o00000000,1#");
  EXPECT_TRUE(s.recv(1, 200).empty());
  s.send("W00000000,00000001#");  // ignored too: no effect
  s.send("o00000000,1#");
  // Had the write taken effect, the byte would read 01.
  EXPECT_EQ(s.recv(1), Bytes{0xFF});
  s.stop();
  EXPECT_TRUE(s.hasEvent("fault silent: command o00000000,1# ignored"));
}

TEST(BoardFaults, SilentAfterNthCommand) {
  SerialSim s({"--fault", "silent-after=2"});
  s.send("N#");
  EXPECT_EQ(s.recv(2), toBytes("OK"));
  s.send("o00000000,1#");
  EXPECT_EQ(s.recv(1), Bytes{0xFF});
  s.send("N#o00000000,1#T#");
  EXPECT_TRUE(s.drain(300).empty());
  s.stop();
  // Ignored commands still reach the log: 2 + 12 + 2 + 12 + 2 = 30 bytes, at two hex digits each.
  EXPECT_EQ(hex(s.wire('R')).size() / 2, 2u + 12 + 2 + 12 + 2);  // still logged
}

TEST(BoardFaults, DropReplyByte) {
  SerialSim s({"--fault", "drop-reply-byte=2"});
  s.send("W00000000,44332211#w00000000,4#");
  // The write has no reply, so the fault waits for the read: 11 22 33 44 loses its second byte.
  // The same read afterwards comes whole, since the fault acts once.
  EXPECT_EQ(s.recv(4, 300), (Bytes{0x11, 0x33, 0x44}));
  s.send("w00000000,4#");
  EXPECT_EQ(s.recv(4), (Bytes{0x11, 0x22, 0x33, 0x44}));
}

TEST(BoardFaults, DropByteOfBlockRecoveredByRetry) {
  // Here "at" counts blocks that the board sends, so the upload before the read goes through
  // undisturbed.
  SerialSim s({"--fault", "drop-byte=60,at=2"});
  Bytes data = PatternBytes(300, 11);
  s.send(cmd("S%08X,%08X#", 0x20000000, 300));
  ASSERT_EQ(hostWriteLoop(s, data.data(), 300), 1);
  s.send(cmd("R%08X,%08X#", 0x20000000, 300));
  Bytes back(300);
  EXPECT_EQ(hostReadLoop(s, back.data(), 300), 2) << "first try breaks, second succeeds";
  EXPECT_EQ(back, data);
  s.stop();
  EXPECT_TRUE(s.hasEvent("fault drop-byte: byte 60 of block 2 not sent"));
  EXPECT_TRUE(s.hasEvent("receiver restarted, sending from block 1"));
}

TEST(BoardFaults, BadCrcSentThenCanAndRestart) {
  SerialSim s({"--fault", "bad-crc-tx,at=1"});
  s.send("R00000000,00000100#");
  Bytes back(256);
  // The inverted CRC makes the host cancel, and its second try starts again from block 1.
  EXPECT_EQ(hostReadLoop(s, back.data(), 256), 2);
  s.stop();
  EXPECT_TRUE(s.hasEvent("fault bad-crc-tx: CRC of block 1 inverted"));
  EXPECT_TRUE(s.hasEvent("CAN from receiver at block 1"));
}

TEST(BoardFaults, BadCrcOnReceiveGivesNakAndResend) {
  SerialSim s({"--fault", "bad-crc-rx,at=2"});
  Bytes data = PatternBytes(384, 13);
  s.send(cmd("S%08X,%08X#", 0, 384));
  EXPECT_EQ(hostWriteLoop(s, data.data(), 384), 1) << "a NAK makes the host resend, no failed try";
  s.send(cmd("R%08X,%08X#", 0, 384));
  Bytes back(384);
  EXPECT_EQ(hostReadLoop(s, back.data(), 384), 1);
  EXPECT_EQ(back, data);
  s.stop();
  Bytes tx = s.wire('T');
  ASSERT_GE(tx.size(), 6u);
  // 'C', ACK for block 1, NAK for block 2, ACK for its repeat, ACK for block 3 and ACK for the end
  // byte.
  EXPECT_EQ(hex(Bytes(tx.begin(), tx.begin() + 6)), "430615060606");
}

TEST(BoardFaults, RepeatBlock) {
  SerialSim s({"--fault", "repeat-block,at=1"});
  s.send("R00000000,00000100#");
  Bytes back(256);
  EXPECT_EQ(hostXdown(s, back.data(), 256), -1) << "the product takes a repeated block as wrong: CAN";
  EXPECT_EQ(hostXdown(s, back.data(), 256), 256) << "its retry's 'C' restarts the transfer";
  s.stop();
  EXPECT_TRUE(s.hasEvent("fault repeat-block: block 1 sent again"));
}

TEST(BoardFaults, CanToReceivedBlock) {
  SerialSim s({"--fault", "can-rx,at=2"});
  Bytes data = PatternBytes(300, 17);
  s.send(cmd("S%08X,%08X#", 0x100, 300));
  // Unlike a NAK, a CAN ends the whole try, so the host needs a second one.
  EXPECT_EQ(hostWriteLoop(s, data.data(), 300), 2);
  s.send(cmd("R%08X,%08X#", 0x100, 300));
  Bytes back(300);
  EXPECT_EQ(hostReadLoop(s, back.data(), 300), 1);
  EXPECT_EQ(back, data);
  s.stop();
  EXPECT_TRUE(s.hasEvent("fault can-rx: block 2 answered with CAN"));
}

TEST(BoardFaults, CanInsteadOfBlock) {
  SerialSim s({"--fault", "can-tx"});
  s.send("R00000000,00000080#");
  Bytes back(128);
  // -1 means that the transfer was cancelled. The fault is then used up, and the next call gets
  // the block.
  EXPECT_EQ(hostXdown(s, back.data(), 128), -1);
  EXPECT_EQ(hostXdown(s, back.data(), 128), 128);
  s.stop();
  EXPECT_EQ(s.wire('T')[0], 0x18);
}

TEST(BoardFaults, HangupMidTransferThenBack) {
  SerialSim s({"--fault", "hangup=1,for=1500"});
  s.send("R00000000,00000200#");
  Bytes back(512);
  int64_t t0 = nowMs();
  EXPECT_EQ(hostXdown(s, back.data(), 512), -2) << "block 1 arrives, then nothing";
  s.send("N#");
  EXPECT_TRUE(s.recv(2, 300).empty()) << "still hung";
  // Waits until 1700 ms after the start of the transfer, past the 1500 ms hang-up, however long
  // the steps before took. The max keeps the sleep from going negative when that moment has
  // passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, 1700 - (nowMs() - t0))));
  s.send("N#");
  EXPECT_EQ(s.recv(2), toBytes("OK")) << "back in the command state";
  s.stop();
  EXPECT_TRUE(s.hasEvent("fault hangup: after 1 block(s) sent"));
  // One frame and the final OK: the N# sent during the hang-up was never answered.
  EXPECT_EQ(s.wire('T').size(), 133u + 2);
}

TEST(BoardFaults, HangupUsbRawWriteKeepsOnlyTheBytesBeforeIt) {
  // Raw transfers count the hang-up in units of 128 bytes, so 2 stops after 256 bytes.
  UsbSim s({"--fault", "hangup=2,for=300"});
  Bytes data = PatternBytes(1000, 12);
  Bytes out = toBytes("S00000000,000003E8#");
  out.insert(out.end(), data.begin(), data.end());
  s.send(out);  // one write: the hang-up falls inside a single read
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The word at 0xFC is the last one received before the hang-up, and 0x100 is the first one after
  // it.
  s.send("w000000FC,4#w00000100,4#");
  EXPECT_EQ(s.recv(8), (Bytes{data[252], data[253], data[254], data[255], 0xFF, 0xFF, 0xFF, 0xFF}));
  s.stop();
  EXPECT_TRUE(s.hasEvent("fault hangup: after 256 byte(s) received"));
}

TEST(BoardFaults, HangupUsbRawRead) {
  UsbSim s({"--fault", "hangup=2,for=300"});
  s.send("R00000000,00000400#");
  // Asks for all 1024 bytes and gets 2 * 128 before the hang-up; the rest is not sent later
  // either.
  EXPECT_EQ(s.recv(1024, 500).size(), 256u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.send("N#");
  EXPECT_EQ(s.recv(2), toBytes("OK"));
}

TEST(BoardFaults, GarbageInsteadOfReply) {
  SerialSim s({"--fault", "garbage=5,at=2", "--seed", "42"});
  s.send("N#");
  EXPECT_EQ(s.recv(2), toBytes("OK"));
  s.send("w00000000,4#");
  // Asks for more than the five garbage bytes, so that a normal reply behind them would be
  // noticed.
  Bytes g = s.recv(10, 300);
  EXPECT_EQ(g.size(), 5u);
  s.send("w00000000,4#");
  EXPECT_EQ(s.recv(4), le32(0xFFFFFFFF));
  s.stop();
  Bytes tx = s.wire('T');
  EXPECT_EQ(Bytes(tx.begin() + 2, tx.begin() + 7), g) << "the log has the garbage";
  // Same seed, same garbage.
  SerialSim s2({"--fault", "garbage=5", "--seed", "42"});
  // Another command than the w above, with the same result: the bytes depend on the seed, not on
  // the command.
  s2.send("N#");
  EXPECT_EQ(s2.recv(5, 300), g);
}

TEST(BoardFaults, FaultWithTimesZeroRepeatsForever) {
  SerialSim s({"--fault", "drop-reply-byte=1,at=2,times=0"});
  for (int i = 0; i < 4; ++i) {
    s.send("o00000000,1#");
    // The first reply comes through, then every later one loses its only byte. With times=0 the
    // fault does not run out.
    EXPECT_EQ(s.recv(1, 150).size(), i == 0 ? 1u : 0u) << i;
  }
}

// A running board's log, asked for (SIGUSR1), holds the reply that the host
// has just read and the command that got none, each time.
TEST(Board, LogAskedForWhileServingIsCompleteUpToNow) {
  SerialSim s;
  std::string rx, tx;
  for (uint32_t i = 0; i < 20; ++i) {
    const std::string read = cmd("w%08X,4#", 0x20000000 + 4 * i);
    s.send(read);
    ASSERT_EQ(s.recv(4).size(), 4u) << i;
    rx += read;
    // Each read stays ahead of the written bytes: round i reads at offset 4 * i, while the writes
    // so far ended at offset i - 1. The reply is therefore always fill.
    tx += "FFFFFFFF";
    EXPECT_EQ(hex(s.wire('T')), tx) << i;
    const std::string write = cmd("O%08X,%02X#", 0x20000000 + i, i);
    s.send(write);
    rx += write;
    EXPECT_EQ(s.wire('R'), toBytes(rx)) << i;
  }
}

TEST(Board, SigtermExitsZeroAndClosesLog) {
  SerialSim s;
  s.send("N#");
  s.recv(2);
  EXPECT_EQ(s.stop(), 0);
  auto ev = s.events();
  ASSERT_FALSE(ev.empty());
  // The exit event has to be the last record, which shows that the log was finished properly after
  // the signal.
  EXPECT_EQ(ev.back(), "exit");
}
