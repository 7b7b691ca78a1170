// The UART that code on the board drives: its register block, a receive
// and a transmit FIFO between the code and the line, the overrun rule, the
// check of the host's line rate against the code's, and injected faults.
// The core thread reaches it through WithUart (its registers and clock);
// the link's pump (link.cpp) moves the bytes between the FIFOs and the pty.
// Every member is safe to call from either thread.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "armcore.h"

namespace boardsim {

constexpr uint32_t kUartBaseCortexM = 0x40020000;
constexpr uint32_t kUartBaseArm = 0xF0020000;
constexpr uint32_t kUartWindow = 0x1000;
constexpr size_t kUartFifoBytes = 64;
constexpr uint32_t kUartResetRate = 115200;
constexpr uint32_t kUartMinRate = 1200, kUartMaxRate = 3000000;
// A byte waits on the line while the RX FIFO is full, until the code has
// executed this many instructions since it filled: then it is lost.
constexpr uint64_t kOverrunInstructions = 10000;
// The core tells the UART its instruction count in slices this long.
constexpr uint64_t kUartTick = 1000;
// Host and code rates further apart than this garble every byte.
constexpr double kRateTolerance = 0.03;

namespace uart_reg {
constexpr uint32_t kData = 0x00, kStatus = 0x04, kCtrl = 0x08, kBaud = 0x0C, kTime = 0x10, kKick = 0x14, kId = 0x1C;
constexpr uint32_t kRxRdy = 1u << 0, kTxRdy = 1u << 1, kTxIdle = 1u << 2, kOverrun = 1u << 3, kFraming = 1u << 4;
constexpr uint32_t kEnable = 1u << 0;
constexpr uint32_t kIdValue = 0x4B554152;  // "KUAR"
constexpr uint32_t kKickKey = 0x4B49434B;  // "KICK"
}  // namespace uart_reg

struct UartFault {
  enum class Kind { RxDrop, RxCorrupt, TxDrop, TxCorrupt } kind = Kind::RxDrop;
  uint32_t every = 1;  // every Nth byte of its direction while the rate is above 115200
};
// "rx-drop=N", "rx-corrupt=N", "tx-drop=N", "tx-corrupt=N" (N >= 1).
bool parseUartFault(const std::string& text, UartFault* out, std::string* why);

struct UartConfig {
  uint32_t base = kUartBaseCortexM;
  uint32_t max_rate = 0;  // above it the board's clock makes no good bytes; 0: no such bound
  std::vector<UartFault> faults;
  uint32_t seed = 1;  // of the garbled bytes
  int line_fd = -1;   // a descriptor of the pty's slave: the host's termios rate is read from it
};

// The output rate of a tty descriptor in bit/s, 0 when it cannot be read.
uint32_t lineRate(int fd);

class Uart {
 public:
  explicit Uart(UartConfig cfg);
  ~Uart();
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;

  uint32_t base() const { return cfg_.base; }
  bool claims(uint32_t address) const { return address - cfg_.base < kUartWindow; }

  // Log lines ("uart: ..."), from either thread.
  std::function<void(const std::string&)> log;
  // A KICK with the key, on the core's thread (the runner renews its limits).
  std::function<void()> kicked;

  // The running code (the core's thread).
  uint32_t codeRead(uint32_t address, unsigned size);
  void codeWrite(uint32_t address, uint32_t value);
  void elapsed(uint64_t instructions);

  // The monitor's commands: reads show the registers and change nothing;
  // writes are ignored, logged one line per run of bytes at commandDone().
  uint8_t hostReadByte(uint32_t address);
  void hostWrite(uint32_t address, uint32_t count);
  void commandDone();

  // The line's side (the pump).
  int wakeFd() const { return wake_fd_; }
  void wake();
  void clearWake();
  bool enabled();
  uint32_t rate();
  // Reads the host's termios rate and decides whether bytes garble.
  void checkLine();
  // Bytes the line may deliver now: the FIFO's room, and one place on
  // the line while it is full.
  size_t rxRoom();
  void rxArrive(const uint8_t* p, size_t n);
  size_t txWaiting();
  // Takes up to max bytes off the TX FIFO (each took its line time): the
  // count taken; *sent of them go on (a dropped byte does not).
  size_t txTake(uint8_t* out, size_t max, size_t* sent);
  // When the TX FIFO last went from empty to holding a byte, taken once:
  // the line's transmission started then. False when it did not since.
  bool txStarted(std::chrono::steady_clock::time_point* at);

  // A run is over: the UART off, at its reset rate, its FIFOs empty.
  void endRun();

 private:
  uint32_t statusLocked() const;
  uint32_t readLocked(uint32_t offset, bool code);
  void disableLocked(const std::string& why);
  uint8_t garble(uint32_t& state, uint8_t b);
  uint8_t garbleLocked(uint32_t& state, uint8_t b);  // says why, once a spell
  bool faultHits(UartFault::Kind kind, uint64_t count) const;
  void say(const std::string& line);
  void flushRefusedLocked();

  UartConfig cfg_;
  int wake_fd_ = -1;
  const std::chrono::steady_clock::time_point born_ = std::chrono::steady_clock::now();

  std::mutex m_;
  bool enabled_ = false;
  uint32_t rate_ = kUartResetRate;
  uint32_t status_ = 0;  // the sticky bits
  std::deque<uint8_t> rx_, tx_;
  bool held_ = false;  // a byte waiting on the line while the RX FIFO is full
  uint8_t heldByte_ = 0;
  uint64_t executed_ = 0, fullAt_ = 0;
  uint64_t lost_ = 0;  // bytes lost to overrun in this run
  bool txStarted_ = false;
  std::chrono::steady_clock::time_point txStartedAt_;
  uint32_t hostRate_ = 0;
  bool garbling_ = false, garbleSaid_ = false;
  std::string garbleWhy_;
  uint32_t rxGarble_ = 0, txGarble_ = 0;  // pseudo-random state per direction
  uint64_t rxFast_ = 0, txFast_ = 0;      // bytes moved above the reset rate
  struct Refused {
    uint32_t first = 0, count = 0;
  } refused_;
};

// The UART in front of a memory as the core sees it: its register window
// beside the inner memory's windows, and a clock of kUartTick (or the
// inner memory's, where that is finer).
class WithUart : public armcore::Memory {
 public:
  WithUart(armcore::Memory& inner, Uart& uart) : inner_(inner), uart_(uart) {}
  bool Load(uint32_t base, uint8_t* out) override { return inner_.Load(base, out); }
  void Store(uint32_t address, const uint8_t* in, uint32_t count) override { inner_.Store(address, in, count); }
  std::vector<armcore::Window> Registers() const override;
  std::vector<armcore::Window> ReadOnly() const override { return inner_.ReadOnly(); }
  uint32_t RegisterRead(uint32_t address, unsigned size, armcore::DeviceAccess& core) override;
  void RegisterWrite(uint32_t address, unsigned size, uint32_t value, armcore::DeviceAccess& core) override;
  void StoreRefused(uint32_t address, unsigned size, uint32_t pc) override { inner_.StoreRefused(address, size, pc); }
  uint64_t Tick() const override;
  void Elapsed(uint64_t instructions, armcore::DeviceAccess& core) override;
  uint64_t Quiet() const override { return inner_.Quiet(); }

 private:
  armcore::Memory& inner_;
  Uart& uart_;
};

}  // namespace boardsim
