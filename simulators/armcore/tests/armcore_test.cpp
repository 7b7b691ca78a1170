// The emulated core against the project's firmware and small hand-made
// instruction fixtures.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "armcore.h"
#include "layout.h"
#include "support/data_pattern.h"
#include "test_memory.h"

using namespace armcore;
using namespace armcore_test;

namespace {

// Thumb halfwords at 0x20000000, started with LR at the monitor's return.
struct ThumbFixture {
    // The code goes into mem after core is built on it, yet before the first step. Members are
    // initialised in declaration order, so mem has to stay above core.
    explicit ThumbFixture(std::vector<uint16_t> code, Limits limits = {}) : core(Kind("cortex-m4"), mem, limits) {
        mem.Write(kAt, code.data(), code.size() * 2);
        core.Set(Reg::Sp, 0x20000400);
        // Bit 0 marks a Thumb return address. An M core has no ARM state, so bx to an even address
        // would fault instead of returning.
        core.Set(Reg::Lr, kMonitorReturn | 1);
        core.Set(Reg::Pc, kAt);
        // Turns the code's own return into Stop::Breakpoint.
        core.AddBreakpoint(kMonitorReturn);
    }
    static constexpr uint32_t kAt = 0x20000000;
    TestMemory mem;
    Core core;
};

}  // namespace

// Maps family numbers to a core kind, with 0 falling to cortex-m4 as 14 does. Looking up a name
// also resolves short forms and refuses unknown ones.
TEST(ArmCoreKinds, FamiliesAndNamesChooseTheInstructionSet) {
    struct Case {
        int family;
        Isa isa;
        const char* name;
    };
    for (const Case& c : {Case{7, Isa::Arm, "arm7tdmi"}, Case{9, Isa::Arm, "arm926"}, Case{15, Isa::Arm, "cortex-a5"},
                          Case{3, Isa::CortexM, "cortex-m3"}, Case{6, Isa::CortexM, "cortex-m0"},
                          Case{14, Isa::CortexM, "cortex-m4"}, Case{0, Isa::CortexM, "cortex-m4"}}) {
        CoreKind k = KindForFamily(c.family);
        EXPECT_EQ(k.isa, c.isa) << c.family;
        EXPECT_EQ(k.name, c.name) << c.family;
    }
    CoreKind k;
    EXPECT_TRUE(KindByName("arm9", k));
    // The short form is replaced by the full name in the result.
    EXPECT_EQ(k.name, "arm926");
    EXPECT_FALSE(KindByName("z80", k));
}

// The monitor's return address must lie inside the map although no code is loaded there, because
// returning code branches to it. On the M profile 0xE0100000 is the first address past the private
// peripheral bus.
TEST(ArmCoreKinds, MemoryMapHasHolesWhereNoMemoryIs) {
    EXPECT_TRUE(InMemoryMap(Isa::CortexM, 0x20000000));
    EXPECT_TRUE(InMemoryMap(Isa::CortexM, kMonitorReturn));
    EXPECT_FALSE(InMemoryMap(Isa::CortexM, 0xA0000000));
    EXPECT_FALSE(InMemoryMap(Isa::CortexM, 0xE0100000));
    EXPECT_TRUE(InMemoryMap(Isa::Arm, ARM_LOAD));
    EXPECT_TRUE(InMemoryMap(Isa::Arm, 0xFFFFF240));
    EXPECT_FALSE(InMemoryMap(Isa::Arm, 0x90000000));
}

// Runs each fragment to its end and checks reason, pc and address. A fault leaves pc at the
// instruction that failed: two halfwords come before the bad ldr, so it is at + 4. The address is
// the one accessed, 0xB0 << 24 = 0xB0000000, and 4 more for the str with its offset. It is 0 where
// no access was at fault.
TEST(ArmCoreStops, EachWayARunEnds) {
    struct Case {
        const char* what;
        std::vector<uint16_t> code;
        Stop stop;
        uint32_t pc;
        uint32_t address;
    };
    const uint32_t at = ThumbFixture::kAt;
    const Case cases[] = {
        // movs r0,#1; bx lr
        {"return to the monitor", {0x2001, 0x4770}, Stop::Breakpoint, kMonitorReturn, 0},
        // nop; bkpt #0
        {"BKPT", {0xBF00, 0xBE00}, Stop::Bkpt, at + 2, 0},
        // movs r0,#0xB0; lsls r0,r0,#24; ldr r1,[r0]
        {"read where no memory is", {0x20B0, 0x0600, 0x6801}, Stop::Fault, at + 4, 0xB0000000},
        // movs r0,#0xB0; lsls r0,r0,#24; str r0,[r0,#4]
        {"write where no memory is", {0x20B0, 0x0600, 0x6040}, Stop::Fault, at + 4, 0xB0000004},
        // udf #0
        {"undefined instruction", {0xDE00}, Stop::Fault, at, 0},
        // movs r0,#0x21; lsls r0,r0,#24; adds r0,#1; bx r0: into SRAM that nothing was loaded into
        {"jump where nothing was loaded", {0x2021, 0x0600, 0x3001, 0x4700}, Stop::Fault, 0x21000000, 0x21000000},
    };
    for (const Case& c : cases) {
        ThumbFixture f(c.code);
        // A count of 0 sets no limit on the step, so only the code itself or the run's limits end
        // it.
        Outcome o = f.core.Step(0);
        EXPECT_EQ(o.stop, c.stop) << c.what << ": " << StopName(o.stop) << " " << o.what;
        EXPECT_EQ(o.pc, c.pc) << c.what;
        EXPECT_EQ(o.address, c.address) << c.what;
        if (c.stop == Stop::Fault) {
            EXPECT_FALSE(o.what.empty()) << c.what;
        }
        // An ended run stays ended.
        EXPECT_EQ(f.core.Step(0).stop, c.stop) << c.what;
    }
}

// The budget covers the whole run, not one step: after 3000 and 3000 instructions the unlimited
// step has 4000 left and stops at exactly 10000. Running means only that the step's own count was
// used up.
TEST(ArmCoreStops, BudgetEndsALoopAndStepsCountInstructions) {
    ThumbFixture f({0xE7FE}, Limits{10000, 10000});  // b .
    Outcome o = f.core.Step(3000);
    EXPECT_EQ(o.stop, Stop::Running);
    EXPECT_EQ(f.core.Executed(), 3000u);
    o = f.core.Step(3000);
    EXPECT_EQ(o.stop, Stop::Running);
    // The branch goes to itself, so pc has not moved.
    EXPECT_EQ(o.pc, ThumbFixture::kAt);
    o = f.core.Step(0);
    EXPECT_EQ(o.stop, Stop::Budget);
    EXPECT_EQ(f.core.Executed(), 10000u);
}

// A memory with a clock that renews the run's limits from its device, as
// a watchdog kick does, for its first `renewals` ticks.
class RenewingMemory : public TestMemory {
public:
    // The slice length in instructions, after which the core calls Elapsed.
    uint64_t Tick() const override { return 1000; }
    void Elapsed(uint64_t, DeviceAccess&) override {
        if (renewals > 0 && core) --renewals, core->Renew();
    }
    // Set after the Core is built, since the memory has to exist first. Until then Elapsed does
    // nothing.
    Core* core = nullptr;
    int renewals = 0;
};

// With one renewal, at 1000 instructions, the run ends at 1000 + 10000 = 11000. With 20, the last
// comes at 20000 and the end at 30000. With none it is the plain budget of 10000.
TEST(ArmCoreStops, ARenewalRestartsTheBudgetAtTheNextSlice) {
    for (int renewals : {0, 1, 20}) {
        RenewingMemory mem;
        const uint16_t loop = 0xE7FE;  // b .
        mem.Write(ThumbFixture::kAt, &loop, 2);
        // The wall-clock limit is a minute, long enough that the budget is what ends the loop.
        Core core(Kind("cortex-m4"), mem, Limits{10000, 60000});
        core.Set(Reg::Pc, ThumbFixture::kAt);
        mem.core = &core;
        mem.renewals = renewals;
        EXPECT_EQ(core.Step(0).stop, Stop::Budget) << renewals;
        // Each renewal at a slice's end: the budget counts from there.
        EXPECT_EQ(core.Executed(), 10000u + 1000u * uint64_t(renewals)) << renewals;
    }
}

// The budget is far beyond what 50 ms can execute, so only the clock can end this loop.
TEST(ArmCoreStops, WallClockEndsALoopThatTheBudgetWouldNot) {
    ThumbFixture f({0xE7FE}, Limits{UINT64_MAX / 2, 50});
    Outcome o = f.core.Step(0);
    EXPECT_EQ(o.stop, Stop::WallClock);
}

// A cancel may even come before the new thread has entered Step, so the core has to remember it
// until then.
TEST(ArmCoreStops, ACancelFromAnotherThreadEndsTheStepWheneverItComes) {
    // Also in the step's first moments, before the engine runs: the engine
    // itself forgets a stop that comes before it has started. A cancel
    // lost so would run for the hour: ctest's time-out ends the test.
    for (int i = 0; i < 2000; ++i) {
        ThumbFixture f({0xE7FE}, Limits{UINT64_MAX / 2, 3600000});  // b .
        Outcome o;
        std::thread run([&] { o = f.core.Step(0); });
        // Varies the delay from 0 to 1980 turns in steps of 20, each used 20 times over the 2000
        // rounds, so that cancels land at different moments of the start. The volatile counter
        // keeps the compiler from removing the empty loop.
        for (volatile int spin = 0; spin < (i % 100) * 20; spin = spin + 1) {
        }
        f.core.Cancel();
        // The thread writes o by reference, so it may be read only after the join.
        run.join();
        ASSERT_EQ(o.stop, Stop::Cancelled) << StopName(o.stop);
    }
}

// A breakpoint stops before its instruction is executed: with one at the second add, r0 is 1. When
// the run starts on a breakpoint, that one is passed the first time and stops the run on the way
// round, after both adds.
TEST(ArmCoreStops, BreakpointsStopAndAStartAtOneLeavesItFirst) {
    // 0: adds r0,#1; 2: adds r0,#1; 4: b 0
    ThumbFixture f({0x3001, 0x3001, 0xE7FC});
    f.core.Set(Reg::R0, 0);
    f.core.AddBreakpoint(ThumbFixture::kAt + 2);
    Outcome o = f.core.Step(0);
    EXPECT_EQ(o.stop, Stop::Breakpoint);
    EXPECT_EQ(o.pc, ThumbFixture::kAt + 2);
    EXPECT_EQ(f.core.Get(Reg::R0), 1u);

    ThumbFixture g({0x3001, 0x3001, 0xE7FC});
    g.core.Set(Reg::R0, 0);
    g.core.AddBreakpoint(ThumbFixture::kAt);
    o = g.core.Step(0);
    EXPECT_EQ(o.stop, Stop::Breakpoint);
    EXPECT_EQ(o.pc, ThumbFixture::kAt);
    EXPECT_EQ(g.core.Get(Reg::R0), 2u);  // once round the loop

    // With the breakpoint removed again, nothing but the budget of 1000 can end the loop.
    ThumbFixture h({0x3001, 0x3001, 0xE7FC}, Limits{1000, 10000});
    h.core.AddBreakpoint(ThumbFixture::kAt + 2);
    h.core.RemoveBreakpoint(ThumbFixture::kAt + 2);
    EXPECT_EQ(h.core.Step(0).stop, Stop::Budget);
}

// An ARM core has separate lr, sp and spsr for its modes. Each must be reachable by its own name
// whatever the current mode is, and the plain name must mean the current mode's copy.
TEST(ArmCoreRegisters, BankedRegistersKeepTheirModes) {
    TestMemory mem;
    Core core(Kind("arm9"), mem, {});
    // Mode bits 0x13 are supervisor. Set first, so that Lr below means LrSvc.
    core.Set(Reg::Psr, 0xD3);
    core.Set(Reg::LrSvc, 0x11111111);
    core.Set(Reg::LrIrq, 0x22222222);
    core.Set(Reg::SpUsr, 0x33333333);
    core.Set(Reg::SpsrSvc, 0x600000D3);
    EXPECT_EQ(core.Get(Reg::LrSvc), 0x11111111u);
    EXPECT_EQ(core.Get(Reg::Lr), 0x11111111u);  // the current mode is supervisor
    EXPECT_EQ(core.Get(Reg::LrIrq), 0x22222222u);
    EXPECT_EQ(core.Get(Reg::SpUsr), 0x33333333u);
    EXPECT_EQ(core.Get(Reg::SpsrSvc), 0x600000D3u);
    // Writing the other modes' registers must not leave the core in one of those modes. The low
    // five bits hold the mode.
    EXPECT_EQ(core.Get(Reg::Psr) & 0x1F, 0x13u);
}

// The core works on its own copy of memory. Its writes reach the host through Flush, and the
// host's writes reach it through Reload.
TEST(ArmCoreMemory, OnlyChangedPiecesGoBackAndHostWritesReachARun) {
    // ldr r1,[r0]; str r1,[r0,#4]... : r0 = data; copy word 0 to word 1; bkpt
    ThumbFixture f({0x6801, 0x6041, 0xBE00});
    const uint32_t data = 0x20030000;
    f.mem.Word(data, 0xCAFEF00D);
    f.core.Set(Reg::R0, data);
    EXPECT_EQ(f.core.Step(0).stop, Stop::Bkpt);
    f.core.Flush();
    EXPECT_EQ(f.mem.stored, std::vector<uint32_t>{data});  // one 4 KiB piece, not the code's chunk
    EXPECT_EQ(f.mem.Word(data + 4), 0xCAFEF00Du);
    f.core.Flush();
    // The first flush left nothing changed, so the second stores nothing and the count stays at 1.
    EXPECT_EQ(f.mem.stored.size(), 1u);

    // A loop reading a flag that the host sets between steps.
    // 0: ldr r1,[r0]; 2: cmp r1,#0; 4: beq 0; 6: bkpt
    ThumbFixture g({0x6801, 0x2900, 0xD0FC, 0xBE00});
    g.mem.Word(data, 0);
    g.core.Set(Reg::R0, data);
    // The flag is 0, so the loop uses up the whole step. By now the core has its own copy of the
    // word.
    EXPECT_EQ(g.core.Step(1000).stop, Stop::Running);
    g.mem.Word(data, 1);
    // Names just the four changed bytes. The next load then sees 1, the branch falls through and
    // bkpt ends the run.
    g.core.Reload(data, 4);
    EXPECT_EQ(g.core.Step(1000).stop, Stop::Bkpt);
}

#ifdef KORVO_FIRMWARE_DIR
// The mailbox holds the data address at +0 and the length at +4. The applet answers with the CRC
// at +8 and a done mark at +12. The same block must give the host's CRC on each kind.
TEST(ArmCoreFirmware, CrcAppletMatchesTheHostOnEveryCore) {
    struct Case {
        const char* kind;
        const char* image;
        uint32_t load, data;
    };
    // 65539 bytes is no multiple of four, so code that works by words also has a tail of three to
    // handle.
    const std::vector<uint8_t> block = PatternBytes(65536 + 3, 5);
    for (const Case& c :
         {Case{"cortex-m0", "crc32_cortex_m.bin", CORTEX_M_LOAD, CORTEX_M_DATA},
          Case{"cortex-m3", "crc32_cortex_m.bin", CORTEX_M_LOAD, CORTEX_M_DATA},
          Case{"cortex-m4", "crc32_cortex_m.bin", CORTEX_M_LOAD, CORTEX_M_DATA},
          Case{"arm7", "crc32_arm.bin", ARM_LOAD, ARM_DATA}, Case{"arm9", "crc32_arm.bin", ARM_LOAD, ARM_DATA},
          Case{"cortex-a5", "crc32_arm.bin", ARM_LOAD, ARM_DATA}}) {
        SCOPED_TRACE(c.kind);
        std::vector<uint8_t> image = Image(c.image);
        ASSERT_FALSE(image.empty()) << c.image;
        TestMemory mem;
        mem.Write(c.load, image.data(), image.size());
        mem.Write(c.data, block.data(), block.size());
        const uint32_t box = MAILBOX_AT(c.load);
        mem.Word(box + 0, c.data);
        mem.Word(box + 4, uint32_t(block.size()));
        CoreKind kind = Kind(c.kind);
        Core core(kind, mem, {});
        if (kind.isa == Isa::CortexM) {
            // The M image begins with its vector table: the first word is the stack pointer, the
            // second the entry. The test loads both by hand, as a reset would. The ARM image is
            // entered at its first byte.
            core.Set(Reg::Sp, mem.Word(c.load));
            core.Set(Reg::Pc, mem.Word(c.load + 4));
            core.Set(Reg::Lr, kMonitorReturn | 1);
        } else {
            core.Set(Reg::Pc, c.load);
            // No bit 0 here: on this core a return by bx would take it as a switch to Thumb.
            core.Set(Reg::Lr, kMonitorReturn);
            core.Set(Reg::Sp, 0x1234);  // the applet keeps the caller's stack pointer as it found it
        }
        core.AddBreakpoint(kMonitorReturn);
        Outcome o = core.Step(0);
        ASSERT_EQ(o.stop, Stop::Breakpoint) << StopName(o.stop) << " " << o.what;
        EXPECT_EQ(o.pc, kMonitorReturn);
        // Until the flush the mailbox results may exist only in the core's copy.
        core.Flush();
        EXPECT_EQ(mem.Word(box + 8), Crc32(block));
        EXPECT_EQ(mem.Word(box + 12), 0x600DC0DEu);
        if (kind.isa == Isa::Arm) {
            EXPECT_EQ(core.Get(Reg::Sp), 0x1234u);
        }
    }
}

// This application does not return, so running out of budget is the expected end. The mailbox
// gives address, length and pattern, and the code adds a done mark at +12 and a counter at +16.
TEST(ArmCoreFirmware, FillApplicationFillsThenRunsUntilTheBudget) {
    std::vector<uint8_t> image = Image("fill_cortex_m.bin");
    ASSERT_FALSE(image.empty());
    TestMemory mem;
    mem.Write(CORTEX_M_LOAD, image.data(), image.size());
    const uint32_t box = MAILBOX_AT(CORTEX_M_LOAD);
    mem.Word(box + 0, CORTEX_M_DATA);
    mem.Word(box + 4, 4096);
    mem.Word(box + 8, 0xA5A55A5A);
    Core core(Kind("cortex-m4"), mem, Limits{2000000, 10000});
    core.Set(Reg::Sp, mem.Word(CORTEX_M_LOAD));
    core.Set(Reg::Pc, mem.Word(CORTEX_M_LOAD + 4));
    core.Set(Reg::Lr, kMonitorReturn | 1);
    core.AddBreakpoint(kMonitorReturn);
    EXPECT_EQ(core.Step(0).stop, Stop::Budget);
    core.Flush();
    EXPECT_EQ(mem.Word(CORTEX_M_DATA), 0xA5A55A5Au);
    // The last word of the 4096 bytes has the pattern, and the word after it still reads as
    // untouched, so the fill kept to its length.
    EXPECT_EQ(mem.Word(CORTEX_M_DATA + 4092), 0xA5A55A5Au);
    EXPECT_EQ(mem.Word(CORTEX_M_DATA + 4096), 0xFFFFFFFFu);
    EXPECT_EQ(mem.Word(box + 12), 0x600DC0DEu);
    EXPECT_GT(mem.Word(box + 16), 1000u);  // the heartbeat went on
}
#endif
