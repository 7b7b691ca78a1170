#include "wirelog.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <pthread.h>
#include <signal.h>

namespace boardsim {

namespace {
// The writer waits this long for a run to grow before writing it out...
constexpr auto kLinger = std::chrono::milliseconds(2);
// ...unless this much is queued already.
constexpr size_t kBatch = 1 << 16;
// The caller waits above this much, should the disk not keep up.
constexpr size_t kQueueLimit = 1 << 22;
// What one record may add beyond the limit: a read or a write of the link.
constexpr size_t kSlack = 1 << 20;
}  // namespace

bool WireLog::open(const std::string& path, std::string* err) {
  close();
  f_ = std::fopen(path.c_str(), "w");
  if (!f_) {
    if (err) *err = "cannot create log " + path + ": " + std::strerror(errno);
    return false;
  }
  std::setvbuf(f_, nullptr, _IOFBF, 1 << 18);
  return true;
}

void WireLog::enqueue(char tag, const void* p, size_t n) {
  std::unique_lock<std::mutex> lk(m_);
  if (!thread_.joinable()) {
    // Made once: growing them while the writer runs would map and unmap
    // memory under the link's feet.
    queue_.reserve(kQueueLimit + kSlack);
    spare_.reserve(kQueueLimit + kSlack);
    thread_ = std::thread(&WireLog::writer, this);
  }
  written_cv_.wait(lk, [&] { return queue_.size() < kQueueLimit; });
  const size_t before = queue_.size();
  const uint32_t len = static_cast<uint32_t>(n);
  queue_.push_back(static_cast<uint8_t>(tag));
  queue_.insert(queue_.end(), reinterpret_cast<const uint8_t*>(&len), reinterpret_cast<const uint8_t*>(&len) + 4);
  queue_.insert(queue_.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  ++queued_;
  // Wake the writer when work appears and when a batch is full, not per record.
  if (before == 0 || (before < kBatch && queue_.size() >= kBatch)) wake_.notify_one();
}

void WireLog::bytes(Dir dir, const uint8_t* p, size_t n) {
  if (!f_ || n == 0) return;
  enqueue(dir == kRx ? 'R' : 'T', p, n);
}

void WireLog::event(const std::string& text) {
  if (!f_) return;
  enqueue('E', text.data(), text.size());
}

void WireLog::flush() {
  std::unique_lock<std::mutex> lk(m_);
  if (!thread_.joinable()) {
    if (f_) std::fflush(f_);
    return;
  }
  const uint64_t target = queued_;
  if (written_ >= target) return;
  flush_wanted_ = true;
  wake_.notify_one();
  written_cv_.wait(lk, [&] { return written_ >= target; });
}

void WireLog::writer() {
  // The simulator's stop signals go to its main thread: interrupted, the
  // writes here would lose log text.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    wake_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, everything written
    // Let a run grow into one large write, unless someone waits for it.
    wake_.wait_for(lk, kLinger, [&] { return stop_ || flush_wanted_ || queue_.size() >= kBatch; });
    std::vector<uint8_t> batch;
    batch.swap(queue_);
    queue_.swap(spare_);
    const uint64_t upto = queued_;
    flush_wanted_ = false;
    lk.unlock();
    write(batch);
    std::fflush(f_);
    batch.clear();
    lk.lock();
    spare_.swap(batch);
    written_ = upto;
    written_cv_.notify_all();
  }
}

void WireLog::write(const std::vector<uint8_t>& batch) {
  // Two digits per table entry: one load per byte.
  static const auto pairs = [] {
    std::array<char[2], 256> t{};
    const char* hex = "0123456789ABCDEF";
    for (int i = 0; i < 256; ++i) {
      t[i][0] = hex[i >> 4];
      t[i][1] = hex[i & 15];
    }
    return t;
  }();
  char out[8192];
  for (size_t at = 0; at < batch.size();) {
    const char tag = static_cast<char>(batch[at]);
    uint32_t n;
    std::memcpy(&n, &batch[at + 1], 4);
    const uint8_t* p = &batch[at + 5];
    at += 5 + n;
    if (tag == 'E') {
      endRecord();
      std::string line = "EV " + std::string(reinterpret_cast<const char*>(p), n) + "\n";
      for (size_t i = 3; i + 1 < line.size(); ++i)
        if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
      std::fwrite(line.data(), 1, line.size(), f_);
      continue;
    }
    const Dir dir = tag == 'R' ? kRx : kTx;
    if (open_ != dir) {
      endRecord();
      std::fputs(dir == kRx ? "RX " : "TX ", f_);
      open_ = dir;
    }
    while (n > 0) {
      size_t k = n < sizeof out / 2 ? n : sizeof out / 2;
      for (size_t i = 0; i < k; ++i) std::memcpy(out + 2 * i, pairs[p[i]], 2);
      std::fwrite(out, 1, 2 * k, f_);
      p += k;
      n -= static_cast<uint32_t>(k);
    }
  }
}

void WireLog::endRecord() {
  if (open_ != kNone) std::fputc('\n', f_);
  open_ = kNone;
}

void WireLog::close() {
  if (!f_) return;
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
    stop_ = false;
  }
  endRecord();
  std::fclose(f_);
  f_ = nullptr;
}

}  // namespace boardsim
