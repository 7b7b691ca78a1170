// The loader's protocol on any line. The input is the host's bytes in
// chunks: a head byte, then (head & 0x7F) bytes; a head with its top bit
// set first waits 30 ms (past a frame's 20 ms gap). Then the line falls
// silent. The loader must answer only with whole, well-formed frames or the
// monitor's ASCII answers, touch no memory outside what its port maps, and
// end (RETURN, or idle after its 5 s) in bounded time on its clock.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "loader.h"

namespace {

constexpr uint32_t kBase = 0x20000000, kSize = 0x10000;
constexpr uint64_t kPollLimit = 1000000;  // 1000 s of 1 ms polls: far past any time-out

struct Line {
    Line(const uint8_t* data, size_t size) : data(data), size(size) {}
    const uint8_t* data;
    size_t size;
    size_t at = 0, left = 0;  // the next input byte; bytes left in the chunk
    uint32_t now = 0, ready = 0, rate = 115200;
    uint64_t polls = 0;
    std::vector<uint8_t> memory = std::vector<uint8_t>(kSize);
    std::vector<uint8_t> sent;

    int Rx()
    {
        if (!left && at < size) {
            const uint8_t head = data[at++];
            left = head & 0x7Fu;
            if (head & 0x80u) ready = now + 30000;
        }
        if (left && at < size && now >= ready) {
            --left;
            return data[at++];
        }
        if (++polls > kPollLimit) abort();  // a hang
        now += 1000;
        return -1;
    }
};

Line* L(void* c) { return static_cast<Line*>(c); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Line line{data, size};
    loader_port port{};
    port.ctx = &line;
    port.rx = [](void* c) { return L(c)->Rx(); };
    port.tx_room = [](void*) { return 64; };
    port.tx = [](void* c, uint8_t b) { L(c)->sent.push_back(b); };
    port.tx_idle = [](void*) { return 1; };
    port.set_rate = [](void* c, uint32_t r) { L(c)->rate = r; };
    port.rate = [](void* c) { return L(c)->rate; };
    port.now_us = [](void* c) { return L(c)->now; };
    port.kick = [](void*) {};
    port.mem = [](void* c, uint32_t address, uint32_t n) -> uint8_t* {
        if (address < kBase || address - kBase > kSize || n > kSize - (address - kBase)) return nullptr;
        return L(c)->memory.data() + (address - kBase);
    };
    port.go = [](void*, uint32_t address) { return address; };
    const int end = loader_serve(&port, kBase + 0x8000, kBase + 0xFFFF, 0);
    if (end != LOADER_RETURN && end != LOADER_IDLE) abort();

    // Frames whole, ASCII answers only where the monitor's would be.
    const std::vector<uint8_t>& s = line.sent;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == 'B' || s[i] == 'O') {
            const char* word = s[i] == 'B' ? "BYE" : "OK";
            const size_t n = std::strlen(word);
            if (i + n > s.size() || std::memcmp(&s[i], word, n) != 0) abort();
            i += n;
            continue;
        }
        if (s[i] != LOADER_SOF || i + 10 > s.size()) abort();
        const size_t len = s[i + 4] | s[i + 5] << 8;
        if (len > LOADER_MAX_PAYLOAD || i + 10 + len > s.size()) abort();
        const uint8_t type = s[i + 1];
        if (type != LOADER_NAK && !(type & LOADER_RESPONSE)) abort();
        if (type != LOADER_NAK && len < 4) abort();
        i += 10 + len;
    }
    return 0;
}
