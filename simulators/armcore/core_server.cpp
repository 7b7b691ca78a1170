// korvo-arm-core: the emulated core for a probe library that runs where
// the emulator cannot (the Windows build under Wine). It connects back to
// the library and serves runs over core_protocol.h until the library goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "armcore.h"
#include "core_protocol.h"

using namespace armcore;

namespace {

// A blocking byte stream over one descriptor, in the shape wire::Send and wire::Receive work with.
// It does not own the descriptor: main opens and closes it.
struct Socket {
    int fd = -1;
    // TCP may hand over fewer bytes than asked, so this loops until all n are there. False means
    // the peer closed or an error came, and p may then be partly filled.
    bool Read(void* p, size_t n) {
        uint8_t* b = static_cast<uint8_t*>(p);
        while (n) {
            ssize_t r = ::read(fd, b, n);
            // A signal that interrupts the call is no loss of connection, so the same read is
            // tried again.
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            b += r;
            n -= size_t(r);
        }
        return true;
    }
    bool Write(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        while (n) {
            // Without MSG_NOSIGNAL, sending to a library that has gone would raise SIGPIPE and end
            // the process. With it the call fails and the caller gets false.
            ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            b += r;
            n -= size_t(r);
        }
        return true;
    }
};

// The library's memory, asked for chunk by chunk, and its devices (one per
// run: a target's windows). Called from inside the emulator, so a broken
// connection is noted, never thrown.
class RemoteMemory : public Memory {
public:
    explicit RemoteMemory(Socket& s) : m_s(s) {}
    // Fills out in every case. The answer is one byte that tells whether the library holds memory
    // there, then kChunk bytes, sent even when the byte is 0. On a lost connection, a wrong frame
    // type or a short body, the chunk is zeroed and reported as not held.
    bool Load(uint32_t base, uint8_t* out) override {
        wire::Frame ask;
        ask.type = 'L';
        ask.U32(base);
        wire::Frame got;
        if (!gone && wire::Send(m_s, ask) && wire::Receive(m_s, got) && got.type == 'D') {
            const bool holds = got.GetU8() != 0;
            if (got.GetBytes(out, kChunk)) return holds;
        }
        gone = true;
        std::memset(out, 0, kChunk);
        return false;
    }
    // No answer is awaited. The stream keeps its order, so the library has these bytes before the
    // reply to the request that caused them, such as the 'K' after an 'F'.
    void Store(uint32_t address, const uint8_t* in, uint32_t count) override {
        wire::Frame f;
        f.type = 'W';
        f.U32(address);
        f.U32(count);
        f.Bytes(in, count);
        if (!gone && !wire::Send(m_s, f)) gone = true;
    }

    std::vector<Window> Registers() const override { return registers; }
    std::vector<Window> ReadOnly() const override { return readOnly; }
    uint64_t Tick() const override { return tick; }

    // Register values hold, and the time need not be told, until the
    // library's quiet span has passed or something was written.
    uint32_t RegisterRead(uint32_t address, unsigned size, DeviceAccess& core) override {
        // The size sits in the low byte, so a byte read and a word read of one address are
        // separate entries: 0x40000004 with size 4 gives 0x4000000404. The cast comes before the
        // shift, or the address would lose its top byte.
        const uint64_t key = uint64_t(address) << 8 | size;
        auto it = m_cache.find(key);
        if (it != m_cache.end()) return it->second;
        wire::Frame f;
        f.type = 'q';
        // The time owed must go into the frame before Ask, which sets it to zero.
        f.U64(m_owed);
        f.U32(address);
        f.U32(size);
        wire::Frame reply;
        // A lost connection reads as 0, and that value is not cached.
        if (!Ask(f, core, reply)) return 0;
        const uint32_t v = reply.GetU32();
        // Stored only after Ask has returned, because Ask empties the cache.
        m_cache[key] = v;
        return v;
    }
    void RegisterWrite(uint32_t address, unsigned size, uint32_t value, DeviceAccess& core) override {
        wire::Frame f;
        f.type = 'y';
        f.U64(m_owed);
        f.U32(address);
        f.U32(size);
        f.U32(value);
        wire::Frame reply;
        Ask(f, core, reply);
    }
    void StoreRefused(uint32_t address, unsigned size, uint32_t pc) override {
        wire::Frame f;
        f.type = 'z';
        f.U32(address);
        f.U32(size);
        f.U32(pc);
        if (!gone && !wire::Send(m_s, f)) gone = true;
    }
    // Adds up instructions and tells the library only when the quiet span is reached. With a span
    // of 5000 and calls of 1000, four calls stay local and the fifth sends 't' with 5000. A span
    // of 0, as at the start, sends on every call.
    void Elapsed(uint64_t instructions, DeviceAccess& core) override {
        m_owed += instructions;
        if (m_owed < m_quiet) return;
        wire::Frame f;
        f.type = 't';
        f.U64(m_owed);
        wire::Frame reply;
        Ask(f, core, reply);
    }
    // The library changed memory under the run: nothing cached holds.
    void Forget() { m_cache.clear(), m_quiet = 0; }

    // Filled from the 'S' request before the Core is built on this memory.
    std::vector<Window> registers, readOnly;
    uint64_t tick = 0;
    // Once set it stays set, and from then on nothing more is sent for this run. main looks at it
    // after each request.
    bool gone = false;

private:
    // A device request: the time owed goes with it; while the library works
    // on it, it may read the code's memory ('m') and show it new bytes ('h').
    // Its reply carries the next quiet span.
    bool Ask(const wire::Frame& request, DeviceAccess& core, wire::Frame& reply) {
        // Whatever the library does for this request may change any register, so no cached value
        // outlives it. The caller has already put the owed time into the request.
        m_cache.clear();
        m_owed = 0;
        if (gone || !wire::Send(m_s, request)) return gone = true, false;
        // The library may send several 'm' and 'h' frames before its reply, and each must be
        // served here, since the emulator waits inside this call.
        for (;;) {
            if (!wire::Receive(m_s, reply)) return gone = true, false;
            if (reply.type == 'm') {
                const uint32_t address = reply.GetU32(), count = reply.GetU32();
                std::vector<uint8_t> bytes(count);
                core.Read(address, bytes.data(), count);
                wire::Frame data;
                data.type = 'M';
                data.Bytes(bytes.data(), bytes.size());
                if (!wire::Send(m_s, data)) return gone = true, false;
            } else if (reply.type == 'h') {
                const uint32_t address = reply.GetU32(), count = reply.GetU32();
                // Show gets a bare pointer into the body, so the count from the wire is checked
                // against what is left there first.
                if (!reply.Has(count)) return gone = true, false;
                core.Show(address, reply.body.data() + reply.at, count);
            } else {
                // Any other type is taken as the reply. Only the quiet span is consumed, which
                // leaves the read position at the register value for RegisterRead.
                m_quiet = reply.GetU64();
                return true;
            }
        }
    }

    Socket& m_s;
    std::map<uint64_t, uint32_t> m_cache;
    // Instructions executed since the last device request.
    uint64_t m_owed = 0;
    uint64_t m_quiet = 0;
};

wire::Frame Reply(char type) {
    wire::Frame f;
    f.type = type;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--connect") != 0) {
        std::fprintf(stderr, "usage: korvo-arm-core --connect PORT (127.0.0.1)\n");
        return 2;
    }
    const long port = std::strtol(argv[2], nullptr, 10);
    if (port <= 0 || port > 65535) return 2;
    Socket s;
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The descriptor is tested first, so connect is not tried on a failed socket and errno still
    // tells of the call that failed.
    if (s.fd < 0 || connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "korvo-arm-core: cannot connect to port %ld: %s\n", port, std::strerror(errno));
        return 1;
    }
    // The protocol is small frames that the other side waits for. Nagle's algorithm could hold one
    // back until an earlier one is acknowledged.
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // The core works on the memory, so the memory is declared first: members are destroyed in
    // reverse order, and the core goes before it.
    struct Run {
        std::unique_ptr<RemoteMemory> memory;
        std::unique_ptr<Core> core;
    };
    std::map<uint32_t, Run> runs;
    bool gone = false;
    {
        for (;;) {
            wire::Frame in;
            if (!wire::Receive(s, in)) break;  // the library is gone
            // 'K' is the plain "done". Cases with something to tell replace it.
            wire::Frame out = Reply('K');
            const uint32_t id = in.GetU32();
            auto it = runs.find(id);
            // An unknown id gives null here, and each case that uses the pointers has to allow for
            // that.
            Core* core = it == runs.end() ? nullptr : it->second.core.get();
            RemoteMemory* memory = it == runs.end() ? nullptr : it->second.memory.get();
            switch (in.type) {
                case 'S': {
                    const int32_t family = int32_t(in.GetU32());
                    Limits limits;
                    limits.budget = in.GetU64();
                    limits.wallClockMs = in.GetU64();
                    Run& run = runs[id];
                    run.memory.reset(new RemoteMemory(s));
                    memory = run.memory.get();
                    // The frame carries the register windows first and the read-only ones second,
                    // each list after its own count.
                    for (std::vector<Window>* ws : {&memory->registers, &memory->readOnly})
                        for (uint32_t n = in.GetU32(); n; --n) {
                            const uint32_t first = in.GetU32();
                            ws->push_back({first, in.GetU32()});
                        }
                    memory->tick = in.GetU64();
                    run.core.reset(new Core(KindForFamily(family), *memory, limits));
                    core = run.core.get();
                    for (uint32_t n = in.GetU32(); n; --n) {
                        // Read in a statement of its own: the order in which function arguments
                        // are evaluated is not fixed, so two reads in one call could swap number
                        // and value.
                        const Reg r = Reg(in.GetU32());
                        core->Set(r, in.GetU32());
                    }
                    for (uint32_t n = in.GetU32(); n; --n) core->AddBreakpoint(in.GetU32());
                    if (!core->Error().empty()) {
                        out = Reply('E');
                        // The text is taken before the erase, which destroys the core that holds
                        // it.
                        out.Text(core->Error());
                        runs.erase(id);
                    }
                    break;
                }
                case 'P': {
                    const uint64_t count = in.GetU64();
                    // During the step this same socket carries the run's memory and device
                    // traffic, and 'O' follows when it stops. An unknown run is answered as a
                    // fault, not as a protocol error.
                    Outcome o = core ? core->Step(count) : Outcome{Stop::Fault, 0, 0, "no run"};
                    out = Reply('O');
                    out.U32(uint32_t(o.stop));
                    out.U32(o.pc);
                    out.U32(o.address);
                    out.Text(o.what);
                    break;
                }
                case 'F':
                    if (core) core->Flush();
                    break;
                case 'R': {
                    const uint32_t address = in.GetU32(), count = in.GetU32();
                    if (core) core->Reload(address, count);
                    // Also drops the cached registers and the quiet span, so the next elapsed time
                    // is reported at once.
                    if (memory) memory->Forget();
                    break;
                }
                case 'G':
                    out = Reply('V');
                    out.U32(core ? core->Get(Reg(in.GetU32())) : 0);
                    break;
                case 'X':
                    runs.erase(id);
                    break;
                default:
                    out = Reply('E');
                    out.Text(std::string("unknown request '") + in.type + "'");
                    break;
            }
            // Looked up afresh, because the pointers taken above dangle once the run has been
            // erased.
            auto now = runs.find(id);  // 'X' and a failed start end the run
            gone = now != runs.end() && now->second.memory->gone;
            if (gone || !wire::Send(s, out)) break;
        }
    }
    close(s.fd);
    return 0;
}
