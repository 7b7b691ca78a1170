// The host's side of the simulator's tests: the board (started by the test
// kit's launcher) with the host's end of its pty, and the host side of
// XMODEM played as the product plays it (with its time-outs), so that faults
// can be checked end to end without the product.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/board_sim.h"
#include "support/data_pattern.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

Bytes toBytes(const std::string& s);
std::string hex(const Bytes& b);
// A fresh directory under /tmp that lasts until the test program ends.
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
  // Starts the simulator with these arguments; throws when it does not come up.
  void start(const std::vector<std::string>& args);
  int stop();  // see BoardSim::Stop

  void send(const Bytes& b);
  void send(const std::string& s) { send(toBytes(s)); }
  // Reads up to n bytes, waiting at most timeout_ms in all.
  Bytes recv(size_t n, int timeout_ms = 2000);
  // Collects whatever arrives within ms.
  Bytes drain(int ms);
  // One byte within timeout_ms, or -1.
  int getByte(int timeout_ms);
  void reopen();  // close and reopen the slave, as Wine's CreateFile does

  // The log, complete up to now (see BoardSim::Records).
  std::vector<LogRec> log();
  Bytes wire(char dir);  // all RX or TX bytes of the log, in order
  std::vector<std::string> events();
  bool hasEvent(const std::string& needle);

  const std::string& pty() const { return board_->Pty(); }
  int fd() const { return fd_; }

 private:
  std::unique_ptr<BoardSim> board_;
  int fd_ = -1;
};

// An unpaced board for runs of code, driven with the monitor's word
// commands.
struct RunSim : Sim {
  RunSim(const std::string& mode, std::vector<std::string> extra);
  void writeWord(uint32_t addr, uint32_t v);
  uint32_t readWord(uint32_t addr, int timeout_ms = 5000);
  // Go, and its acknowledgement on a serial board.
  void go(uint32_t addr);
  // Waits (bounded) for an event that the board logs once a run is over.
  bool waitEvent(const std::string& needle, int ms = 10000);
  bool serial = true;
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
// Sets a tty's line to any rate in bit/s (termios2, BOTHER), as a host
// asking for a rate without a B constant does; false when refused.
bool setLineRate(int fd, uint32_t rate);
Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& b);

}  // namespace simtest
