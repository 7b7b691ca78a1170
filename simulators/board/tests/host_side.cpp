/*
 * Plays the host's end of a serial line against a simulator process: it starts the board, opens
 * its pty without blocking, and moves bytes with poll. On top of send and recv sit the monitor's
 * word commands and both directions of XMODEM in 128-byte CRC blocks. The transfers return -2 when
 * the line goes quiet, and the retry loops answer that by reopening the pty. start has to come
 * before traffic or log reading, because it creates the board that pty() and log() use. wire,
 * events and hasEvent filter a freshly built log on each call.
 */
#include "host_side.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "crc16.h"
#include "support/temp_files.h"

namespace simtest {

namespace {
// Uses the steady clock, so a change of the wall clock cannot move a deadline.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t x : b) {
    std::snprintf(t, sizeof t, "%02X", x);
    s += t;
  }
  return s;
}

std::string tempDir() {
  // The static list owns each TempDir until the program's statics are destroyed; a local one would
  // end with this call.
  static std::vector<std::unique_ptr<TempDir>> dirs;
  dirs.push_back(std::make_unique<TempDir>());
  return dirs.back()->Path();
}

Sim::~Sim() {
  if (fd_ >= 0) close(fd_);
}

void Sim::start(const std::vector<std::string>& args) {
  board_ = std::make_unique<BoardSim>(args);
  if (!board_->Ready()) throw std::runtime_error("simulator did not get ready: " + board_->StartOutput());
  reopen();
}

void Sim::reopen() {
  // The old descriptor goes first. If the open then fails, fd_ is left at -1 and the destructor
  // has nothing to close.
  if (fd_ >= 0) close(fd_);
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal; O_NONBLOCK leaves the
  // waiting to poll, where it can be bounded.
  fd_ = open(pty().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) throw std::runtime_error("cannot open " + pty());
}

int Sim::stop() { return board_ ? board_->Stop() : -1; }

RunSim::RunSim(const std::string& mode, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--mode", mode, "--baud", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  start(args);
  serial = mode == "serial";
}

void RunSim::writeWord(uint32_t addr, uint32_t v) { send(cmd("W%08X,%08X#", addr, v)); }

uint32_t RunSim::readWord(uint32_t addr, int timeout_ms) {
  send(cmd("w%08X,4#", addr));
  const Bytes b = recv(4, timeout_ms);
  // Bytes come low first: 44 33 22 11 gives 0x11223344. The top byte is cast before the shift so
  // that values from 0x80 do not overflow an int. A short reply gives 0xDEADDEAD, which a word of
  // that value also gives.
  return b.size() < 4 ? 0xDEADDEAD : b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
}

void RunSim::go(uint32_t addr) {
  send(cmd("G%08X#", addr));
  // Only a serial board is asked for the ACK (0x06). Silence gives an empty vector, which differs
  // too and throws.
  if (serial && recv(1) != Bytes{0x06}) throw std::runtime_error("Go was not acknowledged");
}

bool RunSim::waitEvent(const std::string& needle, int ms) {
  // Counts the sleeps only, not the time spent reading the log: 10000 ms means 500 looks.
  for (int waited = 0; waited < ms; waited += 20) {
    if (hasEvent(needle)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Sim::send(const Bytes& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = write(fd_, b.data() + off, b.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else {
      // Nothing was taken, so wait up to 100 ms for room and then try the same bytes again.
      struct pollfd p = {fd_, POLLOUT, 0};
      poll(&p, 1, 100);
    }
  }
}

Bytes Sim::recv(size_t n, int timeout_ms) {
  Bytes out;
  // One deadline covers the whole call, so bytes that trickle in do not extend it.
  int64_t deadline = nowMs() + timeout_ms;
  while (out.size() < n) {
    int left = static_cast<int>(deadline - nowMs());
    if (left <= 0) break;
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    uint8_t buf[4096];
    // Never reads beyond the n asked for; the rest stays in the pty for the next call.
    ssize_t r = read(fd_, buf, std::min(sizeof buf, n - out.size()));
    if (r > 0) out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// SIZE_MAX is never reached, so this collects until the time is up.
Bytes Sim::drain(int ms) { return recv(SIZE_MAX, ms); }

int Sim::getByte(int timeout_ms) {
  Bytes b = recv(1, timeout_ms);
  return b.empty() ? -1 : b[0];
}

std::vector<LogRec> Sim::log() {
  std::vector<LogRec> out;
  for (const BoardSim::Record& r : board_->Records()) {
    if (r.kind == "EV")
      out.push_back({'E', {}, r.payload});
    else
      out.push_back({r.kind[0], toBytes(r.payload), {}});
  }
  return out;
}

Bytes Sim::wire(char dir) {
  Bytes b;
  for (auto& r : log())
    if (r.kind == dir) b.insert(b.end(), r.bytes.begin(), r.bytes.end());
  return b;
}

std::vector<std::string> Sim::events() {
  std::vector<std::string> e;
  for (auto& r : log())
    if (r.kind == 'E') e.push_back(r.text);
  return e;
}

bool Sim::hasEvent(const std::string& needle) {
  for (auto& e : events())
    if (e.find(needle) != std::string::npos) return true;
  return false;
}

// ---- host-side XMODEM (the product's algorithm) ----

namespace {
constexpr uint8_t SOH = 1, EOT = 4, ACK = 6, NAK = 0x15, CAN = 0x18;
// A short wait whose -1 the caller counts as one silent try.
int readByte(Sim& s) { return s.getByte(121); }
bool g_err = false;
// A long wait whose time-out sets g_err and returns a filler byte, so callers must look at g_err
// before using the value.
int getByte(Sim& s) {
  int b = s.getByte(605);
  if (b < 0) {
    g_err = true;
    return 0xFE;
  }
  return b;
}
}  // namespace

// Receives until an EOT that follows at least one block and returns the bytes stored. For size 400
// the four blocks count 512 and the result is 400; bytes past size still enter the CRC but are not
// written to buf.
int hostXdown(Sim& s, uint8_t* buf, uint32_t size, int start_tries) {
  g_err = false;
  uint32_t remaining = size, received = 0;
  uint8_t expected = 1;
  uint8_t* pos = buf;
  int attempts = 0;
  int b = -1;
  for (;;) {
    s.send(Bytes{'C'});
    // With start_tries 3, each 'C' gets four waits of 121 ms, and the fourth unanswered 'C' gives
    // -2.
    for (int i = 0; i < start_tries + 1 && b < 0; ++i) b = readByte(s);
    if (b >= 0) break;
    if (++attempts > 3) return -2;
  }
  for (;;) {
    if (b == SOH) {
      int num = getByte(s);
      if (g_err) return -2;
      int cpl = getByte(s);
      if (g_err) return -2;
      uint16_t crc = 0;
      for (int i = 0; i < 128; ++i) {
        int d = getByte(s);
        if (g_err) return -2;
        crc = boardsim::crc16Update(crc, static_cast<uint8_t>(d));
        if (remaining) {
          *pos++ = static_cast<uint8_t>(d);
          --remaining;
        }
      }
      int hi = getByte(s);
      if (g_err) return -2;
      int lo = getByte(s);
      if (g_err) return -2;
      // expected is a uint8_t and wraps from 255 to 0 as the block number does. A repeated block
      // fails this test as well and cancels the transfer.
      if (((hi << 8) | lo) == crc && num == expected && cpl == 255 - expected) {
        s.send(Bytes{ACK});
        ++expected;
        received += 128;
      } else {
        s.send(Bytes{CAN});
        return -1;
      }
    } else if (b == EOT) {
      s.send(Bytes{ACK});
      uint32_t r = std::min(received, size);
      // An EOT before any data is acknowledged but does not end the call.
      if (r) return static_cast<int>(r);
    } else {
      return -1;
    }
    b = getByte(s);
    if (g_err) return -2;
  }
}

int hostXup(Sim& s, const uint8_t* buf, uint32_t size) {
  g_err = false;
  uint32_t remaining = size;
  // Rounds up: 400 bytes make (400 + 127) / 128 = 4 blocks, the last padded with zeros.
  uint32_t blocks = (size + 127) / 128;
  for (;;) {
    int b = getByte(s);
    if (g_err) return -2;
    // Either start byte leads to CRC blocks; other bytes are skipped, except 'q', which ends the
    // call with nothing sent.
    if (b == 'C' || b == NAK) break;
    if (b == 'q') return 0;
  }
  uint8_t number = 1;
  const uint8_t* pos = buf;
  while (blocks) {
    Bytes f = {SOH, number, static_cast<uint8_t>(255 - number)};
    // Works on copies of the position, which are committed only on ACK, so a NAK builds the same
    // block again.
    uint32_t rem = remaining;
    const uint8_t* p = pos;
    uint16_t crc = 0;
    for (int i = 0; i < 128; ++i) {
      uint8_t d = 0;
      if (rem) {
        d = *p++;
        --rem;
      }
      f.push_back(d);
      crc = boardsim::crc16Update(crc, d);
    }
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    s.send(f);
    int reply = -1;
    // Only silence uses up a try: ten waits of 121 ms without a reply give -2. A 'C' still in the
    // line from the start is passed over.
    for (int tries = 0; tries < 10;) {
      int r = readByte(s);
      if (r < 0) {
        ++tries;
        continue;
      }
      if (r == 'C') continue;
      reply = r;
      break;
    }
    if (reply < 0) return -2;
    if (reply == ACK) {
      remaining = rem;
      pos = p;
      ++number;
      --blocks;
    } else if (reply != NAK) {
      return -1;
    }
  }
  s.send(Bytes{EOT});
  // Takes the answer to EOT off the line without judging it; a time-out here does not fail the
  // transfer.
  getByte(s);
  return 0;
}

int hostReadLoop(Sim& s, uint8_t* buf, uint32_t size) {
  for (int tries = 1; tries <= 3; ++tries) {
    int r = hostXdown(s, buf, size, 3);
    // -2 means a quiet line and gets a fresh descriptor; after -1 the next try uses the open one.
    if (r == -2) s.reopen();
    if (r != -1 && r != -2) return tries;
  }
  return 0;
}

int hostWriteLoop(Sim& s, const uint8_t* buf, uint32_t size) {
  for (int tries = 1; tries <= 3; ++tries) {
    int r = hostXup(s, buf, size);
    if (r == -2) s.reopen();
    if (r != -1 && r != -2) return tries;
  }
  return 0;
}

std::string cmd(const char* fmt, uint32_t a, uint32_t b) {
  char t[64];
  // A format that uses only the first value is fine: printf ignores surplus arguments. Text beyond
  // 63 characters is cut.
  std::snprintf(t, sizeof t, fmt, a, b);
  return t;
}

Bytes readFile(const std::string& path) { return toBytes(ReadFile(path)); }

void writeFile(const std::string& path, const Bytes& b) { WriteFile(path, std::string(b.begin(), b.end())); }

bool setLineRate(int fd, uint32_t rate) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  // BOTHER makes the kernel take the rate from c_ospeed instead of a B code; the next line does
  // the same for the input rate.
  t.c_cflag = (t.c_cflag & ~CBAUD) | BOTHER;
  t.c_cflag = (t.c_cflag & ~(CBAUD << IBSHIFT)) | (BOTHER << IBSHIFT);
  t.c_ispeed = t.c_ospeed = rate;
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace simtest
