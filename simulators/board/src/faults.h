// Fault injection: parsing of --fault specs and their trigger counters.
//
//   SPEC := NAME [ '=' VALUE ] { ',' KEY '=' NUMBER }     KEY: at | times | for
//
// Each fault counts the occurrences of its own event since start-up and fires
// on occurrence `at` (default 1) and the `times`-1 occurrences after it
// (times default 1; times=0: every occurrence from `at` on).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

enum class FaultKind {
  Silent,         // event: well-formed command        effect: ignored (no action, no reply)
  SilentAfter,    // VALUE N: every byte after the Nth command is ignored for good
  DropByte,       // event: block transmission          VALUE K: byte K (1..133) not sent
  DropReplyByte,  // event: raw reply                   VALUE K: byte K of the reply not sent
  BadCrcTx,       // event: block transmission          CRC sent inverted
  BadCrcRx,       // event: complete block received     checked against a wrong CRC -> NAK
  RepeatBlock,    // event: block acknowledged          the block is sent once more
  CanRx,          // event: complete block received     answered with CAN
  CanTx,          // event: block transmission          CAN sent instead of the block
  Hangup,         // event: transfer (S or R)           VALUE B blocks, then silent `for` ms
  Garbage,        // event: reply                       VALUE N random bytes instead
};

struct Fault {
  FaultKind kind;
  std::string spec;  // as given, for the log
  uint32_t value = 0;
  uint32_t at = 1;
  uint32_t times = 1;
  uint32_t for_ms = 2000;  // hangup only; 0 = until exit
  uint64_t seen = 0;
};

const char* faultName(FaultKind k);

class Faults {
 public:
  // Parses one spec; false with *err on a bad spec.
  bool add(const std::string& spec, std::string* err);
  // Counts one occurrence of the event of `k` for every fault of that kind and
  // returns the first that fires on it, or nullptr.
  const Fault* hit(FaultKind k);
  const Fault* find(FaultKind k) const;
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Fault> list_;
};

}  // namespace boardsim
