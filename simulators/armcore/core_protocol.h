#pragma once
// The wire between a probe library that cannot hold the emulator (the
// Windows build under Wine) and korvo-arm-core, the native program that
// does: frames of a 32-bit length, a type byte and a payload, little-endian,
// over a loopback TCP connection that the library opens.
//
// Every request starts with the number of its run (one per target).
//
//   library -> core            reply
//   'S' start a run            'K', or 'E' text
//   'P' step n instructions    'O' outcome
//   'F' flush                  'K'
//   'R' reload address, count  'K'
//   'G' get register           'V' value
//   'X' end the run            'K'
//
// While it works on a request the core may ask for memory: 'L' base, which
// the library answers with 'D' (a byte, whether anything was stored there,
// and the 64 KiB chunk), and hand back what the code wrote: 'W' address,
// count, bytes, which needs no answer.
//
// A run's start also gives the memory's windows and clock (armcore.h):
// register windows and read-only windows (each a count, then first and
// size), then the tick. Where there are devices, the core asks for them:
//   'q' time owed, address, size: a register read   'k' quiet span, value
//   'y' time owed, address, size, value: a write    'k' quiet span
//   't' time owed: the instructions executed        'k' quiet span
//   'z' address, size, pc: a refused store          (no answer)
// The time owed is what the core executed since it last told it; the quiet
// span is how long it may run before telling it again, and how long
// register values it read hold unless something is written. While the
// library works on such a request it may read the code's memory ('m'
// address, count; the core answers 'M' bytes) and show it bytes a device
// changed ('h' address, count, bytes; no answer).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace armcore {
namespace wire {

struct Frame {
    char type = 0;
    std::vector<uint8_t> body;
    size_t at = 0;  // read position

    void U8(uint8_t v) { body.push_back(v); }
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) body.push_back(uint8_t(v >> (8 * i)));
    }
    void U64(uint64_t v) {
        U32(uint32_t(v));
        U32(uint32_t(v >> 32));
    }
    void Bytes(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        body.insert(body.end(), b, b + n);
    }
    void Text(const std::string& s) {
        U32(uint32_t(s.size()));
        Bytes(s.data(), s.size());
    }

    bool Has(size_t n) const { return body.size() - at >= n; }
    uint8_t GetU8() { return Has(1) ? body[at++] : 0; }
    uint32_t GetU32() {
        if (!Has(4)) return at = body.size(), 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(body[at++]) << (8 * i);
        return v;
    }
    uint64_t GetU64() {
        uint64_t lo = GetU32();
        return lo | uint64_t(GetU32()) << 32;
    }
    bool GetBytes(void* out, size_t n) {
        if (!Has(n)) return false;
        std::memcpy(out, body.data() + at, n);
        at += n;
        return true;
    }
    std::string GetText() {
        uint32_t n = GetU32();
        if (!Has(n)) return {};
        std::string s(reinterpret_cast<const char*>(body.data() + at), n);
        at += n;
        return s;
    }
};

// The biggest frame either side sends: a chunk of memory and a little.
constexpr uint32_t kMaxFrame = (1u << 16) + 64;

// Channel: bool Read(void*, size_t) and bool Write(const void*, size_t),
// each all or nothing.
template <typename Channel>
bool Send(Channel& c, const Frame& f) {
    std::vector<uint8_t> out(5 + f.body.size());
    const uint32_t n = uint32_t(1 + f.body.size());
    for (int i = 0; i < 4; ++i) out[size_t(i)] = uint8_t(n >> (8 * i));
    out[4] = uint8_t(f.type);
    if (!f.body.empty()) std::memcpy(out.data() + 5, f.body.data(), f.body.size());
    return c.Write(out.data(), out.size());
}

template <typename Channel>
bool Receive(Channel& c, Frame& f) {
    uint8_t head[5];
    if (!c.Read(head, 5)) return false;
    const uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    if (n == 0 || n > kMaxFrame) return false;
    f.type = char(head[4]);
    f.body.assign(n - 1, 0);
    f.at = 0;
    return n == 1 || c.Read(f.body.data(), n - 1);
}

}  // namespace wire
}  // namespace armcore
