// Upper-case hex as the log writes bytes and addresses.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace boardsim {

inline std::string hex2(unsigned b) {
  char s[4];
  std::snprintf(s, sizeof s, "%02X", b & 0xFF);
  return s;
}

inline std::string hex8(uint32_t v) {
  char s[12];
  std::snprintf(s, sizeof s, "%08X", v);
  return s;
}

}  // namespace boardsim
