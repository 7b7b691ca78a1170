#include "link.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "uart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace boardsim {

int64_t monotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TokenBucket::TokenBucket(double rate, double burst)
    : rate_(rate), burst_(burst), tokens_(burst), last_(std::chrono::steady_clock::now()) {}

void TokenBucket::refill() {
  auto now = std::chrono::steady_clock::now();
  double dt = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(burst_, tokens_ + dt * rate_);
}

size_t TokenBucket::available() {
  if (unlimited()) return SIZE_MAX;
  refill();
  return tokens_ >= 1.0 ? static_cast<size_t>(tokens_) : 0;
}

int TokenBucket::msUntilOne() const {
  if (unlimited() || tokens_ >= 1.0) return 0;
  double ms = (1.0 - tokens_) / rate_ * 1000.0;
  return std::max(1, static_cast<int>(std::ceil(ms)));
}

int64_t TokenBucket::usUntilOne() const { return usUntil(1); }

int64_t TokenBucket::usUntil(size_t n) const {
  if (unlimited() || tokens_ >= static_cast<double>(n)) return 0;
  double us = (static_cast<double>(n) - tokens_) / rate_ * 1e6;
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(us)));
}

void TokenBucket::limit(double most) {
  if (unlimited()) return;
  refill();
  tokens_ = std::min(tokens_, most);
}

void TokenBucket::consume(size_t n) {
  if (!unlimited()) tokens_ -= static_cast<double>(n);
}

namespace {
// The burst: a UART FIFO's 16 bytes, or 4 ms of line time where that is
// more, so that waking a little late (the scheduler's usual lag) never
// costs line time: at 921600 baud 4 ms are 368 bytes.
double burstFor(unsigned baud) { return std::max(static_cast<double>(kUartFifo), baud / 10.0 * 0.004); }
}  // namespace

// After an idle spell up to a burst of bytes go at once, then the line rate
// (baud / 10 bytes per second) rules. A FIFO line credits an idle spell with
// nothing; the burst still makes up for late wake-ups while bytes flow, as a
// real line goes on running.
FdLink::FdLink(int rfd, int wfd, int stop_fd, unsigned baud, WireLog* log, LineModel model)
    : rfd_(rfd),
      wfd_(wfd),
      stop_fd_(stop_fd),
      log_(log),
      rx_(baud / 10.0, burstFor(baud)),
      tx_(baud / 10.0, burstFor(baud)),
      fifo_only_(model.fifo_only),
      latency_ms_(model.latency_ms),
      rbuf_(1 << 16) {
  for (int fd : {rfd, wfd}) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
}

void FdLink::takeSignals() {
  if (stopped_) throw StopRequested();
  char sig[16];
  const ssize_t n = ::read(stop_fd_, sig, sizeof sig);
  for (ssize_t i = 0; i < n; ++i) {
    if (sig[i] == SIGUSR1) {
      log_requested_ = true;
    } else {
      stopped_ = true;
    }
  }
  if (stopped_) throw StopRequested();
}

void FdLink::answerLogRequest() {
  if (!log_requested_) return;
  int waiting = 0;
  if (::ioctl(rfd_, FIONREAD, &waiting) == 0 && waiting > 0) return;
  log_requested_ = false;
  if (log_) log_->flush();
  unflushed_ = false;
  if (on_log_request) on_log_request();
}

bool FdLink::waitFd(int fd, short events, int ms) { return waitFdUs(fd, events, ms < 0 ? -1 : int64_t(ms) * 1000); }

bool FdLink::waitFdUs(int fd, short events, int64_t us) {
  if (stopped_) throw StopRequested();
  using namespace std::chrono;
  struct pollfd p[2];
  int n = 0;
  if (fd >= 0) p[n++] = {fd, events, 0};
  if (stop_fd_ >= 0) p[n++] = {stop_fd_, POLLIN, 0};
  const auto deadline = steady_clock::now() + microseconds(us < 0 ? 0 : us);
  for (;;) {
    answerLogRequest();
    struct timespec ts {};
    if (us >= 0) {
      int64_t left = std::max<int64_t>(0, duration_cast<nanoseconds>(deadline - steady_clock::now()).count());
      ts.tv_sec = static_cast<time_t>(left / 1000000000);
      ts.tv_nsec = static_cast<long>(left % 1000000000);
    }
    int r = ::ppoll(p, static_cast<nfds_t>(n), us < 0 ? nullptr : &ts, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (stop_fd_ >= 0 && p[n - 1].revents) {
      takeSignals();
      continue;
    }
    if (r == 0) return false;
    if (fd >= 0 && p[0].revents) return true;
  }
}

void FdLink::sleepMs(int ms) { waitFd(-1, 0, ms); }
void FdLink::sleepUs(int64_t us) { waitFdUs(-1, 0, us); }

void ByteLink::idle(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

size_t ByteLink::getBytes(uint8_t* out, size_t max, int timeout_ms) {
  if (max == 0) return 0;
  int b = getByte(timeout_ms);
  if (b < 0) return 0;
  out[0] = static_cast<uint8_t>(b);
  return 1;
}

size_t FdLink::readIn(uint8_t* out, size_t max, int timeout_ms) {
  int64_t deadline = timeout_ms < 0 ? -1 : monotonicMs() + timeout_ms;
  // Unpaced, a stream that keeps coming is read without a poll per read;
  // the poll (and the stop check in it) comes once the pty runs dry.
  bool readFirst = rx_.unlimited();
  for (;;) {
    if (!readFirst) {
      int left = timeout_ms < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - monotonicMs()));
      const bool idle = fifo_only_ && !waitFd(rfd_, POLLIN, 0);
      if (!waitFd(rfd_, POLLIN, left)) return 0;
      if (idle) rx_.limit(0);
    }
    readFirst = false;
    // Receive pacing: take only the bytes the line could have delivered.
    size_t allow = rx_.available();
    while (allow == 0) {
      sleepUs(rx_.usUntilOne());
      allow = rx_.available();
    }
    ssize_t r = ::read(rfd_, out, std::min(allow, max));
    if (r > 0) {
      rx_.consume(static_cast<size_t>(r));
      if (log_) {
        log_->bytes(WireLog::kRx, out, static_cast<size_t>(r));
        unflushed_ = true;
      }
      return static_cast<size_t>(r);
    }
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // EOF or EIO (no slave open, should not happen while we keep ours): idle a bit.
    if (timeout_ms >= 0 && monotonicMs() >= deadline) return 0;
    sleepMs(10);
  }
}

bool FdLink::fill(int timeout_ms) {
  rpos_ = 0;
  rlen_ = readIn(rbuf_.data(), rbuf_.size(), timeout_ms);
  return rlen_ != 0;
}

int FdLink::getByte(int timeout_ms) {
  if (rpos_ == rlen_ && !fill(timeout_ms)) return -1;
  return rbuf_[rpos_++];
}

size_t FdLink::getBytes(uint8_t* out, size_t max, int timeout_ms) {
  if (max == 0) return 0;
  // A large read with nothing buffered goes straight to the caller: a raw
  // block's intake then costs one copy, the kernel's.
  if (rpos_ == rlen_ && max >= rbuf_.size() / 4) return readIn(out, max, timeout_ms);
  if (rpos_ == rlen_ && !fill(timeout_ms)) return 0;
  size_t n = std::min(max, rlen_ - rpos_);
  std::memcpy(out, rbuf_.data() + rpos_, n);
  rpos_ += n;
  return n;
}

void FdLink::put(const uint8_t* p, size_t n) {
  send(p, n, true);
  if (log_) log_->flush();
}

void FdLink::putPart(const uint8_t* p, size_t n) { send(p, n, false); }

void FdLink::send(const uint8_t* p, size_t n, bool whole) {
  // What was received (and its events) is on disk before a reply can
  // reach the host.
  if (unflushed_) {
    log_->flush();
    unflushed_ = false;
  }
  if (fifo_only_) tx_.limit(0);
  // The host answers what the board sent: its line is idle until then,
  // however late the board comes back to read.
  struct IdleAfter {
    FdLink& link;
    ~IdleAfter() {
      if (link.fifo_only_) link.rx_.limit(0);
    }
  } idleAfter{*this};
  if (latency_ms_ > 0) return sendThroughAdapter(p, n, whole);
  const uint8_t* logged = p;  // the bytes before it are in the log
  while (n > 0) {
    const size_t k = lineAllows(n);
    // The write that completes a reply: the log has it before the host
    // can, so that a host holding its reply finds it in the log.
    if (log_ && whole && k == n && logged < p + n) {
      log_->bytes(WireLog::kTx, logged, static_cast<size_t>(p + n - logged));
      log_->flush();
      logged = p + n;
    }
    const size_t w = writeSome(p, k);
    tx_.consume(w);
    if (log_ && logged < p + w) {
      log_->bytes(WireLog::kTx, logged, static_cast<size_t>(p + w - logged));
      logged = p + w;
    }
    p += w;
    n -= w;
  }
}

size_t FdLink::writeSome(const uint8_t* p, size_t n) {
  bool woken = false;
  for (;;) {
    ssize_t w = ::write(wfd_, p, n);
    if (w > 0) return static_cast<size_t>(w);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      // The pty is full until the host reads: wait for room (or a stop),
      // and do not spin should it report room that a write cannot use.
      if (woken) sleepMs(1);
      woken = waitFd(wfd_, POLLOUT, -1);
      continue;
    }
    throw std::runtime_error(std::string("write: ") + std::strerror(errno));
  }
}

size_t FdLink::lineAllows(size_t n) {
  // A real line's receiving UART hands on its FIFO's worth at a time (or
  // the end of a transmission).
  const size_t want = fifo_only_ ? std::min(kUartFifo, n) : 1;
  size_t allow = tx_.available();
  while (allow < want) {
    sleepUs(tx_.usUntil(want));
    allow = tx_.available();
  }
  return std::min(allow, n);
}

void FdLink::sendThroughAdapter(const uint8_t* p, size_t n, bool whole) {
  while (n > 0) {
    // What has crossed the line waits in the adapter for a full packet.
    const size_t k = lineAllows(n);
    tx_.consume(k);
    held_.insert(held_.end(), p, p + k);
    p += k;
    n -= k;
    const size_t packets = held_.size() / kAdapterPacket * kAdapterPacket;
    if (packets != 0) {
      writeAll(held_.data(), packets, false);
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(packets));
    }
  }
  if (!whole || held_.empty()) return;
  sleepMs(latency_ms_);
  writeAll(held_.data(), held_.size(), true);
  held_.clear();
}

// Logged before it goes, as the pty takes all of it (or the link fails);
// `last`: the log is on disk before the host can have these bytes.
void FdLink::writeAll(const uint8_t* p, size_t n, bool last) {
  if (log_) {
    log_->bytes(WireLog::kTx, p, n);
    if (last) log_->flush();
  }
  while (n > 0) {
    const size_t w = writeSome(p, n);
    p += w;
    n -= w;
  }
}

void FdLink::event(const std::string& text) {
  if (!log_) return;
  log_->event(text);
  unflushed_ = true;
}

}  // namespace boardsim

namespace boardsim {

namespace {
int64_t usUntil(std::chrono::steady_clock::time_point t) {
  using namespace std::chrono;
  return std::max<int64_t>(0, duration_cast<microseconds>(t - steady_clock::now()).count());
}
// The sooner of two waits (-1: none).
int64_t sooner(int64_t a, int64_t b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }
// A full pty is looked at again this soon: the host reads when it will.
constexpr int64_t kFullPtyUs = 200;
}  // namespace

// The code's line: paced at the UART's rate with the line model of the
// monitor's, woken by the pty, by the UART (a byte to send, room again, a
// change) and by the stop descriptor, waiting in microseconds between.
void FdLink::pump(Uart& uart, int64_t us) {
  using namespace std::chrono;
  static thread_local bool slackSet = false;
  if (!slackSet) {
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);  // wake-ups within a microsecond, not the default 50
    slackSet = true;
  }
  const auto deadline = steady_clock::now() + microseconds(us);
  for (;;) {
    if (stopped_) throw StopRequested();
    answerLogRequest();
    uart.checkLine();
    short inEvents = 0, outEvents = 0;
    int64_t wait = -1;
    if (uart.enabled()) {
      const uint32_t rate = uart.rate();
      if (rate != uline_.rate) {
        uline_.rate = rate;
        uline_.rx = TokenBucket(rate / 10.0, burstFor(rate));
        uline_.tx = TokenBucket(rate / 10.0, burstFor(rate));
        if (fifo_only_) uline_.rx.limit(0), uline_.tx.limit(0);
      }
      wait = pumpRx(uart, &inEvents);
    }
    wait = sooner(wait, pumpTx(uart, &outEvents));
    const int64_t left = usUntil(deadline);
    if (left <= 0) return;
    if (wait == 0) continue;
    wait = sooner(wait, left);
    struct pollfd p[4];
    nfds_t n = 0;
    p[n++] = {stop_fd_, POLLIN, 0};
    p[n++] = {uart.wakeFd(), POLLIN, 0};
    const nfds_t in = n;
    if (inEvents) p[n++] = {rfd_, inEvents, 0};
    if (outEvents) p[n++] = {wfd_, outEvents, 0};
    struct timespec ts {
      static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000
    };
    const int r = ::ppoll(p, n, &ts, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    if (p[0].revents) takeSignals();
    if (inEvents && p[in].revents && uline_.rxIdle) {
      // An idle line earns no credit: the first byte takes its time from now.
      uline_.rxIdle = false;
      if (fifo_only_) uline_.rx.limit(0);
    }
    if (p[1].revents) {
      uart.clearWake();
      return;
    }
  }
}

int64_t FdLink::pumpRx(Uart& uart, short* events) {
  UartLine& l = uline_;
  const size_t room = uart.rxRoom();
  if (room == 0) return -1;  // a byte waits on the line until the code reads (the UART wakes us)
  const bool readAhead = rpos_ < rlen_;  // what the monitor had read of the line goes first
  if (l.rxIdle && !readAhead) {
    *events |= POLLIN;
    return -1;
  }
  const size_t credit = l.rx.available();
  if (credit == 0) return l.rx.usUntilOne();
  uint8_t buf[kUartFifoBytes + 1];
  size_t got = std::min({credit, room, sizeof buf});
  if (readAhead) {
    got = std::min(got, rlen_ - rpos_);
    std::memcpy(buf, rbuf_.data() + rpos_, got);
    rpos_ += got;
  } else {
    const ssize_t r = ::read(rfd_, buf, got);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      l.rxIdle = true;
      *events |= POLLIN;
      return -1;
    }
    if (r <= 0) return 10000;  // EOF or EIO (no slave open, should not happen while we keep ours)
    got = static_cast<size_t>(r);
    if (log_) {
      log_->bytes(WireLog::kRx, buf, got);
      unflushed_ = true;
    }
  }
  l.rx.consume(got);
  uart.rxArrive(buf, got);
  return 0;
}

int64_t FdLink::pumpTx(Uart& uart, short* events) {
  (void)events;
  using namespace std::chrono;
  UartLine& l = uline_;
  if (!flushLineOut()) return kFullPtyUs;
  int64_t wait = -1;
  if (!l.adapter.empty()) {
    // The adapter's timer: the rest of a transmission goes latency ms after its last byte.
    const auto due = l.adapterSince + milliseconds(latency_ms_);
    if (steady_clock::now() >= due) {
      l.out.insert(l.out.end(), l.adapter.begin(), l.adapter.end());
      l.adapter.clear();
      if (!flushLineOut()) return kFullPtyUs;
    } else {
      wait = usUntil(due);
    }
  }
  steady_clock::time_point started;
  if (uart.txStarted(&started) && fifo_only_)
    l.tx.limit(duration<double>(steady_clock::now() - started).count() * l.rate / 10.0);
  const size_t waiting = uart.txWaiting();
  if (waiting == 0) return wait;
  // The host's UART hands on its FIFO's worth at a time.
  const size_t want = fifo_only_ ? std::min(kUartFifo, waiting) : 1;
  const size_t credit = l.tx.available();
  if (credit < want) return sooner(wait, l.tx.usUntil(want));
  uint8_t buf[kUartFifoBytes];
  size_t sent = 0;
  l.tx.consume(uart.txTake(buf, std::min({credit, waiting, sizeof buf}), &sent));
  if (latency_ms_ > 0) {
    l.adapter.insert(l.adapter.end(), buf, buf + sent);
    l.adapterSince = steady_clock::now();
    const size_t packets = l.adapter.size() / kAdapterPacket * kAdapterPacket;
    l.out.insert(l.out.end(), l.adapter.begin(), l.adapter.begin() + static_cast<std::ptrdiff_t>(packets));
    l.adapter.erase(l.adapter.begin(), l.adapter.begin() + static_cast<std::ptrdiff_t>(packets));
  } else {
    l.out.insert(l.out.end(), buf, buf + sent);
  }
  flushLineOut();
  return 0;
}

bool FdLink::flushLineOut() {
  std::vector<uint8_t>& out = uline_.out;
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t w = ::write(wfd_, out.data() + done, out.size() - done);
    if (w > 0) {
      if (log_) log_->bytes(WireLog::kTx, out.data() + done, static_cast<size_t>(w));
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) break;
    throw std::runtime_error(std::string("write: ") + std::strerror(errno));
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(done));
  return out.empty();
}

void FdLink::pumpEnd() {
  UartLine& l = uline_;
  l.out.insert(l.out.end(), l.adapter.begin(), l.adapter.end());
  writeAll(l.out.data(), l.out.size(), true);
  l = UartLine{};
}

}  // namespace boardsim
