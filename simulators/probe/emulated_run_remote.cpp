// Under Windows (Wine) the emulator is a native program: the library starts
// korvo-arm-core from the Unix path in KORVO_ARM_CORE once, lets it connect
// back over loopback TCP, and serves its memory requests while it runs.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "core_protocol.h"
#include "emulated_run.h"

namespace probesim {

namespace {

// A byte stream over one connected socket. TCP may deliver a block in pieces, so both methods loop
// until n bytes have moved: a read of 10 that gets 4 moves b on by 4 and asks for the other 6.
// After false, part of the block may already have moved, so the stream can't be resumed and the
// callers in this file drop it.
struct Channel {
    SOCKET s = INVALID_SOCKET;
    bool Read(void* p, size_t n) {
        char* b = static_cast<char*>(p);
        while (n) {
            int r = recv(s, b, int(n), 0);
            // recv gives 0 when the other end has closed and a negative value on an error; both
            // end the read.
            if (r <= 0) return false;
            b += r;
            n -= size_t(r);
        }
        return true;
    }
    bool Write(const void* p, size_t n) {
        const char* b = static_cast<const char*>(p);
        while (n) {
            int r = send(s, b, int(n), 0);
            if (r <= 0) return false;
            b += r;
            n -= size_t(r);
        }
        return true;
    }
};

Channel g_core;  // one helper per process, made at the first run

// "/opt/core" becomes "Z:\opt\core".
std::string WindowsPath(const std::string& unix) {
    std::string p = "Z:" + unix;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

// Returns at once while a helper is connected. After Drop has cleared the socket, the next run
// passes here again and starts a new helper.
bool Connect(std::string& why) {
    if (g_core.s != INVALID_SOCKET) return true;
    char path[1024];
    DWORD n = GetEnvironmentVariableA("KORVO_ARM_CORE", path, sizeof path);
    // The call returns 0 for a variable that isn't set. For a value that doesn't fit it returns
    // the size needed, at least 1024 here, and path must not be used.
    if (n == 0 || n >= sizeof path) {
        why = "KORVO_ARM_CORE is not set";
        return false;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        why = "no sockets";
        return false;
    }
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays 0, so bind picks a free one and getsockname writes it back into a, from where
    // it goes on the helper's command line.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    // Listening starts before the process does, so that a helper that connects at once finds the
    // port open.
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (listener != INVALID_SOCKET) closesocket(listener);
        why = "cannot listen on the loopback";
        return false;
    }
    std::string command = "\"" + (path[0] == '/' ? WindowsPath(path) : std::string(path)) + "\" --connect " +
                          std::to_string(ntohs(a.sin_port));
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        closesocket(listener);
        why = "cannot start " + std::string(path);
        return false;
    }
    // The handles of a Unix program are not kept: under a debugger, Wine
    // raises an exception on closing them.
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener, &ready);
    // Ten seconds for the helper to connect. accept is reached only when select reports a waiting
    // connection, so a helper that never connects can't block the host for good.
    timeval wait{10, 0};
    SOCKET s = select(0, &ready, nullptr, nullptr, &wait) == 1 ? accept(listener, nullptr, nullptr) : INVALID_SOCKET;
    closesocket(listener);
    if (s == INVALID_SOCKET) {
        why = std::string(path) + " did not connect";
        return false;
    }
    // The traffic is small frames that the other side waits for; without this, TCP could hold them
    // back to join them with later ones.
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // Set only at the end, so that a failure above leaves the channel invalid and the next run
    // tries again.
    g_core.s = s;
    return true;
}

// Ends the connection for all runs of the process, since they share it. A second call does
// nothing, and later requests fail at their check of the socket.
void Drop() {
    if (g_core.s != INVALID_SOCKET) closesocket(g_core.s);
    g_core.s = INVALID_SOCKET;
}

using armcore::wire::Frame;

// Declared ahead because it and CoreAccess::Read call each other: a device that reads memory waits
// for the core, which may first send requests of its own.
bool Serve(armcore::Memory& memory, Frame& request, bool& served);

// The code's memory as the devices see it, asked from the core while it
// works on a device request.
class CoreAccess : public armcore::DeviceAccess {
public:
    explicit CoreAccess(armcore::Memory& memory) : m_memory(memory) {}
    void Read(uint32_t address, uint8_t* out, uint32_t count) override {
        // There is no error result, so the block is zeroed first: if the connection breaks, the
        // device reads zeros.
        std::memset(out, 0, count);
        Frame ask;
        ask.type = 'm';
        ask.U32(address);
        ask.U32(count);
        if (g_core.s == INVALID_SOCKET || !armcore::wire::Send(g_core, ask)) return Drop();
        for (;;) {
            Frame got;
            bool served = false;
            if (!armcore::wire::Receive(g_core, got)) return Drop();
            if (got.type == 'M') {
                got.GetBytes(out, count);
                return;
            }
            // A frame that is neither the 'M' reply nor a request known to Serve means the two
            // sides are out of step, so the connection is dropped.
            if (!Serve(m_memory, got, served) || !served) return Drop();
        }
    }
    void Show(uint32_t address, const uint8_t* in, uint32_t count) override {
        // A block of two and a half chunks goes out as three frames, each with its own address and
        // length. No reply is awaited.
        for (uint32_t done = 0; done < count;) {
            const uint32_t n = std::min<uint32_t>(count - done, armcore::Memory::kChunk);  // a frame's room
            Frame f;
            f.type = 'h';
            f.U32(address + done);
            f.U32(n);
            f.Bytes(in + done, n);
            if (g_core.s == INVALID_SOCKET || !armcore::wire::Send(g_core, f)) return Drop();
            done += n;
        }
    }

private:
    armcore::Memory& m_memory;
};

// The core's requests while it works: memory, and the devices' registers,
// refused stores and time. False: the connection broke.
bool Serve(armcore::Memory& memory, Frame& request, bool& served) {
    // A true return with served false means that the frame is not a request. Ask takes such a
    // frame as its reply; CoreAccess::Read treats it as an error.
    served = true;
    CoreAccess core(memory);
    Frame reply;
    switch (request.type) {
        case 'L': {
            // The chunk starts as zeros and is sent at full length even when Load returns false;
            // the byte before it tells the core which case it has.
            std::vector<uint8_t> chunk(armcore::Memory::kChunk);
            const uint32_t base = request.GetU32();
            reply.type = 'D';
            reply.U8(memory.Load(base, chunk.data()) ? 1 : 0);
            reply.Bytes(chunk.data(), chunk.size());
            break;
        }
        case 'W': {
            const uint32_t address = request.GetU32(), count = request.GetU32();
            // The count comes from the frame, so the body must hold that many bytes before Store
            // is given a pointer into it.
            if (!request.Has(count)) return false;
            memory.Store(address, request.body.data() + request.at, count);
            return true;
        }
        case 'z': {
            // Declarators are evaluated from left to right, which keeps the reads in the frame's
            // order. As arguments of one call their order would be open.
            const uint32_t address = request.GetU32(), size = request.GetU32();
            memory.StoreRefused(address, size, request.GetU32());
            return true;
        }
        case 'q':
        case 'y':
        case 't': {
            // Time owed is passed to the devices before the register is touched, so that they
            // answer as of the moment of the access. A 't' frame brings the time alone.
            const uint64_t owed = request.GetU64();
            if (owed) memory.Elapsed(owed, core);
            uint32_t value = 0;
            if (request.type != 't') {
                const uint32_t address = request.GetU32(), size = request.GetU32();
                if (request.type == 'q')
                    value = memory.RegisterRead(address, size, core);
                else
                    memory.RegisterWrite(address, size, request.GetU32(), core);
            }
            reply.type = 'k';
            // Asked after the access, so that the answer takes its effects into account.
            reply.U64(memory.Quiet());
            if (request.type == 'q') reply.U32(value);
            break;
        }
        default:
            served = false;
            return true;
    }
    // A device called above may have used core and lost the connection, so the socket is checked
    // again before the reply.
    return g_core.s != INVALID_SOCKET && armcore::wire::Send(g_core, reply);
}

// Sends a request and serves the core's requests until its reply.
bool Ask(armcore::Memory& memory, const Frame& request, Frame& reply) {
    // reply also receives the core's requests on the way and holds the answer only when true is
    // returned.
    if (g_core.s == INVALID_SOCKET || !armcore::wire::Send(g_core, request)) return Drop(), false;
    for (;;) {
        bool served = false;
        if (!armcore::wire::Receive(g_core, reply)) return Drop(), false;
        if (!Serve(memory, reply, served)) return Drop(), false;
        if (!served) return true;
    }
}

// Every request names its run: a library may have runs on several targets.
Frame Request(char type, uint32_t run) {
    Frame f;
    f.type = type;
    f.U32(run);
    return f;
}

// Raised before each start and not reset with a new helper, so a run left over from an earlier
// helper doesn't share its number with a newer one.
uint32_t g_lastRun = 0;

class RemoteRun : public EmulatedRun {
public:
    RemoteRun(armcore::Memory& memory, uint32_t id) : m_memory(memory), m_id(id) {}
    // Waits for the reply and serves the core's requests until then, so the memory must outlive
    // the run. A failure is ignored.
    ~RemoteRun() override {
        Frame reply;
        Ask(m_memory, Request('X', m_id), reply);
    }

    armcore::Outcome Step(uint64_t n) override {
        Frame f = Request('P', m_id);
        f.U64(n);
        Frame reply;
        // A broken connection or an unexpected reply is reported as a fault stop with both
        // addresses 0.
        if (!Ask(m_memory, f, reply) || reply.type != 'O')
            return {armcore::Stop::Fault, 0, 0, "korvo-arm-core is gone"};
        armcore::Outcome o;
        o.stop = armcore::Stop(reply.GetU32());
        o.pc = reply.GetU32();
        o.address = reply.GetU32();
        o.what = reply.GetText();
        return o;
    }
    uint32_t Get(armcore::Reg r) override {
        Frame f = Request('G', m_id);
        f.U32(uint32_t(r));
        Frame reply;
        // A failed request reads as 0, the same as a register that holds 0.
        return Ask(m_memory, f, reply) && reply.type == 'V' ? reply.GetU32() : 0;
    }
    void Flush() override {
        Frame reply;
        // The wait matters although the reply is not looked at: stores that the core sends ahead
        // of it have reached the memory by the time Ask returns.
        Ask(m_memory, Request('F', m_id), reply);
    }
    void Reload(uint32_t address, uint32_t count) override {
        Frame f = Request('R', m_id);
        f.U32(address);
        f.U32(count);
        Frame reply;
        Ask(m_memory, f, reply);
    }

private:
    armcore::Memory& m_memory;
    uint32_t m_id;
};

}  // namespace

std::unique_ptr<EmulatedRun> StartRun(const RunStart& start, armcore::Memory& memory, std::string& why) {
    if (!Connect(why)) return nullptr;
    const uint32_t id = ++g_lastRun;
    // The fields carry no names, so their order is the format, and the helper's reading has to
    // change with it. Each list is preceded by its length.
    Frame f = Request('S', id);
    f.U32(uint32_t(start.family));
    f.U64(start.limits.budget);
    f.U64(start.limits.wallClockMs);
    // The register windows go first and the read-only ones second; only this order tells them
    // apart. An empty list still sends its 0.
    for (const std::vector<armcore::Window>& ws : {memory.Registers(), memory.ReadOnly()}) {
        f.U32(uint32_t(ws.size()));
        for (const armcore::Window& w : ws) {
            f.U32(w.first);
            f.U32(w.size);
        }
    }
    f.U64(memory.Tick());
    f.U32(uint32_t(start.regs.size()));
    for (const auto& r : start.regs) {
        f.U32(uint32_t(r.first));
        f.U32(r.second);
    }
    f.U32(uint32_t(start.breakpoints.size()));
    for (uint32_t b : start.breakpoints) f.U32(b);
    Frame reply;
    if (!Ask(memory, f, reply)) {
        why = "korvo-arm-core is gone";
        return nullptr;
    }
    // Another reply type is a refusal with its reason as text. The connection stays open for other
    // runs.
    if (reply.type != 'K') {
        why = reply.GetText();
        return nullptr;
    }
    return std::unique_ptr<EmulatedRun>(new RemoteRun(memory, id));
}

}  // namespace probesim
