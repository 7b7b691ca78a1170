// CRC-16/XMODEM (poly 0x1021, init 0, MSB first, no reflection, no xorout).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace boardsim {

inline const std::array<uint16_t, 256>& crc16Table() {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i << 8);
      // Each round shifts out one bit and applies the polynomial if it was set: entry 1 starts as
      // 0x0100, is 0x8000 after seven rounds and ends as 0x1021.
      for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
      t[i] = c;
    }
    return t;
  }();
  return table;
}

inline uint16_t crc16Update(uint16_t crc, uint8_t byte) {
  return static_cast<uint16_t>((crc << 8) ^ crc16Table()[((crc >> 8) ^ byte) & 0xFF]);
}

// Data in pieces can be chained by passing the previous result as crc.
inline uint16_t crc16(const uint8_t* p, size_t n, uint16_t crc = 0) {
  for (size_t i = 0; i < n; ++i) crc = crc16Update(crc, p[i]);
  return crc;
}

}  // namespace boardsim
