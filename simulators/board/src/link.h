// Byte links: the abstract byte stream that the board and its XMODEM engine
// speak over, and its file-descriptor implementation with line pacing
// (token buckets on a monotonic clock), logging and a stop descriptor.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "wirelog.h"

namespace boardsim {

// Thrown out of a link's wait when a stop arrives on the stop descriptor
// (SIGTERM/SIGINT/SIGHUP in the simulator).
struct StopRequested : std::runtime_error {
  StopRequested() : std::runtime_error("stop requested") {}
};

class ByteLink {
 public:
  virtual ~ByteLink() = default;
  // Next received byte, or -1 when none arrived within timeout_ms (<0: wait forever).
  virtual int getByte(int timeout_ms) = 0;
  // Up to max received bytes, at least one unless none arrived within
  // timeout_ms (then 0). Links that can hand over a whole read at once do.
  virtual size_t getBytes(uint8_t* out, size_t max, int timeout_ms);
  // Sends n bytes (blocking, paced); when it returns, the log holds what
  // was received before and these bytes.
  virtual void put(const uint8_t* p, size_t n) = 0;
  // Sends a piece of a reply that goes on; its log may still be on the way.
  virtual void putPart(const uint8_t* p, size_t n) { put(p, n); }
  void put(uint8_t b) { put(&b, 1); }
  void put(const std::vector<uint8_t>& v) { put(v.data(), v.size()); }
  // Records an event line in the log (no-op without a log).
  virtual void event(const std::string& text) { (void)text; }
};

// Token bucket: `rate` bytes per second, at most `burst` bytes of credit.
class TokenBucket {
 public:
  TokenBucket(double rate, double burst);
  bool unlimited() const { return rate_ <= 0; }
  // Bytes that may move now (0: none yet); refills from the monotonic clock.
  size_t available();
  // Milliseconds (rounded up, at least 1) until one byte of credit exists.
  int msUntilOne() const;
  void consume(size_t n);

 private:
  void refill();
  double rate_, burst_, tokens_;
  std::chrono::steady_clock::time_point last_;
};

class FdLink : public ByteLink {
 public:
  // rfd/wfd may be the same descriptor; both are made non-blocking.
  // baud 0 = unpaced; otherwise each byte costs 10 bit times each way.
  // stop_fd carries one byte per signal: SIGUSR1 asks for the log (below),
  // any other stops the link.
  FdLink(int rfd, int wfd, int stop_fd, unsigned baud, WireLog* log);
  // Called in a wait once the log is asked for and nothing waits on the
  // line any more: whatever the host has been sent and whatever it sent
  // that was taken in is logged by then.
  std::function<void()> on_log_request;
  int getByte(int timeout_ms) override;
  size_t getBytes(uint8_t* out, size_t max, int timeout_ms) override;
  void put(const uint8_t* p, size_t n) override;
  void putPart(const uint8_t* p, size_t n) override;
  using ByteLink::put;
  void event(const std::string& text) override;

 private:
  // Waits up to ms for fd to become ready for `events`; throws StopRequested.
  bool waitFd(int fd, short events, int ms);
  void sleepMs(int ms);
  // Refills rbuf_ from rfd_ (empty before); false when nothing came in time.
  bool fill(int timeout_ms);
  int rfd_, wfd_, stop_fd_;
  WireLog* log_;
  TokenBucket rx_, tx_;
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rlen_ = 0;
  bool unflushed_ = false;  // received bytes or events logged since the last flush
  bool stopped_ = false, log_requested_ = false;
  // Takes the signal bytes that have arrived; throws StopRequested at a stop.
  void takeSignals();
  void answerLogRequest();
};

int64_t monotonicMs();

}  // namespace boardsim
