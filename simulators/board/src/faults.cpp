/*
 * Turns texts such as "drop-byte=5,at=2,times=3" into faults and decides on each occasion whether
 * one fires. add() stores a fault only after all checks, so a refused text leaves the list as it
 * was. hit() counts an occasion and answers for it; find() only looks, ignoring counts and limits.
 */
#include "faults.h"

#include <cstdlib>

namespace boardsim {

namespace {
struct Named {
  const char* name;
  FaultKind kind;
  bool needs_value;
  uint32_t default_value;
};
const Named kNames[] = {
    {"silent", FaultKind::Silent, false, 0},
    {"silent-after", FaultKind::SilentAfter, true, 0},
    {"drop-byte", FaultKind::DropByte, false, 1},
    {"drop-reply-byte", FaultKind::DropReplyByte, false, 1},
    {"bad-crc-tx", FaultKind::BadCrcTx, false, 0},
    {"bad-crc-rx", FaultKind::BadCrcRx, false, 0},
    {"repeat-block", FaultKind::RepeatBlock, false, 0},
    {"can-rx", FaultKind::CanRx, false, 0},
    {"can-tx", FaultKind::CanTx, false, 0},
    {"hangup", FaultKind::Hangup, false, 0},
    {"garbage", FaultKind::Garbage, false, 8},
};

bool parseNum(const std::string& s, uint32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8.
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (*end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}
}  // namespace

const char* faultName(FaultKind k) {
  for (const auto& n : kNames)
    if (n.kind == k) return n.name;
  return "?";
}

bool Faults::add(const std::string& spec, std::string* err) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t c = spec.find(',', start);
    parts.push_back(spec.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  std::string head = parts[0], value;
  size_t eq = head.find('=');
  if (eq != std::string::npos) {
    value = head.substr(eq + 1);
    head = head.substr(0, eq);
  }
  const Named* named = nullptr;
  for (const auto& n : kNames)
    if (head == n.name) named = &n;
  if (!named) {
    *err = "unknown fault '" + head + "' in '" + spec + "'";
    return false;
  }
  Fault f;
  f.kind = named->kind;
  f.spec = spec;
  f.value = named->default_value;
  // A bare name takes the default from the table unless the kind needs a value; "name=" with
  // nothing after it is refused for every kind.
  if (!value.empty()) {
    if (!parseNum(value, &f.value)) {
      *err = "bad value '" + value + "' in fault '" + spec + "'";
      return false;
    }
  } else if (named->needs_value || eq != std::string::npos) {
    *err = "fault '" + spec + "' needs a value (" + head + "=N)";
    return false;
  }
  if (f.kind == FaultKind::Silent && !value.empty()) {  // silent=N: the next N commands
    // silent=3 is stored as three times. A later times option overrides it, since options are read
    // afterwards.
    f.times = f.value;
    if (f.times == 0) {
      *err = "silent=0 ignores nothing; use silent,times=0 for every command";
      return false;
    }
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    size_t e = parts[i].find('=');
    std::string key = parts[i].substr(0, e), val = e == std::string::npos ? "" : parts[i].substr(e + 1);
    uint32_t num;
    if (e == std::string::npos || !parseNum(val, &num)) {
      *err = "bad option '" + parts[i] + "' in fault '" + spec + "'";
      return false;
    }
    // at counts from 1, so at=0 ends up as a bad option.
    if (key == "at" && num >= 1)
      f.at = num;
    else if (key == "times")
      f.times = num;
    else if (key == "for" && f.kind == FaultKind::Hangup)
      f.for_ms = num;
    else {
      *err = "bad option '" + parts[i] + "' in fault '" + spec + "'";
      return false;
    }
  }
  // An Xmodem block with CRC has 3 + 128 + 2 = 133 bytes, numbered from 1.
  if ((f.kind == FaultKind::DropByte && (f.value < 1 || f.value > 133)) ||
      (f.kind == FaultKind::DropReplyByte && f.value < 1)) {
    *err = "byte index out of range in fault '" + spec + "'";
    return false;
  }
  list_.push_back(f);
  return true;
}

const Fault* Faults::hit(FaultKind k) {
  const Fault* fired = nullptr;
  // The loop goes on after a match so that every fault of this kind counts the occasion; the first
  // match in list order is returned.
  for (auto& f : list_) {
    if (f.kind != k) continue;
    ++f.seen;
    // at=3 with times=2 fires on occasions 3 and 4; times=0 has no end. The sum is taken in 64
    // bits so it cannot wrap.
    bool on = f.seen >= f.at && (f.times == 0 || f.seen < static_cast<uint64_t>(f.at) + f.times);
    if (on && !fired) fired = &f;
  }
  return fired;
}

const Fault* Faults::find(FaultKind k) const {
  for (const auto& f : list_)
    if (f.kind == k) return &f;
  return nullptr;
}

}  // namespace boardsim
