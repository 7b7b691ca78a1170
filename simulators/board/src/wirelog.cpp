#include "wirelog.h"

#include <cerrno>
#include <cstring>

namespace boardsim {

bool WireLog::open(const std::string& path, std::string* err) {
  close();
  f_ = std::fopen(path.c_str(), "w");
  if (!f_) {
    if (err) *err = "cannot create log " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void WireLog::endRecord() {
  if (open_ != kNone) std::fputc('\n', f_);
  open_ = kNone;
}

void WireLog::bytes(Dir dir, const uint8_t* p, size_t n) {
  if (!f_ || n == 0) return;
  if (open_ != dir) {
    endRecord();
    std::fputs(dir == kRx ? "RX " : "TX ", f_);
    open_ = dir;
  }
  static const char hex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    std::fputc(hex[p[i] >> 4], f_);
    std::fputc(hex[p[i] & 15], f_);
  }
  std::fflush(f_);
}

void WireLog::event(const std::string& text) {
  if (!f_) return;
  endRecord();
  std::fputs("EV ", f_);
  for (char c : text) std::fputc(c == '\n' || c == '\r' ? ' ' : c, f_);
  std::fputc('\n', f_);
  std::fflush(f_);
}

void WireLog::close() {
  if (!f_) return;
  endRecord();
  std::fclose(f_);
  f_ = nullptr;
}

}  // namespace boardsim
