// Test harness: runs korvo-board-sim on a pty, talks to it through the slave,
// parses its log, and plays the host side of XMODEM as the product does
// (with its time-outs) so that faults can be checked end to end.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

Bytes toBytes(const std::string& s);
std::string hex(const Bytes& b);
// Fresh directory under /tmp, removed when the test process exits
// (kept when BOARDSIM_KEEP_TEMP is set, for looking at logs).
std::string tempDir();

struct LogRec {
  char kind;  // 'R' (RX), 'T' (TX), 'E' (EV)
  Bytes bytes;
  std::string text;
};

class Sim {
 public:
  Sim() = default;
  ~Sim();
  // Starts the simulator with these arguments (a --log in the temp dir is added).
  void start(const std::vector<std::string>& args);
  int stop();  // SIGTERM, wait; returns exit status (or -1)

  void send(const Bytes& b);
  void send(const std::string& s) { send(toBytes(s)); }
  // Reads up to n bytes, waiting at most timeout_ms in all.
  Bytes recv(size_t n, int timeout_ms = 2000);
  // Collects whatever arrives within ms.
  Bytes drain(int ms);
  // One byte within timeout_ms, or -1.
  int getByte(int timeout_ms);
  void reopen();  // close and reopen the slave, as Wine's CreateFile does

  std::vector<LogRec> log() const;
  Bytes wire(char dir) const;  // all RX or TX bytes of the log, in order
  std::vector<std::string> events() const;
  bool hasEvent(const std::string& needle) const;

  const std::string& pty() const { return pty_; }
  const std::string& dir() const { return dir_; }
  const std::string& logPath() const { return log_; }
  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pty_, dir_, log_;
};

// Host-side XMODEM as in the product. ReadByte waits ~121 ms,
// GetByte ~605 ms. Results: >0 / 0 success, -1 failed, -2 line broken.
int hostXdown(Sim& s, uint8_t* buf, uint32_t size, int start_tries = 3);
int hostXup(Sim& s, const uint8_t* buf, uint32_t size);
// The product's recovery loop around them: up to 3 tries, reopening on -2.
// Returns the number of tries used (1..3) on success, 0 on failure.
int hostReadLoop(Sim& s, uint8_t* buf, uint32_t size);
int hostWriteLoop(Sim& s, const uint8_t* buf, uint32_t size);

std::string cmd(const char* fmt, uint32_t a, uint32_t b = 0);
Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& b);
Bytes pattern(size_t n, uint32_t seed);

}  // namespace simtest
