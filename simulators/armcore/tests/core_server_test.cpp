// korvo-arm-core driven as the Windows probe library drives it: it connects
// back, asks for memory while it runs, hands back what the code wrote, keeps
// runs apart, and ends when the library goes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "armcore.h"
#include "core_protocol.h"

using namespace armcore;
using wire::Frame;

namespace {

// The test's end of the connection, with the same Read and Write that the helper's socket offers
// to wire::Send and wire::Receive.
struct Fd {
    int fd = -1;
    bool Read(void* p, size_t n) {
        uint8_t* b = static_cast<uint8_t*>(p);
        while (n) {
            ssize_t r = ::read(fd, b, n);
            if (r <= 0) return false;
            b += r;
            n -= size_t(r);
        }
        return true;
    }
    // One call must take the whole buffer. A short write counts as failure.
    bool Write(const void* p, size_t n) { return ::write(fd, p, n) == ssize_t(n); }
};

class Helper : public ::testing::Test {
protected:
    // The zeroed address asks for port 0, so the system picks a free one and getsockname tells
    // which. Listening starts before the fork, so the helper can connect before accept is reached.
    void SetUp() override {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ASSERT_EQ(0, listen(listener, 1));
        ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
        const std::string port = std::to_string(ntohs(a.sin_port));
        pid_ = fork();
        if (pid_ == 0) {
            execl(KORVO_ARM_CORE, KORVO_ARM_CORE, "--connect", port.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl failed. _exit leaves without running the exit handlers copied
            // from the test process.
            _exit(127);
        }
        // Accepted after the fork, so the helper holds no copy of this end. Otherwise closing it
        // here would not look like the library going.
        core_.fd = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(core_.fd, 0);
    }
    void TearDown() override {
        // Close before waiting: the helper ends only when its connection does, and waitpid would
        // block for ever.
        if (core_.fd >= 0) close(core_.fd);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

    // Sends a request, serving memory from `chunks` (and taking the core's
    // writes into it) until the reply.
    Frame Ask(const Frame& request) {
        // Plays the library's part: one request can bring any number of 'L' and 'W' frames before
        // the frame that answers it. It does not serve device requests, which fits runs started
        // without register windows.
        Frame reply;
        EXPECT_TRUE(wire::Send(core_, request));
        for (;;) {
            if (!wire::Receive(core_, reply)) {
                ADD_FAILURE() << "connection lost";
                return reply;
            }
            if (reply.type == 'L') {
                const uint32_t base = reply.GetU32();
                loads.push_back(base);
                Frame d;
                d.type = 'D';
                auto it = chunks.find(base);
                d.U8(it != chunks.end());
                // A chunk that is not held still needs its full length of bytes, since the core
                // reads them whatever the flag says.
                std::vector<uint8_t> zero(Memory::kChunk, 0);
                d.Bytes(it != chunks.end() ? it->second.data() : zero.data(), Memory::kChunk);
                EXPECT_TRUE(wire::Send(core_, d));
            } else if (reply.type == 'W') {
                const uint32_t address = reply.GetU32(), count = reply.GetU32();
                stores.push_back(address);
                std::vector<uint8_t>& c = Chunk(address);
                // The bytes follow address and count in the body. The copy relies on a store
                // staying within one chunk.
                std::memcpy(c.data() + address % Memory::kChunk, reply.body.data() + reply.at, count);
            } else {
                return reply;
            }
        }
    }
    // Rounds down to the chunk's base, which needs kChunk to be a power of two. A new chunk is
    // zeroed and from then on counts as held memory.
    std::vector<uint8_t>& Chunk(uint32_t address) {
        std::vector<uint8_t>& c = chunks[address & ~(Memory::kChunk - 1)];
        if (c.empty()) c.assign(Memory::kChunk, 0);
        return c;
    }
    void Thumb(uint32_t at, std::vector<uint16_t> code) {
        std::memcpy(Chunk(at).data() + at % Memory::kChunk, code.data(), code.size() * 2);
    }
    static Frame Request(char type, uint32_t run) {
        Frame f;
        f.type = type;
        f.U32(run);
        return f;
    }
    // The order of fields must match main's 'S' case: family, budget, milliseconds, two window
    // lists, tick, registers, breakpoints. Every list starts with its count, so an empty one is a
    // single 0.
    Frame Start(uint32_t run, uint32_t pc, uint32_t r0) {
        Frame f = Request('S', run);
        f.U32(14);  // Cortex-M4
        f.U64(1000000);
        f.U64(10000);
        f.U32(0);  // no register windows, no read-only windows, no clock
        f.U32(0);
        f.U64(0);
        f.U32(2);
        f.U32(uint32_t(Reg::Pc));
        f.U32(pc);
        f.U32(uint32_t(Reg::R0));
        f.U32(r0);
        f.U32(0);
        return Ask(f);
    }
    Outcome Step(uint32_t run, uint64_t n) {
        Frame f = Request('P', run);
        f.U64(n);
        Frame r = Ask(f);
        EXPECT_EQ('O', r.type);
        Outcome o;
        o.stop = Stop(r.GetU32());
        o.pc = r.GetU32();
        o.address = r.GetU32();
        o.what = r.GetText();
        return o;
    }
    uint32_t Get(uint32_t run, Reg reg) {
        Frame f = Request('G', run);
        f.U32(uint32_t(reg));
        Frame r = Ask(f);
        EXPECT_EQ('V', r.type);
        return r.GetU32();
    }

    Fd core_;
    pid_t pid_ = -1;
    std::map<uint32_t, std::vector<uint8_t>> chunks;
    std::vector<uint32_t> loads, stores;
};

}  // namespace

// The literal load takes pc as 0x20000004, so #4 reaches 0x20000008, where the halfwords 0x0000
// and 0x2001 form 0x20010000. The store touches one chunk, and the flush hands back just that
// piece.
TEST_F(Helper, RunsCodeFromTheLibrarysMemoryAndHandsBackItsWrites) {
    // str r0,[r1] with r1 = 0x20010000: movs r1,#0x20; lsls r1,r1,#24; adds r1,... simpler:
    // ldr r1,[pc,#4]; str r0,[r1]; bkpt; nop; .word 0x20010000
    Thumb(0x20000000, {0x4901, 0x6008, 0xBE00, 0xBF00, 0x0000, 0x2001});
    ASSERT_EQ('K', Start(1, 0x20000000, 0xCAFEF00D).type);
    Outcome o = Step(1, 100);
    EXPECT_EQ(Stop::Bkpt, o.stop);
    EXPECT_EQ(0x20000004u, o.pc);
    EXPECT_EQ(0x20010000u, Get(1, Reg::R1));
    EXPECT_EQ((std::vector<uint32_t>{0x20000000, 0x20010000}), loads);  // the code's chunk, then the data's
    EXPECT_EQ('K', Ask(Request('F', 1)).type);
    EXPECT_EQ(std::vector<uint32_t>{0x20010000}, stores);
    uint32_t word = 0;
    std::memcpy(&word, Chunk(0x20010000).data(), 4);
    EXPECT_EQ(0xCAFEF00Du, word);
    EXPECT_EQ('K', Ask(Request('X', 1)).type);
}

// Both runs execute the same code at the same address with registers of their own. A round is two
// instructions, so 10 steps add 5 to run 1, and 100 add 50 to the 1000 of run 2.
TEST_F(Helper, RunsAreKeptApartAndFaultsAndMistakesAreReported) {
    Thumb(0x20000000, {0x3001, 0xE7FD});  // adds r0,#1; b back: counts for ever
    ASSERT_EQ('K', Start(1, 0x20000000, 0).type);
    ASSERT_EQ('K', Start(2, 0x20000000, 1000).type);
    EXPECT_EQ(Stop::Running, Step(1, 10).stop);
    EXPECT_EQ(Stop::Running, Step(2, 100).stop);
    EXPECT_EQ(5u, Get(1, Reg::R0));
    EXPECT_EQ(1050u, Get(2, Reg::R0));
    // Code where nothing was ever loaded is a fault.
    ASSERT_EQ('K', Start(3, 0x20400000, 0).type);
    // The library's answer says that it holds nothing there, so the fetch itself faults and the
    // address is the entry point.
    Outcome o = Step(3, 10);
    EXPECT_EQ(Stop::Fault, o.stop);
    EXPECT_EQ(0x20400000u, o.address);
    // A run that does not exist, and a request the core does not know.
    EXPECT_EQ(Stop::Fault, Step(9, 10).stop);
    // An unknown request gets an answer and does not end the connection.
    Frame r = Ask(Request('?', 1));
    EXPECT_EQ('E', r.type);
    EXPECT_EQ("unknown request '?'", r.GetText());
}

TEST_F(Helper, EndsWhenTheLibraryGoes) {
    close(core_.fd);
    // Tells TearDown that there is nothing left to close.
    core_.fd = -1;
    int status = -1;
    // The helper's blocked receive fails when the connection closes, and it then leaves main with
    // 0.
    ASSERT_EQ(pid_, waitpid(pid_, &status, 0));
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}
