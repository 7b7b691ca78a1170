// Loads the built substitute probe library the way the product does (by
// name, through the loader's search path) and drives it with scenario files.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "probe_sim_fixture.h"

namespace {

// ---- exports ------------------------------------------------------------------------

TEST_F(ProbeSim, ExportsEveryEntryPointByItsPlainName) {
    // dlsym finds a name only as it was exported, so an entry point with a C++ mangled name would
    // fail here. EXPECT rather than ASSERT lists all missing names in one run.
    void* h = Lib().handle;
    for (const char* name : kCalledNames) EXPECT_NE(nullptr, dlsym(h, name)) << name;
    for (const char* name : kUnusedNames) EXPECT_NE(nullptr, dlsym(h, name)) << name;
}

TEST_F(ProbeSim, UnusedEntryPointsLogTheirNameAndReturnZero) {
    // An empty text is a valid scenario, and Load leaves the log empty for the comparison below.
    Load("");
    std::vector<std::string> expected;
    for (const char* name : kUnusedNames) {
        // The functions are looked up by name because Api has no fields for them. One type serves
        // for all, as only the returned 0 is checked.
        auto f = reinterpret_cast<int (*)()>(dlsym(Lib().handle, name));
        ASSERT_NE(nullptr, f) << name;
        EXPECT_EQ(0, f()) << name;
        expected.push_back(name);
    }
    EXPECT_EQ(expected, LogLines());
}

// ---- listing and selection -----------------------------------------------------------

TEST_F(ProbeSim, WithoutScenarioVariableNoProbeIsAttached) {
    unsetenv("KORVO_PROBE_SCENARIO");
    // An entry takes 264 bytes with the serial number in the first four. The 0xEE filling shows
    // which bytes the library wrote.
    std::vector<uint8_t> list(50 * 264, 0xEE);
    EXPECT_EQ(0, api().GetList(1, list.data(), 50));
    EXPECT_EQ(0xEE, list[0]);
    // Without a probe, Open and the selection fail as well, and the failures are logged with their
    // results.
    EXPECT_NE(0, api().Open());
    EXPECT_EQ(-1, api().SelectByUSBSN(123));
    EXPECT_EQ((std::vector<std::string>{"JLINKARM_EMU_GetList hostIfs=1 max=50 -> 0", "JLINKARM_Open -> -1",
                                        "JLINKARM_EMU_SelectByUSBSN 123 -> -1"}),
              LogLines());
}

TEST_F(ProbeSim, ListsSerialNumbersInOrderInWholeEntries) {
    Load("[probe 111]\n[probe 222]\n[probe 0x30]\n");
    std::vector<uint8_t> list(50 * 264, 0xEE);
    ASSERT_EQ(3, api().GetList(1, list.data(), 50));
    // Serial numbers may be given in decimal or hexadecimal; 0x30 is 48. The entries keep the
    // order of the sections.
    EXPECT_EQ(111u, Word(&list[0 * 264]));
    EXPECT_EQ(222u, Word(&list[1 * 264]));
    EXPECT_EQ(0x30u, Word(&list[2 * 264]));
    // The rest of a used entry must be cleared, not left as the caller had it.
    for (size_t i = 4; i < 264; ++i) ASSERT_EQ(0, list[i]) << "byte " << i << " of entry 0";
    EXPECT_EQ(0xEE, list[3 * 264]) << "entries past the count stay untouched";
    // Probes are on USB only.
    EXPECT_EQ(0, api().GetList(2, list.data(), 50));
}

TEST_F(ProbeSim, ReportsMoreProbesThanTheCapacityAndFillsOnlyTheCapacity) {
    // Two of the 60 probes are described; the other 58 are generated and numbered from 5000. Entry
    // i thus has serial 5000 + i - 2: entry 49 is 5047, and the last one is 5057.
    Load("attached = 60\nextra_serial_base = 5000\n[probe 17]\nfamily = 7\n[probe 18]\n");
    // The buffer has room for all 60 entries although the first call names a capacity of 50, so a
    // write past the capacity lands in the 0xEE filling and can be seen.
    std::vector<uint8_t> list(60 * 264, 0xEE);
    ASSERT_EQ(60, api().GetList(1, list.data(), 50));
    EXPECT_EQ(5047u, Word(&list[49 * 264]));
    EXPECT_EQ(0xEEEEEEEEu, Word(&list[50 * 264])) << "entry 50 lies beyond the capacity";

    ASSERT_EQ(60, api().GetList(1, list.data(), 60));
    EXPECT_EQ(17u, Word(&list[0]));
    EXPECT_EQ(18u, Word(&list[264]));
    for (int i = 2; i < 60; ++i) EXPECT_EQ(U32(5000 + i - 2), Word(&list[size_t(i) * 264])) << i;

    // A generated probe is a default target that can be selected and opened.
    EXPECT_EQ(0, api().SelectByUSBSN(5057));
    EXPECT_EQ(0, api().Open());
    EXPECT_EQ(3, api().GetDeviceFamily());
    // 5058 is one past the last generated serial number.
    EXPECT_EQ(-1, api().SelectByUSBSN(5058));
    EXPECT_EQ("JLINKARM_EMU_GetList hostIfs=1 max=50 -> 60", LogLines().at(0));
}

// attached also cuts the list short: the second probe is described but neither counted nor
// selectable.
TEST_F(ProbeSim, AttachedCountBelowTheListedProbesHidesTheRest) {
    Load("attached = 1\n[probe 1]\n[probe 2]\n");
    EXPECT_EQ(1, api().GetList(1, nullptr, 0));
    EXPECT_EQ(0, api().SelectByUSBSN(1));
    EXPECT_EQ(-1, api().SelectByUSBSN(2));
}

TEST_F(ProbeSim, SelectionBySerialChoosesTheTarget) {
    Load("[probe 1001]\nfamily = 7\n[probe 1002]\nfamily = 14\n");
    Connect(1002);
    EXPECT_EQ(14, api().GetDeviceFamily());
    // Connect switches targets without a Close in between; the new selection takes effect at Open.
    Connect(1001);
    EXPECT_EQ(7, api().GetDeviceFamily());
    // An unknown serial selects nothing, and Open then takes the first probe.
    Connect(1002);
    // The failed selection also drops the earlier one: were 1002 still selected, the family below
    // would be 14 and not 7.
    EXPECT_EQ(-1, api().SelectByUSBSN(4242));
    EXPECT_EQ(0, api().Open());
    EXPECT_EQ(7, api().GetDeviceFamily());
}

TEST_F(ProbeSim, FailingOpenLeavesNoConnection) {
    Load("[probe 1]\nopen_fails = yes\nfamily = 9\n[probe 2]\n");
    ASSERT_EQ(0, api().SelectByUSBSN(1));
    EXPECT_NE(0, api().Open());
    // Values that a failed read must leave in place; the failed write's log line below shows the
    // same bytes.
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_NE(0, api().ReadMem(0, 4, b));
    EXPECT_EQ(1, b[0]);
    EXPECT_EQ(-1, api().WriteMem(0, 4, b));
    EXPECT_EQ(-1, api().GetDeviceFamily());
    // A caller that waits for a halt after a failed open must not hang.
    api().Halt();
    EXPECT_NE(0, api().IsHalted());
    // Calls without a connection are still logged, each with the result the caller got; the
    // refused write shows its data too.
    EXPECT_EQ((std::vector<std::string>{"JLINKARM_EMU_SelectByUSBSN 1 -> 0", "JLINKARM_Open -> -1",
                                        "JLINKARM_ReadMem addr=0x00000000 n=4 -> -1",
                                        "JLINKARM_WriteMem addr=0x00000000 n=4 data=01020304 -> -1",
                                        "JLINKARM_GetDeviceFamily -> -1", "JLINKARM_Halt", "JLINKARM_IsHalted -> -1"}),
              LogLines());
    // The failure belongs to probe 1 alone; the next probe opens as usual.
    Connect(2);
    EXPECT_EQ(3, api().GetDeviceFamily());
}

TEST_F(ProbeSim, TifSelectFollowsSwdSupport) {
    struct Case {
        const char* swd;
        int iface;
        bool ok;
    };
    // Interface 1 needs swd = yes, 0 works without it, and 3 is refused even when swd is on.
    const Case cases[] = {{"yes", 1, true}, {"no", 1, false}, {"no", 0, true}, {"yes", 3, false}};
    for (const Case& c : cases) {
        Load(std::string("[probe 5]\nswd = ") + c.swd + "\n");
        Connect(5);
        EXPECT_EQ(c.ok, api().TIF_Select(c.iface) == 0) << "swd=" << c.swd << " iface=" << c.iface;
    }
}

// ---- execution control ----------------------------------------------------------------

TEST_F(ProbeSim, HaltTakesTheConfiguredNumberOfPolls) {
    struct Case {
        const char* after;
        int firstHaltedPoll;
    };
    // The number is that of the polls after Halt that still say running: with 3, polls 0 to 2
    // return 0 and poll 3 is the first to see the halt.
    const Case cases[] = {{"0", 0}, {"3", 3}, {"never", -1}};
    for (const Case& c : cases) {
        Load(std::string("[probe 9]\nhalt_after = ") + c.after + "\n");
        Connect(9);
        // This poll comes before Halt and must not count towards halt_after.
        EXPECT_EQ(0, api().IsHalted()) << "the core runs after Open";
        api().Halt();
        EXPECT_EQ(c.firstHaltedPoll, PollsUntilHalted(1000)) << "halt_after=" << c.after;
        if (c.firstHaltedPoll >= 0) {
            EXPECT_NE(0, api().IsHalted()) << "stays halted";
            // A second Halt must not start the count again: with halt_after = 3 the next poll
            // would then say running.
            api().Halt();
            EXPECT_NE(0, api().IsHalted()) << "halting a halted core is immediate";
        }
    }
}

TEST_F(ProbeSim, CodeStartedByGoReturnsAfterTheConfiguredPolls) {
    struct Case {
        const char* after;
        int firstHaltedPoll;
    };
    const Case cases[] = {{"0", 0}, {"5", 5}, {"10000", 10000}, {"never", -1}};
    for (const Case& c : cases) {
        // halt_after = 2 differs from the values of go_return_after, so a mix-up of the two counts
        // would show.
        Load(std::string("[probe 9]\nhalt_after = 2\ngo_return_after = ") + c.after + "\n");
        Connect(9);
        api().Halt();
        ASSERT_EQ(2, PollsUntilHalted(10));
        api().Go();
        // The limit lies well above the longest case of 10000 polls, so -1 can only come from
        // never.
        EXPECT_EQ(c.firstHaltedPoll, PollsUntilHalted(20000)) << "go_return_after=" << c.after;
        // A run that does not return is stopped by a halt like any other.
        api().Halt();
        // A run that has returned is already halted, so poll 0 sees it; one that never returns
        // needs the two polls of halt_after.
        EXPECT_EQ(c.firstHaltedPoll >= 0 ? 0 : 2, PollsUntilHalted(10));
    }
}

TEST_F(ProbeSim, GoStartsAtTheProgramCounterOfTheFamily) {
    struct Case {
        int family;
        int pcReg;
    };
    // Only families 7, 9 and 15 use register 9. Family 42 stands for the rest, which fall back to
    // 15.
    const Case cases[] = {{3, 15}, {14, 15}, {42, 15}, {7, 9}, {9, 9}, {15, 9}};
    for (const Case& c : cases) {
        Load("[probe 3]\nfamily = " + std::to_string(c.family) + "\n");
        Connect(3);
        api().Halt();
        ASSERT_EQ(0, PollsUntilHalted(1));
        ClearLog();
        // A wrong choice of register would put this value into the Go line.
        api().WriteReg(c.pcReg == 15 ? 9 : 15, 0x11111110);  // the other family's PC
        api().WriteReg(c.pcReg, 0x00400100);
        api().Go();
        EXPECT_EQ("JLINKARM_Go pc=0x00400100", LogLines().at(2)) << "family " << c.family;
    }
}

TEST_F(ProbeSim, BreakpointHandlesAreDistinctAndClearOnce) {
    Load("[probe 1]\n");
    Connect(1);
    int a = api().SetBPEx(1, 0xFFFFFFF2);
    int b = api().SetBPEx(0x20000000, 0xFFFFFFF2);
    // Handles are never 0 here, so a caller can use 0 for no breakpoint.
    EXPECT_NE(0, a);
    EXPECT_NE(0, b);
    EXPECT_NE(a, b);
    EXPECT_EQ(0, api().ClrBPEx(a));
    // Clearing a handle a second time is an error, and it leaves the other breakpoint, b, in
    // place.
    EXPECT_NE(0, api().ClrBPEx(a));
    EXPECT_EQ(0, api().ClrBPEx(b));
}

// ---- clock flags -----------------------------------------------------------------------

TEST_F(ProbeSim, ClockFlagsBecomeReadyAfterTheConfiguredReads) {
    struct Case {
        const char* key;
        U32 reg;
        int bit;
        const char* after;
        int firstReady;
    };
    // firstReady is the index of the first read that shows the flag: with 3, reads 0 to 2 show it
    // clear and read 3 shows it set. With 0 the very first read has it.
    const Case cases[] = {
        {"mainrdy_after", 0xFFFFFC24, 16, "0", 0},      {"mainrdy_after", 0xFFFFFC24, 16, "3", 3},
        {"mainrdy_after", 0xFFFFFC24, 16, "never", -1}, {"moscs_after", 0xFFFFFC68, 0, "2", 2},
        {"moscs_after", 0xFFFFFC68, 0, "never", -1},    {"mckrdy_after", 0xFFFFFC68, 3, "4", 4},
        {"mckrdy_after", 0xFFFFFC68, 3, "never", -1},
    };
    for (const Case& c : cases) {
        // The other bits come from memory, which also tries to set the flag.
        Load(std::string("[probe 1]\nmem = 0xFFFFFC24 0x00FF00FF\nmem = 0xFFFFFC68 0xFFFFFF00\n") + c.key + " = " +
             c.after + "\n");
        // The scenario is not loaded again between the rounds, so only the new Open can have reset
        // the counts.
        for (int round = 0; round < 2; ++round) {  // counting starts again at each Open
            Connect(1);
            int firstReady = -1;
            // Sixty reads are far more than the largest count, 4, so a flag still clear at the end
            // counts as never ready.
            for (int i = 0; i < 60; ++i) {
                U32 w = ReadWord(c.reg);
                bool ready = (w >> c.bit) & 1;
                if (c.reg == 0xFFFFFC24) {
                    // Bit 16 is left out of the comparison. The stored 0x00FF00FF has it set, so
                    // 0x00FE00FF remains, and a flag taken from memory would show as ready too
                    // early.
                    EXPECT_EQ(0x00FE00FFu, w & ~0x00010000u);
                } else {
                    // Both flags of this register, bits 0 and 3 (mask 0x9), are left out, because
                    // the one not under test has its default and is ready from the start.
                    EXPECT_EQ(0xFFFFFF00u, w & ~0x9u);
                }
                if (ready && firstReady < 0) firstReady = i;
                if (firstReady >= 0) {
                    EXPECT_TRUE(ready) << "a ready flag stays ready";
                }
            }
            EXPECT_EQ(c.firstReady, firstReady) << c.key << " = " << c.after << " round " << round;
        }
    }
}

TEST_F(ProbeSim, ClockFlagsDefaultToReadyAndCountPerRegister) {
    Load("[probe 1]\nmoscs_after = 1\nmckrdy_after = 2\n");
    Connect(1);
    EXPECT_EQ(0x00010000u, ReadWord(0xFFFFFC24));
    // One block read across both registers counts once for each.
    uint8_t block[0x4C];
    // The block runs from 0xFFFFFC20 to 0xFFFFFC6B, so the two registers lie at offsets 4 and
    // 0x48.
    ASSERT_EQ(0, api().ReadMem(0xFFFFFC20, sizeof block, block));
    EXPECT_EQ(0x00010000u, Word(block + 4));
    // The block was the first read of 0xFFFFFC68, before either count is reached. The second read
    // brings bit 0 (moscs_after = 1) and the third bit 3 as well (mckrdy_after = 2), which makes
    // 0x9.
    EXPECT_EQ(0x0u, Word(block + 0x48));
    EXPECT_EQ(0x1u, ReadWord(0xFFFFFC68));
    EXPECT_EQ(0x9u, ReadWord(0xFFFFFC68));
    // A single byte read sees the flags of that byte only.
    uint8_t byte = 0;
    ASSERT_EQ(0, api().ReadMem(0xFFFFFC26, 1, &byte));
    // Bit 16 of the register is bit 0 of its third byte, the one at 0xFFFFFC26.
    EXPECT_EQ(0x01, byte);
}

// ---- memory ----------------------------------------------------------------------------

TEST_F(ProbeSim, FailingReadRangesRejectEveryOverlappingRead) {
    // Both ends of a range belong to it, and a single address is a range of one byte.
    Load(
        "[probe 1]\nfail_read = 0x00300000-0x003000FF\nfail_read = 0x00000000-0x00000003\n"
        "fail_read = 0x20000010\n");
    Connect(1);
    struct Case {
        U32 addr;
        U32 n;
        bool fails;
    };
    // One common byte is enough: four bytes from 0x002FFFFE reach 0x00300001 and fail, while four
    // from 0x002FFFFC end just below the range. A read of no bytes does not fail even inside a
    // range. Four bytes from 0xFFFFFFFE wrap round to 0 and 1 and so meet the range at 0.
    const Case cases[] = {
        {0x00300000, 4, true},  {0x003000FC, 4, true},  {0x002FFFFE, 4, true},        {0x002FFFFC, 4, false},
        {0x00300100, 4, false}, {0x00300000, 0, false}, {0x00200000, 0x100001, true}, {0xFFFFFFFE, 4, true},
        {0x20000010, 1, true},  {0x20000011, 3, false},
    };
    for (const Case& c : cases) {
        // One byte more than is read, so that buf[0] exists for n = 0 too.
        std::vector<uint8_t> buf(c.n + 1, 0x5A);
        int r = api().ReadMem(c.addr, c.n, buf.data());
        EXPECT_EQ(c.fails, r != 0) << std::hex << c.addr << " n=" << c.n;
        if (c.fails) {
            EXPECT_EQ(0x5A, buf[0]) << "a failed read leaves the destination alone";
        }
    }
}

TEST_F(ProbeSim, RejectedWriteLeavesMemoryUnchanged) {
    Load("[probe 1]\nmem = 0x00100000 0x11223344\nfail_write = 0x00100000-0x001FFFFF\n");
    Connect(1);
    const uint8_t data[4] = {0xA5, 0, 0, 0};
    // The refusal is reported as -1 and nothing is stored; a successful write returns its byte
    // count, as the one below the range does.
    EXPECT_EQ(-1, api().WriteMem(0x00100000, 4, data));
    EXPECT_EQ(0x11223344u, ReadWord(0x00100000));
    EXPECT_EQ(4, api().WriteMem(0x000FFFF0, 4, data));
    EXPECT_EQ("JLINKARM_WriteMem addr=0x00100000 n=4 data=A5000000 -> -1", LogLines().at(0));
}

TEST_F(ProbeSim, MemoryHoldsInitialWordsAndWhatWasWritten) {
    // The words after the address of a mem line go to consecutive addresses, here 0x400E0740 and
    // 0x400E0744.
    Load("[probe 1]\nfill = 0xCD\nmem = 0x400E0740 0x0A5C07C1 0x12345678\nmem = 0xFFFFF240 0x019607A0\n");
    Connect(1);
    EXPECT_EQ(0x0A5C07C1u, ReadWord(0x400E0740));
    EXPECT_EQ(0x12345678u, ReadWord(0x400E0744));
    EXPECT_EQ(0x019607A0u, ReadWord(0xFFFFF240));
    EXPECT_EQ(0xCDCDCDCDu, ReadWord(0x400E0748)) << "unwritten bytes read as the fill byte";
    uint8_t b;
    // 0x0A5C07C1 lies in memory as C1 07 5C 0A, so the byte at offset 1 is 07.
    ASSERT_EQ(0, api().ReadMem(0x400E0741, 1, &b));
    EXPECT_EQ(0x07, b) << "words are stored least significant byte first";

    // Unaligned, across a page boundary, and across the top of the address space.
    const uint8_t seven[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(7, api().WriteMem(0x20000FFD, 7, seven));
    uint8_t back[9];
    // Reading one byte more on each side shows that the write did not touch its neighbours.
    ASSERT_EQ(0, api().ReadMem(0x20000FFC, 9, back));
    EXPECT_EQ(0, std::memcmp(back + 1, seven, 7));
    EXPECT_EQ(0xCD, back[0]);
    EXPECT_EQ(0xCD, back[8]);
    // Two bytes fit below the top of the address space; the third goes to address 0, so the word
    // there is made of 3, 4, 5 and 6.
    EXPECT_EQ(7, api().WriteMem(0xFFFFFFFE, 7, seven));
    EXPECT_EQ(0x06050403u, ReadWord(0x00000000));

    // Memory belongs to the target: it survives a reconnection.
    api().Close();
    Connect(1);
    EXPECT_EQ(0x06050403u, ReadWord(0x00000000));
}

TEST_F(ProbeSim, LargeBlocksRoundTripInOneCall) {
    Load("[probe 1]\n");
    Connect(1);
    const U32 size = 4u << 20;
    std::vector<uint8_t> out(size), in(size, 0);
    // i * 7 alone repeats after 256 bytes; adding i >> 12 changes the values from one 4 KiB
    // stretch to the next, so swapped or repeated pages would not compare equal.
    for (U32 i = 0; i < size; ++i) out[i] = uint8_t(i * 7 + (i >> 12));
    EXPECT_EQ(int(size), api().WriteMem(0x20000003, size, out.data()));
    ASSERT_EQ(0, api().ReadMem(0x20000003, size, in.data()));
    EXPECT_TRUE(in == out);
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(2u, lines.size());
    // The first two pattern bytes are 0 and 7. The line must stay short although 4 MiB were
    // written, because the log cuts long data.
    EXPECT_EQ(0u, lines[0].find("JLINKARM_WriteMem addr=0x20000003 n=4194304 data=0007"));
    EXPECT_LT(lines[0].size(), 250u);
}

TEST_F(ProbeSim, ChangedScenarioStartsFreshAtTheNextListing) {
    Load("[probe 1]\n");
    Connect(1);
    const uint8_t d[4] = {1, 2, 3, 4};
    api().WriteMem(0x100, 4, d);
    // Listing again with the same text must not reset the targets; the word written above is read
    // back after the reconnection.
    EXPECT_EQ(1, api().GetList(1, nullptr, 0)) << "same text: same targets";
    Connect(1);
    EXPECT_EQ(0x04030201u, ReadWord(0x100));
    // The changed family line makes this a different text, so the written word is gone and the new
    // family applies.
    Load("[probe 1]\nfamily = 7\n");
    Connect(1);
    EXPECT_EQ(0u, ReadWord(0x100));
    EXPECT_EQ(7, api().GetDeviceFamily());
}

// ---- coprocessor 15 ------------------------------------------------------------------------

TEST_F(ProbeSim, Cp15PresenceAndControlRegister) {
    struct Case {
        const char* lines;
        bool present;
    };
    // Without a cp15 line, families 9 and 15 have the coprocessor, and 7 and 3 do not. The cp15
    // key overrides the family in both directions.
    const Case cases[] = {
        {"family = 9\n", true},
        {"family = 15\n", true},
        {"family = 7\n", false},
        {"family = 3\n", false},
        {"family = 9\ncp15 = no\n", false},
        {"family = 7\ncp15 = yes\n", true},
    };
    for (const Case& c : cases) {
        Load(std::string("[probe 1]\ncp15_control = 0x00053177\n") + c.lines);
        Connect(1);
        EXPECT_EQ(c.present, api().CP15_IsPresent() != 0) << c.lines;
        // A value no register holds, to show that a refused read leaves the destination as it was.
        U32 v = 0xDEAD;
        int r = api().CP15_ReadEx(1, 0, 0, 0, &v);
        if (!c.present) {
            EXPECT_NE(0, r);
            EXPECT_EQ(0xDEADu, v);
            EXPECT_NE(0, api().CP15_WriteEx(1, 0, 0, 0, 0));
            continue;
        }
        EXPECT_EQ(0, r);
        EXPECT_EQ(0x00053177u, v);
        EXPECT_EQ(0, api().CP15_WriteEx(1, 0, 0, 0, 0x00050072));
        ASSERT_EQ(0, api().CP15_ReadEx(1, 0, 0, 0, &v));
        EXPECT_EQ(0x00050072u, v);
        ASSERT_EQ(0, api().CP15_ReadEx(2, 0, 0, 0, &v));
        EXPECT_EQ(0u, v) << "other registers start at 0";
    }
}

// ---- log ---------------------------------------------------------------------------------

TEST_F(ProbeSim, LogLinesOfAConnectionAndARun) {
    // go_return_after lets the polls end the run, so no halt note comes between the expected call
    // lines.
    Load(
        "[probe 123456]\nfamily = 3\nmem = 0x400E0740 0x0A5C07C1\nmem = 0x20000000 0x20000400 0x00400101\n"
        "go_return_after = 1\ncp15 = yes\n");
    std::vector<uint8_t> list(50 * 264);
    api().GetList(1, list.data(), 50);
    api().SelectByUSBSN(123456);
    api().SetSpeed(5);
    api().Open();
    api().TIF_Select(1);
    api().Halt();
    api().IsHalted();
    api().GetDeviceFamily();
    uint8_t id[4];
    // The stored word 0x0A5C07C1 is logged as C1075C0A: data appear in memory order, not as a
    // number.
    api().ReadMem(0x400E0740, 4, id);
    const uint8_t reset[4] = {0x05, 0x00, 0x00, 0xA5};
    api().WriteMem(0x400E1200, 4, reset);
    api().WriteReg(13, 0x20000400);
    api().WriteReg(15, 0x00400100);
    int bp = api().SetBPEx(1, 0xFFFFFFF2);
    api().Go();
    // With go_return_after = 1 the first poll still says running and the second sees the return.
    api().IsHalted();
    api().IsHalted();
    api().ClrBPEx(bp);
    api().ClrBP(0);
    api().SetBP(0, 0);
    api().CP15_IsPresent();
    U32 v;
    api().CP15_ReadEx(1, 0, 0, 0, &v);
    api().CP15_WriteEx(1, 0, 0, 0, 0x00050078);
    // A read of no bytes succeeds and leaves the text after data= empty.
    api().ReadMem(0x20000000, 0, id);
    api().SetSpeed(0xFFFF);
    api().Close();
    // The exact text matters to whoever reads the log. Addresses and register values are
    // hexadecimal with eight digits, while counts, serial numbers and speeds are decimal. A
    // successful WriteMem has no result at its end; a ReadMem has one.
    const std::vector<std::string> expected = {
        "JLINKARM_EMU_GetList hostIfs=1 max=50 -> 1",
        "JLINKARM_EMU_SelectByUSBSN 123456 -> 0",
        "JLINKARM_SetSpeed 5",
        "JLINKARM_Open -> 0",
        "JLINKARM_TIF_Select 1 -> 0",
        "JLINKARM_Halt",
        "JLINKARM_IsHalted -> 1",
        "JLINKARM_GetDeviceFamily -> 3",
        "JLINKARM_ReadMem addr=0x400E0740 n=4 -> 0 data=C1075C0A",
        "JLINKARM_WriteMem addr=0x400E1200 n=4 data=050000A5",
        "JLINKARM_WriteReg reg=13 value=0x20000400",
        "JLINKARM_WriteReg reg=15 value=0x00400100",
        "JLINKARM_SetBPEx addr=0x00000001 mode=0xFFFFFFF2 -> 1",
        "JLINKARM_Go pc=0x00400100",
        "JLINKARM_IsHalted -> 0",
        "JLINKARM_IsHalted -> 1",
        "JLINKARM_ClrBPEx 1 -> 0",
        "JLINKARM_ClrBP 0",
        "JLINKARM_SetBP index=0 addr=0x00000000",
        "JLINKARM_CP15_IsPresent -> 1",
        "JLINKARM_CP15_ReadEx CRn=1 CRm=0 op1=0 op2=0 -> 0 value=0x00051078",
        "JLINKARM_CP15_WriteEx CRn=1 CRm=0 op1=0 op2=0 value=0x00050078",
        "JLINKARM_ReadMem addr=0x20000000 n=0 -> 0 data=",
        "JLINKARM_SetSpeed 65535",
        "JLINKARM_Close",
    };
    EXPECT_EQ(expected, LogLines());
}

TEST_F(ProbeSim, LongBlocksAreLoggedCutWithTheirChecksum) {
    Load("[probe 1]\n");
    Connect(1);
    uint8_t block[256];
    // The bytes 0 to 255 in order, whose CRC-32 is 0x29058C73; the checksum covers the whole
    // block, not just the 64 bytes shown.
    for (int i = 0; i < 256; ++i) block[i] = uint8_t(i);
    api().WriteMem(0x1000, 256, block);
    // 64 bytes are the longest block logged whole: no dots and no checksum follow.
    api().WriteMem(0x2000, 64, block);
    std::string first64;
    for (int i = 0; i < 64; ++i) {
        char b[3];
        // Two digits and the terminating zero fill the three characters of b.
        std::snprintf(b, sizeof b, "%02X", i);
        first64 += b;
    }
    EXPECT_EQ(
        (std::vector<std::string>{"JLINKARM_WriteMem addr=0x00001000 n=256 data=" + first64 + "... crc32=29058C73",
                                  "JLINKARM_WriteMem addr=0x00002000 n=64 data=" + first64}),
        LogLines());
}

TEST_F(ProbeSim, LogIsAppendedSoOtherWritersKeepTheirPlace) {
    Load("[probe 1]\n");
    { std::ofstream(log_, std::ios::app) << "before\n"; }
    // The other writer's stream is closed by its inner scope, so its line is in the file before
    // this call adds one. A library that wrote at a remembered position would overwrite it.
    api().SetSpeed(1);
    { std::ofstream(log_, std::ios::app) << "TRACE: between\n"; }
    api().SetSpeed(2);
    EXPECT_EQ((std::vector<std::string>{"before", "JLINKARM_SetSpeed 1", "TRACE: between", "JLINKARM_SetSpeed 2"}),
              LogLines());
}

TEST_F(ProbeSim, LogPathFromTheEnvironmentWinsOverTheScenario) {
    const std::string own = dir_ + "/scenario.log";
    std::remove(own.c_str());
    Load("log = " + own + "\n[probe 1]\n");
    api().SetSpeed(7);
    EXPECT_EQ((std::vector<std::string>{"JLINKARM_SetSpeed 7"}), LogLines());
    // The variable is looked up again after the library is loaded: the next call already goes to
    // the scenario's file.
    unsetenv("KORVO_PROBE_LOG");
    api().SetSpeed(8);
    std::ifstream in(own);
    std::stringstream all;
    all << in.rdbuf();
    // The whole file is compared, so neither the listing in Load nor the first SetSpeed went
    // there.
    EXPECT_EQ("JLINKARM_SetSpeed 8\n", all.str());
}

// ---- scenario errors -------------------------------------------------------------------------

TEST_F(ProbeSim, BadScenarioAttachesNoProbeAndSaysWhy) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"[probe 1]\ncolour = red\n", "line 2: unknown key 'colour'"},
        {"[probe 1]\nfamily = seven\n", "line 2: bad value 'seven' for family"},
        {"[probe]\n", "line 1: expected [probe SERIAL]"},
        {"[probe 1]\n\n[probe 1]\n", "line 3: serial number 1 listed twice"},
        {"[probe 1]\nhalt_after = -1\n", "line 2: bad value '-1' for halt_after"},
        {"[probe 1]\nfail_read = 0x20-0x10\n", "line 2: bad value '0x20-0x10' for fail_read"},
        {"[probe 1]\nmem = 0x100\n", "line 2: bad value '0x100' for mem"},
        {"[probe 1]\nmem = 0x100 0x12 zz\n", "line 2: bad value '0x100 0x12 zz' for mem"},
        {"[probe 1]\ninstructions_per_poll = 0\n", "line 2: bad value '0' for instructions_per_poll"},
        {"[probe 1]\nrun_budget = lots\n", "line 2: bad value 'lots' for run_budget"},
        {"[probe 1]\nrun_ms = -5\n", "line 2: bad value '-5' for run_ms"},
        {"[probe 1]\nfamily = 010\n", "line 2: bad value '010' for family"},
        {"family = 3\n", "line 1: unknown key 'family' before the first [probe] section"},
        {"[probe 1]\nswd\n", "line 2: expected 'key = value'"},
        {"[probe 1]\nflash = page=100\nfamily = 9\n",
         "line 2: flash region 0 at 0x01000000: the page size must be a power of two from 8 to 4096, not 100"},
        {"[probe 1]\nflash_fault = stuck-bit=0x20000000:1\n", "line 2: fault address 0x20000000 is not in the flash"},
        {"[probe 1]\nflash = default\nflash = default\n", "line 3: flash region 0 at 0x00000000 overlaps flash region 1 at 0x00000000"},
        {"[probe 1]\nflash_file =\n", "line 2: bad value '' for flash_file"},
    };
    for (const Case& c : cases) {
        // Load is not used here because it clears the log after its listing, and with it the
        // reason.
        std::ofstream(scenario_, std::ios::trunc) << c.text;
        setenv("KORVO_PROBE_SCENARIO", scenario_.c_str(), 1);
        ClearLog();
        EXPECT_EQ(0, api().GetList(1, nullptr, 0)) << c.text;
        std::vector<std::string> lines = LogLines();
        // The reason comes first and the GetList line second; one error is reported for each
        // scenario.
        ASSERT_EQ(2u, lines.size()) << c.text;
        EXPECT_EQ("# probesim: scenario " + scenario_ + ": " + c.reason, lines[0]);
    }
    // The variable still names the file, which is now gone: that is an error with a reason, unlike
    // an unset variable.
    unlink(scenario_.c_str());
    ClearLog();
    EXPECT_EQ(0, api().GetList(1, nullptr, 0));
    EXPECT_EQ("# probesim: scenario " + scenario_ + ": cannot be read", LogLines().at(0));
}

}  // namespace
