// What the loader's tests send as a host: little-endian words, frames,
// zlib's raw deflate streams, and a compressible text.
#pragma once
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "loader.h"

namespace loader_host {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

inline uint32_t Get32(const Bytes& b, size_t at)
{
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 | uint32_t(b.at(at + 3)) << 24;
}

inline Bytes Words(std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words) Put32(b, w);
    return b;
}

inline Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline uint32_t Crc(const uint8_t* p, size_t n) { return uint32_t(crc32(0, p, uInt(n))); }
inline uint32_t Crc(const Bytes& b) { return Crc(b.data(), b.size()); }

inline Bytes Frame(uint8_t type, uint16_t seq, const Bytes& payload)
{
    Bytes f = {LOADER_SOF, type, uint8_t(seq), uint8_t(seq >> 8), uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    Put32(f, Crc(f.data() + 1, f.size() - 1));
    return f;
}

// zlib's raw deflate (no header), optionally flushed every flush_every
// bytes (which puts empty stored blocks between the pieces).
inline Bytes Deflate(const Bytes& data, int level = 9, int strategy = Z_DEFAULT_STRATEGY, size_t flush_every = 0)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 64 + (flush_every ? 8 * (data.size() / flush_every + 1) : 0));
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    size_t at = 0;
    do {
        const size_t n = flush_every ? std::min(flush_every, data.size() - at) : data.size() - at;
        z.next_in = const_cast<uint8_t*>(data.data() + at);
        z.avail_in = uInt(n);
        at += n;
        const int rc = deflate(&z, at == data.size() ? Z_FINISH : Z_SYNC_FLUSH);
        EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
    } while (at < data.size());
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Words of a few kinds in a pseudo-random order: deflates about 8:1.
inline Bytes Text(size_t n)
{
    static const char* words[] = {"load ", "verify ", "the ", "block ", "of ", "flash ", "monitor\n", "at 921600 "};
    std::string s;
    uint32_t state = 3;
    while (s.size() < n) {
        state = state * 1103515245u + 12345u;
        s += words[(state >> 16) % 8];
    }
    s.resize(n);
    return Bytes(s.begin(), s.end());
}

}  // namespace loader_host
