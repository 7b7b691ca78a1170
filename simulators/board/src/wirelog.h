// Exact log of the wire: "RX <hex>" / "TX <hex>" records, one per maximal run
// of bytes in one direction (a run also ends where an event line is written),
// and "EV <text>" lines. A run still open is written without its newline,
// which the next record or event (or close) supplies.
//
// The caller only queues what it logs, events included; a writer thread
// encodes it and writes it out, a few milliseconds later at most, so that
// the link moves large blocks at the pty's pace. flush() returns once
// everything queued is in the file.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  void flush();
  void close();

 private:
  void enqueue(char tag, const void* p, size_t n);
  void writer();
  void write(const std::vector<uint8_t>& batch);
  void endRecord();

  FILE* f_ = nullptr;
  Dir open_ = kNone;  // the writer's (or, with no writer running, the caller's)

  std::mutex m_;
  std::condition_variable wake_, written_cv_;
  // Segments: a tag ('R', 'T', 'E'), a 32-bit length, the payload.
  std::vector<uint8_t> queue_, spare_;
  uint64_t queued_ = 0, written_ = 0;  // segments so far
  bool flush_wanted_ = false, stop_ = false;
  // Started at the first record, not at open(): the simulator may fork
  // after opening its log, and a thread does not survive that.
  std::thread thread_;
};

}  // namespace boardsim
