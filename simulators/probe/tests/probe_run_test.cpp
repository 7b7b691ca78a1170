// Runs on the emulated core through the library's entry points, made the
// way the product makes them: registers, breakpoint, Go, then polls.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "../../flash/tests/flash_routine.h"
#include "layout.h"
#include "probe_sim_fixture.h"
#include "support/data_pattern.h"

namespace {

// These families keep the program counter in library register 9, as Target::PcRegister does; the
// others use register 15, and Start finds their entry through a vector table.
bool ArmFamily(int family) { return family == 7 || family == 9 || family == 15; }

// kDone is the whole status word after a command without errors; a refused one has error bits
// beside it, as in kDone | 4 for a locked sector.
constexpr U32 kDone = 2, kProgramRam = 0x5A000004;

class ProbeRun : public ProbeSim {
protected:
    // The word goes out least significant byte first: 0x11223344 is sent as 44 33 22 11. WriteMem
    // returns the number of bytes written, hence the 4. A failed ASSERT leaves only this helper,
    // and the calling test goes on.
    void WriteWord(U32 addr, U32 v) {
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        ASSERT_EQ(4, api().WriteMem(addr, 4, b));
    }
    void WriteBlock(U32 addr, const std::vector<uint8_t>& v) {
        ASSERT_EQ(int(v.size()), api().WriteMem(addr, U32(v.size()), v.data()));
    }

    // Halts and starts the code at addr as the product does for the family.
    void Start(int family, U32 addr) {
        // The registers below are set only once the core has halted. If ten polls do not show the
        // halt, the ASSERT returns before Go, so a scenario used with Start needs a halt_after
        // below 10.
        api().Halt();
        ASSERT_GE(PollsUntilHalted(10), 0);
        if (!ArmFamily(family)) {
            api().WriteReg(13, 0x20000400);
            // Bit 0 of the link register selects Thumb state, so the code's final bx lr goes to
            // address 0, where the breakpoint set below with address 1 ends the run.
            api().WriteReg(14, 1);
            // The entry is the second word of the vector table at addr without its Thumb bit:
            // 0x20000009 starts at 0x20000008. The table must therefore be in memory before Start.
            // Its first word is not used; the stack pointer is the fixed value above.
            api().WriteReg(15, ReadWord(addr + 4) & ~1u);
            bp_ = api().SetBPEx(1, 0xFFFFFFF2);
        } else {
            // 0xD3 is supervisor mode with IRQ and FIQ masked. Register 27 is the link register
            // the code then sees: with 0 in it, the code returns to address 0, where breakpoint
            // slot 0 is set.
            api().WriteReg(8, 0xD3);
            // Breakpoints are part of the state a target keeps between connections, so slot 0 is
            // emptied before it is set anew.
            api().ClrBP(0);
            api().WriteReg(27, 0);
            api().WriteReg(9, addr);
            api().SetBP(0, 0);
        }
        // Drops the calls made above, so that the log, and with it Notes(), begins at Go.
        ClearLog();
        api().Go();
    }

    // The "# probesim:" lines of the log.
    std::vector<std::string> Notes() const {
        std::vector<std::string> notes;
        // rfind from position 0 matches only at the start of the line. The prefix is 12 characters
        // long, so substr(12) is the bare note.
        for (const std::string& l : LogLines())
            if (l.rfind("# probesim: ", 0) == 0) notes.push_back(l.substr(12));
        return notes;
    }

    // In ProbeRun and its tests this name hides the fixture's free Word(const uint8_t*), which
    // goes the other way, from bytes to a word.
    void Word(U32 addr, U32 v) { WriteWord(addr, v); }

    // The polling routine of simulators/flash/tests, its parameters and a
    // 256-byte source in RAM; returns the parameter block.
    U32 LoadRoutine(int family, U32 ram, U32 regs, U32 dst) {
        // Layout from ram: vector table at 0, code at 0x100, parameters at 0x200, source at 0x400.
        // The parameters are written after the code, so a routine longer than 0x100 bytes (64
        // words) would have its end overwritten.
        const U32 params = ram + 0x200, src = ram + 0x400;
        const std::vector<uint32_t> code =
            ArmFamily(family) ? flashtest::ArmRoutine(params) : flashtest::ThumbRoutine(params);
        for (size_t i = 0; i < code.size(); ++i) Word(ram + 0x100 + 4 * U32(i), code[i]);
        // Each source byte holds its own offset: the first word is 0x03020100, the second
        // 0x07060504, the last 0xFFFEFDFC. A block programmed in the wrong order or place would
        // show.
        for (U32 i = 0; i < 256; i += 4) Word(src + i, 0x03020100u + 0x04040404u * (i / 4));
        // The last two words are results: the final status at offset 20 and the number of polls at
        // offset 24. The status starts as 0xFFFFFFFF, which is not kDone, so the test can tell
        // that the routine stored one.
        const U32 p[] = {regs, dst, src, 256, kProgramRam, 0xFFFFFFFF, 0};
        for (int i = 0; i < 7; ++i) Word(params + 4 * U32(i), p[i]);
        Word(ram, ram + 0x1000);  // a vector table for Cortex-M
        Word(ram + 4, ram + 0x101);
        return params;
    }

    // The handle from SetBPEx, for tests that clear the breakpoint themselves. It stays 0 on the
    // ARM families, which use slot 0 instead.
    int bp_ = 0;
};

// Thumb halfwords at 0x20000000 with a vector table in front of them.
std::string CortexMFixture(const std::vector<uint16_t>& code, const std::string& extra = "") {
    // The two leading words are the vector table, so the code begins at 0x20000008 and the entry
    // word is 0x20000009 with the Thumb bit. Text in extra must end with a newline, or it would
    // run into the mem line.
    std::string s = "[probe 1]\nfamily = 14\n" + extra + "mem = 0x20000000 0x20000400 0x20000009";
    // Two halfwords make one word, the earlier in the low half: BF00, BE00 become 0xBE00BF00. An
    // odd count is filled up with 0xBF00, a NOP.
    for (size_t i = 0; i < code.size(); i += 2)
        s += " " + std::to_string(code[i] | uint32_t(i + 1 < code.size() ? code[i + 1] : 0xBF00) << 16);
    return s + "\n";
}

}  // namespace

TEST_F(ProbeRun, TheCodeStopsTheRunOnBkptFaultAndBreakpoint) {
    struct Case {
        const char* what;
        std::vector<uint16_t> code;  // from 0x20000008
        int polls;                   // the first poll that sees the core halted
        U32 pc;
        const char* note;
    };
    // The expected pc is that of the stopping instruction itself, not the one after it: BKPT is
    // the second halfword, at 0x2000000A, and the faulting load the third, at 0x2000000C. The
    // longest case takes 752 instructions, which fit into the first poll's 1000.
    const Case cases[] = {
        {"BKPT", {0xBF00, 0xBE00}, 0, 0x2000000A, "run halted: BKPT at pc 0x2000000A"},
        // movs r0,#0xB0; lsls r0,r0,#24; ldr r1,[r0]
        {"bus fault",
         {0x20B0, 0x0600, 0x6801},
         0,
         0x2000000C,
         "run halted: fault at pc 0x2000000C: bus fault: read of 4 byte(s) at 0xB0000000 (no memory there)"},
        // movs r0,#1; bx lr: back to LR = 1, the breakpoint
        {"return", {0x2001, 0x4770}, 0, 0x00000000, "run halted: breakpoint at pc 0x00000000"},
        // movs r0,#0; 0x0A: adds r0,#1; cmp r0,#250; bne 0x0A; bx lr
        {"a loop", {0x2000, 0x3001, 0x28FA, 0xD1FC, 0x4770}, 0, 0x00000000, "run halted: breakpoint at pc 0x00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Load(CortexMFixture(c.code));
        Connect(1);
        Start(14, 0x20000000);
        EXPECT_EQ(c.polls, PollsUntilHalted(10));
        EXPECT_EQ(c.pc, api().ReadReg(15));
        EXPECT_EQ(std::vector<std::string>{c.note}, Notes());
        // Reaching the breakpoint does not use up its handle; it can still be cleared after the
        // halt.
        EXPECT_EQ(0, api().ClrBPEx(bp_));
    }
}

TEST_F(ProbeRun, EachPollMovesTheCoreOnByTheSameNumberOfInstructions) {
    // movs r0,#0; 0x0A: adds r0,#1; cmp r0,#250; bne 0x0A; bx lr: 2 + 3 * 250 instructions
    const std::vector<uint16_t> loop = {0x2000, 0x3001, 0x28FA, 0xD1FC, 0x4770};
    struct Case {
        int perPoll;
        int firstHalted;
    };
    // The loop needs 752 instructions, and the poll that completes them already reports the halt.
    // At 100 a poll, seven polls make 700 and the eighth, index 7, finishes; at 7 a poll, 107
    // polls make 749, so index 107 does.
    for (const Case& c : {Case{1000, 0}, Case{100, 7}, Case{10, 75}, Case{7, 107}}) {
        SCOPED_TRACE(c.perPoll);
        Load(CortexMFixture(loop, "instructions_per_poll = " + std::to_string(c.perPoll) + "\n"));
        Connect(1);
        Start(14, 0x20000000);
        EXPECT_EQ(c.firstHalted, PollsUntilHalted(1000));
        EXPECT_EQ(250u, api().ReadReg(0));
    }
}

// With go_return_after the polls alone decide when the run ends. The code would have stopped at
// poll 0 with a BKPT note; instead the halt comes at poll 3 and no note is logged.
TEST_F(ProbeRun, ScenarioCountsTakePrecedenceOverTheCode) {
    // The code would stop on BKPT at once; the scenario says three polls.
    Load(CortexMFixture({0xBE00}, "go_return_after = 3\n"));
    Connect(1);
    Start(14, 0x20000000);
    EXPECT_EQ(3, PollsUntilHalted(10));
    EXPECT_TRUE(Notes().empty());
    // And a loop that never stops is halted by Halt, as the scenario says.
    Load(CortexMFixture({0xE7FE}, "halt_after = 2\n"));  // b .
    Connect(1);
    Start(14, 0x20000000);
    EXPECT_EQ(-1, PollsUntilHalted(20));
    api().Halt();
    // Start has already used up halt_after = 2 for its own halt; the new Halt counts two running
    // polls again.
    EXPECT_EQ(2, PollsUntilHalted(10));
    EXPECT_EQ(0x20000008u, api().ReadReg(15));
}

TEST_F(ProbeRun, ARunawayKeepsRunningUntilHaltedAndItsWritesAreSeen) {
    // 0x08: ldr r1,[pc,#4]; 0x0A: adds r2,#1; 0x0C: str r2,[r1]; 0x0E: b 0x0A; 0x10: 0x20002000
    Load(CortexMFixture({0x4901, 0x3201, 0x600A, 0xE7FC, 0x2000, 0x2000}, "run_budget = 30000\n"));
    Connect(1);
    Start(14, 0x20000000);
    EXPECT_EQ(-1, PollsUntilHalted(5));
    const U32 early = ReadWord(0x20002000);  // read while running: what the core stored
    // Five polls are about 5,000 instructions, and a round of the loop takes three, so some 1,660
    // stores have been made by now.
    EXPECT_GT(early, 1000u);
    // At 1000 instructions a poll the budget of 30000 is gone well within these polls, yet the
    // core goes on reporting that it runs.
    EXPECT_EQ(-1, PollsUntilHalted(100));
    const U32 later = ReadWord(0x20002000);
    EXPECT_GT(later, early);
    EXPECT_LE(later, 30000u / 3 + 1);  // the budget stopped it
    const std::vector<std::string> notes = Notes();
    // One note, although many polls follow the end of the budget.
    ASSERT_EQ(1u, notes.size());
    // The last two digits of the pc are left open, since the budget may end on any instruction of
    // the loop.
    EXPECT_EQ(0u, notes[0].rfind("runaway: instruction budget used up at pc 0x200000", 0)) << notes[0];
    EXPECT_NE(std::string::npos, notes[0].find("; the core keeps running until halted")) << notes[0];
    api().Halt();
    EXPECT_EQ(0, PollsUntilHalted(1));
}

TEST_F(ProbeRun, HostWritesReachTheRunningCode) {
    // 0x08: ldr r1,[pc,#8]; 0x0A: ldr r0,[r1]; 0x0C: cmp r0,#0; 0x0E: beq 0x0A; 0x10: bkpt; 0x14: 0x20002000
    Load(CortexMFixture({0x4902, 0x6808, 0x2800, 0xD0FC, 0xBE00, 0xBF00, 0x2000, 0x2000}));
    Connect(1);
    // Zero keeps the loop at 0x0A to 0x0E spinning; the literal at 0x14 holds this address.
    WriteWord(0x20002000, 0);
    Start(14, 0x20000000);
    EXPECT_EQ(-1, PollsUntilHalted(20));
    WriteWord(0x20002000, 7);
    EXPECT_EQ(0, PollsUntilHalted(2));
    EXPECT_EQ(0x20000010u, api().ReadReg(15));
    EXPECT_EQ(7u, api().ReadReg(0));
}

TEST_F(ProbeRun, RegistersInTheLibrarysNumbering) {
    // ARM: mov r0,#5 (E3A00005); mov r1,lr (E1A0100E); bx lr (E12FFF1E) at 0x00200000
    Load("[probe 9]\nfamily = 9\nmem = 0x00200000 0xE3A00005 0xE1A0100E 0xE12FFF1E\n");
    Connect(9);
    // Registers 33 and 26 are written before Start and must read back unchanged after the run: the
    // code touches neither, and taking the core's registers back must not mix up the modes' banks.
    api().WriteReg(33, 0x12345678);  // the IRQ mode's LR
    api().WriteReg(26, 0x00208000);  // the supervisor stack pointer
    Start(9, 0x00200000);
    EXPECT_EQ(0, PollsUntilHalted(2));
    EXPECT_EQ(5u, api().ReadReg(0));
    // mov r1,lr copied the 0 that Start put into register 27, which ties that number to the
    // running mode's link register.
    EXPECT_EQ(0u, api().ReadReg(1));
    EXPECT_EQ(0u, api().ReadReg(9));
    EXPECT_EQ(0x12345678u, api().ReadReg(33));
    EXPECT_EQ(0x00208000u, api().ReadReg(26));
    EXPECT_EQ(0xD3u, api().ReadReg(8) & 0xFF);
    ClearLog();
    api().ReadReg(9);
    EXPECT_EQ(std::vector<std::string>{"JLINKARM_ReadReg reg=9 value=0x00000000"}, LogLines());
}

#ifdef KORVO_FIRMWARE_DIR
namespace {
// A file that cannot be opened gives an empty vector, which the caller checks.
std::vector<uint8_t> Image(const char* name) {
    std::ifstream f(std::string(KORVO_FIRMWARE_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
}  // namespace

TEST_F(ProbeRun, CrcAppletOnEveryFamily) {
    const std::vector<uint8_t> block = PatternBytes(65536, 3);
    for (int family : {3, 6, 14, 7, 9, 15}) {
        SCOPED_TRACE(family);
        const bool arm = ArmFamily(family);
        const U32 load = arm ? ARM_LOAD : CORTEX_M_LOAD, data = arm ? ARM_DATA : CORTEX_M_DATA;
        const std::vector<uint8_t> image = Image(arm ? "crc32_arm.bin" : "crc32_cortex_m.bin");
        ASSERT_FALSE(image.empty());
        Load("[probe 1]\nfamily = " + std::to_string(family) + "\n");
        Connect(1);
        WriteBlock(load, image);
        WriteBlock(data, block);
        // The mailbox takes the data address at offset 0 and the length at 4; the applet leaves
        // the checksum at 8 and its end mark at 12. Image, data and mailbox must be written before
        // Start, which reads the entry from the image on Cortex-M.
        WriteWord(MAILBOX_AT(load) + 0, data);
        WriteWord(MAILBOX_AT(load) + 4, U32(block.size()));
        Start(family, load);
        const int polls = PollsUntilHalted(5000);
        EXPECT_GT(polls, 100) << "64 KiB take more than 100 polls of 1000 instructions";
        EXPECT_EQ(Crc32(block), ReadWord(MAILBOX_AT(load) + 8));
        EXPECT_EQ(0x600DC0DEu, ReadWord(MAILBOX_AT(load) + 12));
        EXPECT_EQ(std::vector<std::string>{"run halted: breakpoint at pc 0x00000000"}, Notes());
        if (!arm) {
            // The stack pointer is back at the value Start gave it, so the applet left its stack
            // balanced.
            EXPECT_EQ(0x20000400u, api().ReadReg(13));
        }
    }
}
#endif

namespace {

std::string Hex(U32 v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", unsigned(v));
    return b;
}

bool Has(const std::vector<std::string>& notes, const std::string& note) {
    return std::find(notes.begin(), notes.end(), note) != notes.end();
}

}  // namespace

TEST_F(ProbeRun, ARoutineProgramsFlashThroughTheControllerAndPolls) {
    struct Case {
        int family;
        U32 ram, regs, flash;
    };
    for (const Case& c : {Case{14, 0x20000000, 0x40010000, 0x00000000}, Case{9, 0x00300000, 0xF0010000, 0x01000000}}) {
        SCOPED_TRACE(c.family);
        // A scenario with an error attaches no probe, so the count of 1 shows that the flash line
        // was accepted.
        ASSERT_EQ(1, Load("[probe 1]\nfamily = " + std::to_string(c.family) + "\nflash = default\n"));
        Connect(1);
        const U32 params = LoadRoutine(c.family, c.ram, c.regs, c.flash + 0x1000);
        // ARM starts at the code itself, Cortex-M at the table whose second word points to it.
        Start(c.family, ArmFamily(c.family) ? c.ram + 0x100 : c.ram);
        const int polls = PollsUntilHalted(100);
        EXPECT_GE(polls, 5) << "100 us at 48 MHz is 4,800 instructions, 1,000 a poll";
        EXPECT_EQ(ReadWord(params + 20), kDone);
        EXPECT_GE(ReadWord(params + 24), 4800u / 4);
        for (U32 i = 0; i < 256; i += 4) ASSERT_EQ(ReadWord(c.flash + 0x1000 + i), 0x03020100u + 0x04040404u * (i / 4));
        Word(c.flash + 0x1000, 0);
        EXPECT_EQ(ReadWord(c.flash + 0x1000), 0x03020100u) << "a WriteMem does not program";
        EXPECT_EQ(ReadWord(c.regs), ArmFamily(c.family) ? 0x4B570101u : 0x4B570001u) << "CHIPID";
        const std::vector<std::string> notes = Notes();
        EXPECT_TRUE(Has(notes, "flash: programmed 256 byte(s) at " + Hex(c.flash + 0x1000) + " from " +
                                   Hex(c.ram + 0x400)));
        EXPECT_TRUE(Has(notes, "flash: write of 4 byte(s) at " + Hex(c.flash + 0x1000) +
                                   " ignored: flash changes only through its controller"));
        api().Close();
    }
}

TEST_F(ProbeRun, TheFlashFileKeepsTheFlashAcrossCloseAndANewLibraryState) {
    const std::string file = dir_ + "/flash.bin";
    // A file left over would be loaded as the flash contents.
    std::remove(file.c_str());
    const std::string scenario = "[probe 1]\nflash_file = " + file + "\nflash = lock=5\n";
    ASSERT_EQ(1, Load(scenario));
    Connect(1);
    Word(0x20000000, 0xC0FFEE00);
    // The host drives the controller: ADDR, SRC, LEN, CMD.
    Word(0x4001000C, 0x800);
    Word(0x40010010, 0x20000000);
    Word(0x40010014, 4);
    Word(0x40010008, kProgramRam);
    EXPECT_EQ(ReadWord(0x40010004), kDone);
    Word(0x4001000C, 0x5000);  // sector 5, locked
    // Only ADDR was rewritten; SRC and LEN still hold the values of the first command.
    Word(0x40010008, kProgramRam);
    EXPECT_EQ(ReadWord(0x40010004), kDone | 4) << "ELOCK";
    api().Close();
    std::ifstream f(file, std::ios::binary);
    const std::vector<char> saved((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(saved.size(), 512u * 1024) << "written on Close";
    // 0xC0FFEE00 is stored least significant byte first, so its 00 is at 0x800 and its C0 at
    // 0x803.
    EXPECT_EQ(uint8_t(saved[0x800]), 0x00);
    EXPECT_EQ(uint8_t(saved[0x803]), 0xC0);
    // A new scenario text starts the library's targets afresh: only the file holds the flash.
    ASSERT_EQ(1, Load(scenario + "# again\n"));
    Connect(1);
    EXPECT_EQ(ReadWord(0x800), 0xC0FFEE00u);
    EXPECT_EQ(ReadWord(0x20000000), 0u) << "RAM is the scenario's";
}

TEST_F(ProbeRun, PowerLossTurnsTheTargetOffUntilTheNextOpen) {
    const std::string file = dir_ + "/lossy.bin";
    std::remove(file.c_str());
    ASSERT_EQ(1, Load("[probe 1]\nflash_file = " + file + "\nflash_fault = power-loss=1\nfill = 0x11\n"));
    Connect(1);
    // The source word differs from the fill byte 0x11, so the last check can tell lost RAM from
    // kept RAM.
    Word(0x20000000, 0);
    Word(0x4001000C, 0x100);
    Word(0x40010010, 0x20000000);
    Word(0x40010014, 4);
    // The command itself is accepted; the failure shows at the next access, the status read below.
    Word(0x40010008, kProgramRam);
    uint8_t b[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    EXPECT_EQ(-1, api().ReadMem(0x40010004, 4, b)) << "the page ends, the power fails";
    EXPECT_EQ(b[0], 0xA5) << "a failed read leaves the destination as it was";
    const std::vector<std::string> notes = Notes();
    EXPECT_TRUE(Has(notes, "flash: power lost after 1 programmed page(s)"));
    EXPECT_TRUE(Has(notes, "power lost: the target is off until the next JLINKARM_Open"));
    ClearLog();
    EXPECT_EQ(-1, api().ReadMem(0x100, 4, b)) << "no target to talk to";
    // Non-zero, so that a caller waiting for a halt gets out of its loop.
    EXPECT_NE(0, api().IsHalted());
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"JLINKARM_ReadMem addr=0x00000100 n=4 -> -1", "JLINKARM_IsHalted -> -1"}))
        << "the connection went with the power";
    std::ifstream f(file, std::ios::binary);
    const std::vector<char> saved((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(saved.size(), 512u * 1024);
    EXPECT_EQ(uint8_t(saved[0x100]), 0x00) << "the flash file as it stood";
    ASSERT_EQ(0, api().Open()) << "power is back";
    EXPECT_EQ(ReadWord(0x100), 0u);
    EXPECT_EQ(ReadWord(0x20000000), 0x11111111u) << "RAM was lost";
}
