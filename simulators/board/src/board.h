// The simulated boot monitor: command interpreter of the monitor command set
// over a ByteLink, for a serial (kind 0) or USB (kind 1) link.
#pragma once
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bus.h"
#include "faults.h"
#include "link.h"
#include "runner.h"
#include "xmodem.h"

namespace boardsim {

enum class Mode { Serial, Usb };

struct BoardConfig {
  Mode mode = Mode::Serial;
  bool strict = false;                             // exact field widths and upper-case hex only
  std::vector<uint8_t> n_reply = {'O', 'K'};       // reply to "N#" (2 bytes)
  std::vector<uint8_t> t_reply = {'B', 'Y', 'E'};  // reply to "T#" (3 bytes)
  uint32_t seed = 1;                               // garbage bytes
  int raw_gap_ms = 5000;                           // USB "S": silence that ends an incomplete raw block
  XmodemTimings xmodem;
  RunConfig run;  // what Go runs on and how long
};

class Board {
 public:
  Board(ByteLink& link, Bus& mem, Faults& faults, BoardConfig cfg);
  // Serves until the link throws (StopRequested).
  void run();
  // Feeds one received byte to the interpreter (run() calls this).
  void feed(uint8_t b);
  // Power-on start of the code in flash at addr, as Go would start it;
  // back in the monitor when it returns.
  void boot(uint32_t addr);
  // Called after every "T#", before its reply is sent.
  std::function<void()> on_close;

  static bool isCommandLetter(uint8_t b);

 private:
  struct Cmd {
    char letter = 0;
    uint32_t a = 0, b = 0;
    int fields = 0;
  };
  bool parse(const std::string& text, Cmd* out, std::string* why) const;
  void execute(const Cmd& c, const std::string& text);
  void reply(std::vector<uint8_t> bytes, const std::string& what);
  bool garbageInstead(const std::string& what);
  void hangupSilence(const Fault& f);
  void go(uint32_t addr);
  void blockWriteSerial(uint32_t addr, uint32_t count);
  void blockReadSerial(uint32_t addr, uint32_t count);
  void blockWriteUsb(uint32_t addr, uint32_t count);
  void blockReadUsb(uint32_t addr, uint32_t count);
  XmodemHooks hooks(const Fault* hangup);
  void ev(const std::string& s) { link_.event(s); }

  ByteLink& link_;
  Bus& mem_;
  Faults& faults_;
  BoardConfig cfg_;
  std::mt19937 rng_;
  std::string buf_;
  bool overflow_ = false;
  bool dead_ = false;
  uint64_t commands_ = 0;
  int pending_ = -1;
  uint32_t skipped_ = 0;
};

std::string hexBytes(const std::vector<uint8_t>& v);

}  // namespace boardsim
