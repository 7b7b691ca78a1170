// The loader images on every core kind: a host talks to them through a
// UART of the registers the boards have (a small fake here, time moving
// with the instructions executed), loads deflated blocks, checks them by
// CRC and READ, runs code with GO and sends the loader back. The figures of
// the inflater on the emulated core are printed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "armcore.h"
#include "board_uart.h"
#include "layout.h"
#include "loader.h"
#include "support/data_pattern.h"
#include "test_memory.h"
#include "tests/host_side.h"

#ifdef KORVO_FIRMWARE_DIR
using namespace armcore;
using namespace armcore_test;

namespace {

using namespace loader_host;

constexpr uint64_t kSlice = 1000;        // instructions per step
constexpr uint64_t kInstructionsPerUs = 100;

// Memory with the UART's register window: what the host sends waits in
// rx (RXCOUNT shows up to 64 of it), what the code sends collects in tx.
class UartMemory : public TestMemory {
public:
    explicit UartMemory(uint32_t base) : base(base) {}
    std::vector<Window> Registers() const override { return {{base, 0x1000}}; }
    uint32_t RegisterRead(uint32_t address, unsigned, DeviceAccess&) override {
        switch (address - base) {
        case UART_DATA: {
            if (rx.empty()) return 0;
            const uint8_t b = rx.front();
            rx.pop_front();
            return b;
        }
        case UART_STATUS: {
            const uint32_t count = uint32_t(std::min<size_t>(rx.size(), 64));
            return (count ? UART_RXRDY : 0) | UART_TXRDY | UART_TXIDLE | count << 8 | 64u << 16;
        }
        case UART_CTRL: return ctrl;
        case UART_BAUD: return baud;
        case UART_TIME: return uint32_t(now_us);
        case UART_ID: return UART_ID_VALUE;
        default: return 0;
        }
    }
    void RegisterWrite(uint32_t address, unsigned, uint32_t value, DeviceAccess&) override {
        switch (address - base) {
        case UART_DATA:
            if (ctrl & 1) tx.push_back(uint8_t(value));
            break;
        case UART_CTRL: ctrl = value; break;
        case UART_BAUD: baud = value, rates.push_back(value); break;
        case UART_KICK: kicks += value == UART_KICK_KEY; break;
        default: break;
        }
    }
    const uint32_t base;
    std::deque<uint8_t> rx;
    Bytes tx;
    uint32_t ctrl = 0, baud = 115200;
    uint64_t now_us = 0;
    std::vector<uint32_t> rates;
    int kicks = 0;
};

struct Answer {
    uint8_t type = 0;
    uint32_t status = 0xFFFFFFFF;
    Bytes results;
    uint64_t instructions = 0;  // from the command's first byte to its answer's last
};

// A loader image started as the monitor's G starts code, and a host for it.
class Target {
public:
    Target(const char* kind_name, Bytes image)
        : kind(Kind(kind_name)), cortex_m(kind.isa == Isa::CortexM),
          load(cortex_m ? CORTEX_M_LOADER_LOAD : ARM_LOADER_LOAD),
          mem(cortex_m ? UART_BASE_CORTEX_M : UART_BASE_ARM), core(kind, mem, Limits{4000000000ull, 60000}) {
        mem.Write(load, image.data(), image.size());
        mem.Write(Data(), Bytes(0x10000, 0).data(), 0x10000);
        for (int r = 4; r <= 11; ++r) core.Set(Reg(int(Reg::R0) + r), 0x01010101u * r);
        if (cortex_m) {
            core.Set(Reg::Sp, mem.Word(load));
            core.Set(Reg::Pc, mem.Word(load + 4));
            core.Set(Reg::Lr, kMonitorReturn | 1);
        } else {
            core.Set(Reg::Pc, load);
            core.Set(Reg::Lr, kMonitorReturn);
            core.Set(Reg::Sp, 0x00204000);
        }
        core.AddBreakpoint(kMonitorReturn);
    }

    uint32_t Data() const { return cortex_m ? CORTEX_M_DATA : ARM_DATA; }

    // Runs until n bytes came back.
    Bytes Ascii(const char* text, size_t n) {
        mem.rx.insert(mem.rx.end(), text, text + std::strlen(text));
        RunUntil([&] { return mem.tx.size() >= n; });
        Bytes out = mem.tx;
        mem.tx.clear();
        return out;
    }

    Answer Command(uint8_t type, const Bytes& payload) {
        ++seq;
        const Bytes f = Frame(type, seq, payload);
        const uint64_t start = core.Executed();
        mem.rx.insert(mem.rx.end(), f.begin(), f.end());
        RunUntil([&] { return mem.tx.size() >= 10 && mem.tx.size() >= 10u + (mem.tx[4] | mem.tx[5] << 8); });
        Answer a;
        a.instructions = core.Executed() - start;
        const Bytes& t = mem.tx;
        const size_t len = t[4] | t[5] << 8;
        EXPECT_EQ(t.size(), 10 + len) << "more than one frame came back";
        EXPECT_EQ(Get32(t, 6 + len), Crc(t.data() + 1, 5 + len));
        EXPECT_EQ(t[2] | t[3] << 8, seq);
        a.type = t[1];
        if (len >= 4) {
            a.status = Get32(t, 6);
            a.results.assign(t.begin() + 10, t.begin() + 6 + len);
        }
        mem.tx.clear();
        return a;
    }

    // DATA frames of the stream, then INFLATE; the INFLATE's answer.
    Answer Load(uint32_t dest, const Bytes& block, int strategy = Z_DEFAULT_STRATEGY) {
        const Bytes packed = Deflate(block, 9, strategy);
        for (size_t at = 0; at < packed.size(); at += 4000) {
            Bytes p;
            Put32(p, uint32_t(at));
            p.insert(p.end(), packed.begin() + at, packed.begin() + std::min(packed.size(), at + 4000));
            EXPECT_EQ(Command(LOADER_DATA, p).status, 0u);
        }
        Bytes args;
        for (uint32_t v : {dest, uint32_t(packed.size()), uint32_t(block.size()), Crc(block)}) Put32(args, v);
        return Command(LOADER_INFLATE, args);
    }

    // Runs to the end of the run (after RETURN).
    Outcome Finish() {
        Outcome o;
        for (int i = 0; i < 100000 && (o = Step()).stop == Stop::Running; ++i) continue;
        return o;
    }

    CoreKind kind;
    bool cortex_m;
    uint32_t load;
    UartMemory mem;
    Core core;
    uint16_t seq = 0;

private:
    Outcome Step() {
        Outcome o = core.Step(kSlice);
        mem.now_us += kSlice / kInstructionsPerUs;
        return o;
    }
    template <typename Done>
    void RunUntil(Done done) {
        for (int i = 0; i < 200000 && !done(); ++i) {
            Outcome o = Step();
            // RETURN's answer goes out and the run ends in the same step.
            if (done()) break;
            ASSERT_EQ(o.stop, Stop::Running) << StopName(o.stop) << " at pc " << std::hex << o.pc << " " << o.what;
        }
        ASSERT_TRUE(done()) << "no answer";
    }
};

}  // namespace

TEST(LoaderImage, LoadsChecksRunsAndReturnsOnEveryCore) {
    const Bytes text = Text(32768), random = PatternBytes(32768, 21);
    for (const char* kind : {"cortex-m0", "cortex-m3", "cortex-m4", "arm7", "arm9", "cortex-a5"}) {
        SCOPED_TRACE(kind);
        CoreKind k = Kind(kind);
        Bytes image = Image(k.isa == Isa::CortexM ? "loader_cortex_m.bin" : "loader_arm.bin");
        ASSERT_FALSE(image.empty());
        Target t(kind, image);
        const uint32_t data = t.Data();

        EXPECT_EQ(t.Ascii("T#", 3), Bytes({'B', 'Y', 'E'}));
        Answer hello = t.Command(LOADER_HELLO, {});
        ASSERT_EQ(hello.status, 0u);
        EXPECT_EQ(hello.type, LOADER_HELLO | 0x80);
        EXPECT_EQ(hello.results, Words({1, 4096, 32768, t.load, t.load + LOADER_SPAN - 1, 115200, t.cortex_m ? 0u : 1u}));

        Answer packed_text = t.Load(data, text);
        EXPECT_EQ(packed_text.status, 0u);
        Answer packed_random = t.Load(data + 0x8000, random);
        EXPECT_EQ(packed_random.status, 0u);
        // Every byte a Huffman-coded literal: the decoder's slowest case.
        Answer literals = t.Load(data + 0x10000, text, Z_HUFFMAN_ONLY);
        EXPECT_EQ(literals.status, 0u);
        Answer crc = t.Command(LOADER_CRC, Words({data, 0x10000}));
        EXPECT_EQ(crc.status, 0u);
        const Bytes both = Cat(text, random);
        EXPECT_EQ(crc.results, Words({Crc(both)}));
        Answer read = t.Command(LOADER_READ, Words({data + 0x8000 - 2, 4092}));
        EXPECT_EQ(read.results, Bytes(both.begin() + 0x8000 - 2, both.begin() + 0x8000 + 4090));
        EXPECT_EQ(t.Load(t.load + 0x8000, text).status, uint32_t(LOADER_OVERLAP));
        EXPECT_EQ(t.Command(LOADER_WRITE, Words({t.load + LOADER_SPAN - 4, 0})).status, uint32_t(LOADER_OVERLAP));

        // GO: code that returns 42 and spoils the registers the loader keeps.
        const uint32_t code = data + 0x10000;
        Bytes program;
        uint32_t entry;
        if (t.cortex_m) {
            program = Words({code + 0x400, code + 9});
            for (uint16_t h : {0x202A, 0x2400, 0x46A0, 0x46A3, 0x4770}) program.push_back(uint8_t(h)), program.push_back(uint8_t(h >> 8));
            entry = code;
        } else {
            program = Words({0xE3A0002A, 0xE3A04000, 0xE3A0B000, 0xE3A0D000, 0xE12FFF1E});
            entry = code;
        }
        t.mem.Write(code, Bytes(0x400, 0).data(), 0x400);  // memory there, as on a board
        Bytes write = Words({code});
        write.insert(write.end(), program.begin(), program.end());
        EXPECT_EQ(t.Command(LOADER_WRITE, write).status, 0u);
        const int kicks = t.mem.kicks;
        Answer go = t.Command(LOADER_GO, Words({entry}));
        EXPECT_EQ(go.status, 0u);
        EXPECT_EQ(go.results, Words({42}));
        EXPECT_GT(t.mem.kicks, kicks);
        // The loader still works after it, at a new rate too.
        EXPECT_EQ(t.Command(LOADER_CRC, Words({data, 0x8000})).results, Words({Crc(text)}));
        EXPECT_EQ(t.Command(LOADER_BAUD, Words({921600})).status, 0u);
        EXPECT_EQ(Get32(t.Command(LOADER_HELLO, {}).results, 20), 921600u);
        EXPECT_EQ(t.Command(LOADER_RETURN_CMD, {}).status, 0u);

        Outcome end = t.Finish();
        ASSERT_EQ(end.stop, Stop::Breakpoint) << StopName(end.stop) << " " << end.what;
        EXPECT_EQ(end.pc, kMonitorReturn);
        EXPECT_EQ(t.mem.ctrl, 0u);
        EXPECT_EQ(t.mem.baud, 115200u);
        EXPECT_EQ(t.mem.rates, std::vector<uint32_t>({115200, 921600, 115200}));
        for (int r = 4; r <= 11; ++r) EXPECT_EQ(t.core.Get(Reg(int(Reg::R0) + r)), 0x01010101u * r) << "r" << r;
        if (!t.cortex_m) {
            EXPECT_EQ(t.core.Get(Reg::Sp), 0x00204000u);
        }

        std::printf("loader on %s, instructions a byte of 32 KiB: INFLATE (with its CRC) of text %.1f (%zu bytes "
                    "deflated), of random data %.1f (stored), of text as literals only %.1f; CRC %.1f\n",
                    kind, packed_text.instructions / 32768.0, Deflate(text).size(), packed_random.instructions / 32768.0,
                    literals.instructions / 32768.0, crc.instructions / 65536.0);
    }
}
#endif
