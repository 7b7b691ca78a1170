/*
 * Models the board's UART between the running code, which reaches its registers through WithUart,
 * and the pump, which moves bytes between the two FIFOs and the host's line. One mutex guards the
 * state both sides share, and the methods ending in Locked expect it to be held. How long a
 * received byte may wait is counted in executed instructions, not in real time, so the simulator's
 * own speed causes no overrun. Changes the pump should notice are signalled through an eventfd.
 * endRun() switches the UART off and restores its reset rate for the next run.
 */
#include "uart.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <asm/termbits.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "hex.h"

namespace boardsim {

namespace {

// parseUartFault() compares with these strings, so they are also the spellings it accepts.
const char* faultName(UartFault::Kind k) {
  switch (k) {
    case UartFault::Kind::RxDrop:
      return "rx-drop";
    case UartFault::Kind::RxCorrupt:
      return "rx-corrupt";
    case UartFault::Kind::TxDrop:
      return "tx-drop";
    case UartFault::Kind::TxCorrupt:
      return "tx-corrupt";
  }
  return "?";
}

}  // namespace

// Takes NAME=N: "rx-drop=100" loses every 100th counted byte. *out is written only on success and
// *why only on failure.
bool parseUartFault(const std::string& text, UartFault* out, std::string* why) {
  const size_t eq = text.find('=');
  // Without a '=' eq is npos: the whole text is the name, and the empty value is refused below.
  const std::string name = text.substr(0, eq);
  UartFault f;
  bool known = false;
  for (UartFault::Kind k : {UartFault::Kind::RxDrop, UartFault::Kind::RxCorrupt, UartFault::Kind::TxDrop,
                            UartFault::Kind::TxCorrupt})
    if (name == faultName(k)) f.kind = k, known = true;
  if (!known) {
    *why = "unknown UART fault '" + name + "' (rx-drop, rx-corrupt, tx-drop or tx-corrupt)";
    return false;
  }
  char* end = nullptr;
  const std::string value = eq == std::string::npos ? "" : text.substr(eq + 1);
  // strtoull tells an overflow through errno and leaves it alone on success, so an old value must
  // be cleared first. Base 0 reads 0x10 as 16 and 010 as 8.
  errno = 0;
  const unsigned long long n = std::strtoull(value.c_str(), &end, 0);
  // Zero must not pass, since faultHits() divides by this number; the upper bound keeps the cast
  // to 32 bits exact.
  if (value.empty() || *end || errno || n == 0 || n > 0xFFFFFFFFull) {
    *why = "UART fault '" + text + "' needs =N, a byte count from 1";
    return false;
  }
  f.every = static_cast<uint32_t>(n);
  *out = f;
  return true;
}

// termios2 gives the rate as a number, however it was set (a B constant
// through tcsetattr, or BOTHER with any rate).
uint32_t lineRate(int fd) {
  struct termios2 t;
  // 0 stands for an unknown rate, and checkLine() then compares nothing with it.
  if (fd < 0 || ::ioctl(fd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

Uart::Uart(UartConfig cfg) : cfg_(std::move(cfg)) {
  // Non-blocking, so clearWake() returns at once when no wake is pending.
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The | 1 keeps the state from being zero, where the generator in garble() would stay for good.
  // Each direction has its own state, so traffic one way does not alter the garbling of the other.
  rxGarble_ = cfg_.seed * 2654435761u | 1;
  txGarble_ = cfg_.seed * 2246822519u | 1;
}

Uart::~Uart() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Uart::say(const std::string& line) {
  // Often called with the mutex held, so the log callback must not call a method of this object
  // that locks: it would deadlock.
  if (log) log("uart: " + line);
}

void Uart::wake() {
  // The eventfd adds wakes up and one read takes them all, so a wake means "look again", not one
  // event.
  const uint64_t one = 1;
  ssize_t r = ::write(wake_fd_, &one, sizeof one);
  (void)r;
}

void Uart::clearWake() {
  uint64_t n;
  ssize_t r = ::read(wake_fd_, &n, sizeof n);
  (void)r;
}

uint32_t Uart::statusLocked() const {
  using namespace uart_reg;
  // Only the overrun and framing flags are stored; the rest is worked out from the FIFOs at each
  // read. Three received bytes give 0x300 in the field from bit 8, and the field from bit 16 tells
  // the free TX places.
  uint32_t s = status_;
  if (!rx_.empty()) s |= kRxRdy;
  if (tx_.size() < kUartFifoBytes) s |= kTxRdy;
  // The pump takes a byte from the FIFO once its line time has passed.
  if (tx_.empty()) s |= kTxIdle;
  s |= static_cast<uint32_t>(rx_.size()) << 8;
  s |= static_cast<uint32_t>(kUartFifoBytes - tx_.size()) << 16;
  return s;
}

uint32_t Uart::readLocked(uint32_t offset, bool code) {
  using namespace uart_reg;
  switch (offset) {
    case kData: {
      if (rx_.empty()) return 0;
      const uint8_t b = rx_.front();
      // A look from the host side leaves the FIFO as it is; only running code takes the byte out.
      if (!code) return b;
      rx_.pop_front();
      if (held_) {
        // The byte that waited on the line comes in at once.
        rx_.push_back(heldByte_);
        held_ = false;
        // A byte is held only while the FIFO is full, so it is full again now and the count
        // towards an overrun starts afresh.
        fullAt_ = executed_;
        wake();
      }
      return b;
    }
    case kStatus:
      return statusLocked();
    case kCtrl:
      return enabled_ ? kEnable : 0;
    case kBaud:
      return rate_;
    case kTime:
      // Cut to 32 bits, the microseconds wrap after about 71 minutes.
      return static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - born_).count());
    case kId:
      return kIdValue;
    default:
      return 0;
  }
}

uint32_t Uart::codeRead(uint32_t address, unsigned size) {
  const uint32_t offset = address - cfg_.base;
  std::lock_guard<std::mutex> lk(m_);
  const uint32_t word = readLocked(offset & ~3u, true);
  // Moves the addressed byte lane down: a one-byte read at STATUS + 1 gives bits 8 to 15. A read
  // in any lane of DATA takes a byte from the FIFO.
  const uint32_t v = word >> (8 * (offset & 3));
  return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

void Uart::disableLocked(const std::string& why) {
  // Counted before the FIFOs are emptied; the byte held on the line is unread too.
  const size_t unread = rx_.size() + (held_ ? 1 : 0), unsent = tx_.size();
  enabled_ = false;
  rx_.clear();
  tx_.clear();
  held_ = false;
  txStarted_ = false;
  std::string line = why;
  if (unread) line += "; " + std::to_string(unread) + " unread byte(s) dropped";
  if (unsent) line += "; " + std::to_string(unsent) + " unsent byte(s) dropped";
  say(line);
}

void Uart::codeWrite(uint32_t address, uint32_t value) {
  using namespace uart_reg;
  const uint32_t offset = (address - cfg_.base) & ~3u;
  std::unique_lock<std::mutex> lk(m_);
  switch (offset) {
    case kData:
      // Off, the UART takes nothing; full, the byte is lost (TXRDY tells).
      if (!enabled_ || tx_.size() >= kUartFifoBytes) return;
      tx_.push_back(static_cast<uint8_t>(value));
      // Only the step from empty to one byte starts the line; bytes added behind it keep the first
      // start time.
      if (tx_.size() == 1) {
        txStarted_ = true;
        txStartedAt_ = std::chrono::steady_clock::now();
        wake();
      }
      return;
    case kStatus:
      // Writing a 1 clears that flag. The other status bits are computed, so writing them does
      // nothing.
      status_ &= ~(value & (kOverrun | kFraming));
      return;
    case kCtrl:
      // Only a change acts: enabling twice neither resets the loss count nor logs again.
      if ((value & kEnable) && !enabled_) {
        enabled_ = true;
        lost_ = 0;
        say("enabled at " + std::to_string(rate_) + " baud");
        wake();
      } else if (!(value & kEnable) && enabled_) {
        disableLocked("disabled by the code");
        wake();
      }
      return;
    case kBaud:
      if (value < kUartMinRate || value > kUartMaxRate) {
        say("rate " + std::to_string(value) + " refused (outside " + std::to_string(kUartMinRate) + ".." +
            std::to_string(kUartMaxRate) + "); it stays " + std::to_string(rate_));
        return;
      }
      if (value != rate_) {
        rate_ = value;
        say("rate " + std::to_string(value));
        wake();
      }
      return;
    case kKick:
      if (value != kKickKey) {
        say("KICK written with 0x" + hex8(value) + ", not the key: ignored");
        return;
      }
      // The callback runs without the lock, so it may call this object's methods and does not hold
      // up the pump.
      lk.unlock();
      if (kicked) kicked();
      return;
    default:
      return;
  }
}

void Uart::elapsed(uint64_t instructions) {
  std::lock_guard<std::mutex> lk(m_);
  executed_ += instructions;
  // Code that waits for room in a full TX FIFO waits for the line, which
  // the simulator moves when it gets to it: that time does not count.
  if (tx_.size() == kUartFifoBytes) fullAt_ += instructions;
  // With a full TX FIFO both counters move together: from executed_ 1000 and fullAt_ 400, 200 more
  // instructions give 1200 and 600, and the wait stays at 600.
  if (!held_ || executed_ - fullAt_ < kOverrunInstructions) return;
  // The RX FIFO keeps its older bytes and only the held one goes. fullAt_ stays, so if the FIFO is
  // still full, the next byte held is lost at the next call.
  held_ = false;
  status_ |= uart_reg::kOverrun;
  ++lost_;
  say("overrun: byte " + hex2(heldByte_) + " lost, the RX FIFO full for " + std::to_string(kOverrunInstructions) +
      " instructions (" + std::to_string(lost_) + " lost in this run)");
  wake();
}

uint8_t Uart::hostReadByte(uint32_t address) {
  const uint32_t offset = address - cfg_.base;
  std::lock_guard<std::mutex> lk(m_);
  return static_cast<uint8_t>(readLocked(offset & ~3u, false) >> (8 * (offset & 3)));
}

void Uart::hostWrite(uint32_t address, uint32_t count) {
  std::lock_guard<std::mutex> lk(m_);
  // Writes that follow on from each other become one message: 4 bytes at an address and 4 right
  // behind it are told as 8. It comes out at a gap, at commandDone() or at endRun().
  if (refused_.count && refused_.first + refused_.count == address) {
    refused_.count += count;
    return;
  }
  flushRefusedLocked();
  refused_ = {address, count};
}

void Uart::flushRefusedLocked() {
  if (!refused_.count) return;
  say("write of " + std::to_string(refused_.count) + " byte(s) at 0x" + hex8(refused_.first) +
      " ignored: only running code drives the UART");
  refused_ = {};
}

void Uart::commandDone() {
  std::lock_guard<std::mutex> lk(m_);
  flushRefusedLocked();
}

bool Uart::enabled() {
  std::lock_guard<std::mutex> lk(m_);
  return enabled_;
}

uint32_t Uart::rate() {
  std::lock_guard<std::mutex> lk(m_);
  return rate_;
}

void Uart::checkLine() {
  // Asked before the lock is taken, so the running code does not wait for a system call.
  const uint32_t host = lineRate(cfg_.line_fd);
  std::lock_guard<std::mutex> lk(m_);
  hostRate_ = host;
  std::string why;
  // A max_rate of 0 sets no limit. The tolerance is a share of the UART's own rate.
  if (cfg_.max_rate && rate_ > cfg_.max_rate)
    why = "the UART at " + std::to_string(rate_) + " baud, above what the board's clock makes (" +
          std::to_string(cfg_.max_rate) + ")";
  else if (host && std::fabs(double(host) - double(rate_)) > kRateTolerance * rate_)
    why = "the host's line at " + std::to_string(host) + " baud, the UART at " + std::to_string(rate_);
  const bool garbling = enabled_ && !why.empty();
  if (garbling == garbling_ && why == garbleWhy_) return;
  // Said when bytes meet it: a rate change leaves the two sides apart a
  // moment, while nothing moves.
  if (!garbling && garbleSaid_ && enabled_) say("the line's rates agree (" + std::to_string(rate_) + " baud): bytes pass");
  // A new reason is worth a new message, while the same one is told once, by garbleLocked().
  if (why != garbleWhy_) garbleSaid_ = false;
  garbling_ = garbling;
  garbleWhy_ = why;
}

uint8_t Uart::garbleLocked(uint32_t& state, uint8_t b) {
  if (!garbleSaid_) {
    garbleSaid_ = true;
    say(garbleWhy_ + ": every byte garbled both ways");
  }
  return garble(state, b);
}

// A different byte, as a receiver sampling at the wrong rate makes.
uint8_t Uart::garble(uint32_t& state, uint8_t b) {
  // These shifts turn a non-zero state into another non-zero one, so the sequence never sticks at
  // zero.
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  // The mask lies between 1 and 255, never 0, so the byte is sure to change.
  return static_cast<uint8_t>(b ^ (1 + state % 255));
}

bool Uart::faultHits(UartFault::Kind kind, uint64_t count) const {
  // Counts start at 1, so with every = 3 the bytes 3, 6 and 9 are hit.
  for (const UartFault& f : cfg_.faults)
    if (f.kind == kind && count % f.every == 0) return true;
  return false;
}

size_t Uart::rxRoom() {
  std::lock_guard<std::mutex> lk(m_);
  if (!enabled_) return 0;
  // One more than the free FIFO places, for the byte that can wait on the line: 0 only when the
  // FIFO is full and a byte is held.
  return kUartFifoBytes - rx_.size() + (held_ ? 0 : 1);
}

void Uart::rxArrive(const uint8_t* p, size_t n) {
  using K = UartFault::Kind;
  std::lock_guard<std::mutex> lk(m_);
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    if (!enabled_) break;
    if (rate_ > kUartResetRate) {
      // Only bytes above the reset rate are counted, and endRun() leaves the count alone, so it
      // carries on into the next run.
      const uint64_t k = ++rxFast_;
      if (faultHits(K::RxDrop, k)) {
        say("fault rx-drop: received byte " + std::to_string(k) + " (" + hex2(b) + ") lost");
        continue;
      }
      if (faultHits(K::RxCorrupt, k)) {
        // Flips a single bit chosen by the count: byte 10 has bit 2 flipped.
        const uint8_t c = static_cast<uint8_t>(b ^ (1u << (k % 8)));
        say("fault rx-corrupt: received byte " + std::to_string(k) + " (" + hex2(b) + ") taken as " + hex2(c));
        b = c;
      }
    }
    if (garbling_) {
      b = garbleLocked(rxGarble_, b);
      status_ |= uart_reg::kFraming;
    }
    if (rx_.size() < kUartFifoBytes) {
      rx_.push_back(b);
      // The time allowed before an overrun runs from the moment the FIFO fills, not from when a
      // further byte is held.
      if (rx_.size() == kUartFifoBytes) fullAt_ = executed_;
    } else if (!held_) {
      held_ = true;
      heldByte_ = b;
    } else {
      // The pump offers no more than rxRoom(): a byte beyond is an overrun.
      status_ |= uart_reg::kOverrun;
      ++lost_;
      say("overrun: byte " + hex2(b) + " lost (" + std::to_string(lost_) + " lost in this run)");
    }
  }
}

size_t Uart::txWaiting() {
  std::lock_guard<std::mutex> lk(m_);
  return enabled_ ? tx_.size() : 0;
}

// Returns how many bytes left the FIFO, while *sent tells how many are in out. A dropped byte
// counts only in the first: 5 taken with one dropped gives *sent 4.
size_t Uart::txTake(uint8_t* out, size_t max, size_t* sent) {
  using K = UartFault::Kind;
  std::lock_guard<std::mutex> lk(m_);
  size_t n = 0, taken = 0;
  for (; taken < max && enabled_ && !tx_.empty(); ++taken) {
    uint8_t b = tx_.front();
    tx_.pop_front();
    if (rate_ > kUartResetRate) {
      const uint64_t k = ++txFast_;
      if (faultHits(K::TxDrop, k)) {
        say("fault tx-drop: sent byte " + std::to_string(k) + " (" + hex2(b) + ") lost");
        continue;
      }
      if (faultHits(K::TxCorrupt, k)) {
        const uint8_t c = static_cast<uint8_t>(b ^ (1u << (k % 8)));
        say("fault tx-corrupt: sent byte " + std::to_string(k) + " (" + hex2(b) + ") goes as " + hex2(c));
        b = c;
      }
    }
    if (garbling_) b = garbleLocked(txGarble_, b);
    out[n++] = b;
  }
  *sent = n;
  return taken;
}

// Tells each start once: the flag is cleared as it is read, and false leaves *at untouched.
bool Uart::txStarted(std::chrono::steady_clock::time_point* at) {
  std::lock_guard<std::mutex> lk(m_);
  if (!txStarted_) return false;
  txStarted_ = false;
  *at = txStartedAt_;
  return true;
}

void Uart::endRun() {
  std::lock_guard<std::mutex> lk(m_);
  flushRefusedLocked();
  // Before the rate is reset, so the log tells of dropped bytes first.
  if (enabled_) disableLocked("off, the run is over");
  if (rate_ != kUartResetRate) say("rate " + std::to_string(kUartResetRate) + " (reset)");
  rate_ = kUartResetRate;
  status_ = 0;
  garbling_ = garbleSaid_ = false;
  garbleWhy_.clear();
  wake();
}

std::vector<armcore::Window> WithUart::Registers() const {
  std::vector<armcore::Window> w = inner_.Registers();
  w.push_back({uart_.base(), kUartWindow});
  return w;
}

uint32_t WithUart::RegisterRead(uint32_t address, unsigned size, armcore::DeviceAccess& core) {
  if (uart_.claims(address)) return uart_.codeRead(address, size);
  return inner_.RegisterRead(address, size, core);
}

void WithUart::RegisterWrite(uint32_t address, unsigned size, uint32_t value, armcore::DeviceAccess& core) {
  if (uart_.claims(address)) return uart_.codeWrite(address, value);
  inner_.RegisterWrite(address, size, value, core);
}

uint64_t WithUart::Tick() const {
  const uint64_t inner = inner_.Tick();
  // An inner tick of 0 means the layer below wants none, so the UART's own is used; otherwise the
  // shorter one serves both.
  return inner && inner < kUartTick ? inner : kUartTick;
}

void WithUart::Elapsed(uint64_t instructions, armcore::DeviceAccess& core) {
  // Since the shorter tick rules, the inner layer may be called sooner than it asked and must go
  // by the count it is given.
  if (inner_.Tick()) inner_.Elapsed(instructions, core);
  uart_.elapsed(instructions);
}

}  // namespace boardsim
