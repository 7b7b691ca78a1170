#pragma once
// The one data pattern of the tests: the bytes that the Wine test client
// writes for pattern:<size>:<seed> (korvo_host.pattern in Python), so that
// every suite can say what it expects of the same data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline std::string Pattern(size_t size, uint32_t seed = 7)
{
    std::string bytes(size, '\0');
    uint32_t state = seed;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

inline std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed = 7)
{
    const std::string bytes = Pattern(size, seed);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// CRC-32 as zlib computes it (reflected, polynomial 0xEDB88320), what the
// firmware's applets compute on the target.
inline uint32_t Crc32(const std::vector<uint8_t>& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}
