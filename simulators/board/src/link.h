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

class Uart;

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
  // Waits ms without reading; a link with a stop descriptor throws StopRequested.
  virtual void idle(int ms);
  // While code runs with the UART: moves bytes between the line and the
  // UART's FIFOs for up to us microseconds, or until the UART asks for a
  // look (a run that ended wakes it too). A link without a line idles.
  virtual void pump(Uart& uart, int64_t us) { (void)uart, idle(static_cast<int>((us + 999) / 1000)); }
  // The run is over: what the UART sent and the line still holds goes out.
  virtual void pumpEnd() {}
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
  // The same in microseconds (at least 1), for rates where a millisecond
  // is many bytes.
  int64_t usUntilOne() const;
  // Until n bytes of credit exist (n no more than the burst).
  int64_t usUntil(size_t n) const;
  void consume(size_t n);
  // No more than `most` bytes of credit from now.
  void limit(double most);

 private:
  void refill();
  double rate_, burst_, tokens_;
  std::chrono::steady_clock::time_point last_;
};

// How the paced line treats idle time and what stands between it and the
// host. FIFO (the default): an idle line earns no credit, so each
// transmission's bytes take their line time from the first (late wake-ups
// while bytes flow are still made up), and what the board sends is handed on
// a UART FIFO's worth at a time, as a UART driver does. Banked: a burst of 16 bytes or 4 ms of line
// time where that is more, so that no turnaround ever costs line time,
// handed on as it comes. A latency models a USB-serial adapter's timer: what
// the board sends reaches the host in full packets at once, and the rest of
// a transmission that many ms after its last byte.
struct LineModel {
  bool fifo_only = true;
  int latency_ms = 0;
};

constexpr size_t kUartFifo = 16;
constexpr size_t kAdapterPacket = 62;  // data bytes per USB packet of an FTDI-style adapter

class FdLink : public ByteLink {
 public:
  // rfd/wfd may be the same descriptor; both are made non-blocking.
  // baud 0 = unpaced; otherwise each byte costs 10 bit times each way.
  // stop_fd carries one byte per signal: SIGUSR1 asks for the log (below),
  // any other stops the link.
  FdLink(int rfd, int wfd, int stop_fd, unsigned baud, WireLog* log, LineModel model = {});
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
  void idle(int ms) override { sleepMs(ms); }
  void pump(Uart& uart, int64_t us) override;
  void pumpEnd() override;

 private:
  // Waits up to ms (us) for fd to become ready for `events` (<0: for
  // ever); throws StopRequested.
  bool waitFd(int fd, short events, int ms);
  bool waitFdUs(int fd, short events, int64_t us);
  void sleepMs(int ms);
  void sleepUs(int64_t us);
  void send(const uint8_t* p, size_t n, bool whole);
  // The same through the adapter: paced onto the line, passed on in packets.
  void sendThroughAdapter(const uint8_t* p, size_t n, bool whole);
  // Waits until the line may carry the next piece of n bytes: its size.
  size_t lineAllows(size_t n);
  void writeAll(const uint8_t* p, size_t n, bool last);
  // One write of up to n bytes, waiting for room while the pty is full:
  // the bytes written (at least one).
  size_t writeSome(const uint8_t* p, size_t n);
  // Reads up to max bytes (paced, logged) into out; 0 when nothing came in time.
  size_t readIn(uint8_t* out, size_t max, int timeout_ms);
  // Refills rbuf_ from rfd_ (empty before); false when nothing came in time.
  bool fill(int timeout_ms);
  int rfd_, wfd_, stop_fd_;
  WireLog* log_;
  TokenBucket rx_, tx_;
  bool fifo_only_;
  int latency_ms_;
  std::vector<uint8_t> held_;  // in the adapter: less than a packet
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rlen_ = 0;
  bool unflushed_ = false;  // received bytes or events logged since the last flush
  bool stopped_ = false, log_requested_ = false;
  // Takes the signal bytes that have arrived; throws StopRequested at a stop.
  void takeSignals();
  void answerLogRequest();

  // The UART's line (pump): its buckets at the code's rate, bytes that
  // crossed it but wait for the pty (or in the adapter).
  struct UartLine {
    uint32_t rate = 0;
    TokenBucket rx{0, 0}, tx{0, 0};
    bool rxIdle = true;
    std::vector<uint8_t> out, adapter;
    std::chrono::steady_clock::time_point adapterSince;
  } uline_;
  // The pump's steps; each returns how long it may wait (us, -1: no bound)
  // and adds what it waits for to the poll's events.
  int64_t pumpRx(Uart& uart, short* events);
  int64_t pumpTx(Uart& uart, short* events);
  // Writes what the line holds for the pty without waiting; false when the pty is full.
  bool flushLineOut();
};

int64_t monotonicMs();

}  // namespace boardsim
