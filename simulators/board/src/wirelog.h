// Exact log of the wire: "RX <hex>" / "TX <hex>" records, one per maximal run
// of bytes in one direction (a run also ends where an event line is written),
// and "EV <text>" lines. Every write is flushed at once; a run still open is
// written without its newline, which the next record or event (or close)
// supplies, so a reader always sees every byte that crossed the wire.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace boardsim {

class WireLog {
 public:
  enum Dir { kNone, kRx, kTx };
  WireLog() = default;
  ~WireLog() { close(); }
  WireLog(const WireLog&) = delete;
  WireLog& operator=(const WireLog&) = delete;

  bool open(const std::string& path, std::string* err);
  bool isOpen() const { return f_ != nullptr; }
  void bytes(Dir dir, const uint8_t* p, size_t n);
  void event(const std::string& text);
  void close();

 private:
  void endRecord();
  FILE* f_ = nullptr;
  Dir open_ = kNone;
};

}  // namespace boardsim
