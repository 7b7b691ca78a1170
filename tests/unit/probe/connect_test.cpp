/*
 * Drives ConnectTarget and Disconnect against simulated probes and checks what reaches the probe
 * library, in order. A test describes the probe in scenario text, builds a Connection from it,
 * runs the pipe and compares the session log, which mixes library calls with TRACE and PAUSE
 * lines. Expected logs are put together from shared line groups, so a changed step shows up as a
 * differing line. The globals g_archId, g_coreFamily and g_jlinkInterface are part of the
 * behaviour: a value left by an earlier connection can steer the next one, and several tests set
 * one on purpose before connecting.
 */
#include <gtest/gtest.h>

#include <functional>

#include "automation/errors.h"
#include "automation/settings.h"
#include "probe/jlink_pipe.h"
#include "probe_session.h"
#include "support/process_state.h"

namespace {

using Lines = std::vector<std::string>;

// The lines common to every family, from loading the library to reading the family. What follows
// them depends on that family, so tests append their own part. The target must report halted
// before the family is asked for.
Lines Opening(uint32_t serial, int family)
{
    return {LoadedLine(),
            "JLINKARM_EMU_SelectByUSBSN " + std::to_string(serial) + " -> 0",
            "JLINKARM_SetSpeed 5",
            "JLINKARM_Open -> 0",
            "JLINKARM_Halt",
            "JLINKARM_IsHalted -> 1",
            "JLINKARM_GetDeviceFamily -> " + std::to_string(family)};
}

// The second halt, expected after the reset and watchdog steps. The first one is already part of
// Opening, so a log with both shows two halts.
const Lines kHaltAgain = {"JLINKARM_Halt", "JLINKARM_IsHalted -> 1"};
// Each speed group pairs the trace with the call after it. The two symbolic speeds reach the
// library as plain numbers: adaptive as 65535 and automatic as 0.
const Lines kSpeed3000 = {"TRACE  JLINKARM_SetSpeed(3000)! ", "JLINKARM_SetSpeed 3000"};
const Lines kSpeedAdaptive = {"TRACE  JLINKARM_SetSpeed JLINKARM_SPEED_ADAPTIVE ", "JLINKARM_SetSpeed 65535"};
const Lines kSpeedAuto = {"TRACE  JLINKARM_SetSpeed JLINKARM_SPEED_AUTO ", "JLINKARM_SetSpeed 0"};
// Clock set-up when both flags are ready at once.
const Lines kClockQuick = {"TRACE Switch MCK to slow clock",
                           WriteLine(0xFFFFFC30, 0),
                           "TRACE Force put in bypass",
                           WriteLine(0xFFFFFC20, 2),
                           "TRACE Wait for MAINRDY flag in PMC_MCFR",
                           ReadLine(0xFFFFFC24, 0x00010000),
                           WriteLine(0xFFFFFC30, 1),
                           "TRACE Wait Master Clock is ready",
                           ReadLine(0xFFFFFC68, 0x00000009)};
// Follows the clock set-up on ARM7 and ARM9 and comes directly before the final speed. The
// Cortex-M logs do not contain it.
const Lines kBoot = {"TRACE  Let's target boot!! ", "PAUSE 10"};

class Connect : public ::testing::Test {
protected:
    // A fixture member, so googletest builds a new one for each test. It outlives the Connection
    // objects, which are locals of the test bodies and are destroyed first.
    ProcessStateReset state;
};

// Cortex-M: the chip-ID registers in order up to the first known chip,
// then reset (not for identifier 2) and watchdog by identifier.
struct CortexCase {
    const char* name;
    int family;
    // The length matters as much as the values: one read is expected per entry, and the list ends
    // at the first known chip. {0, 0x29400000} therefore also demands that the third register is
    // not read.
    std::vector<uint32_t> ids;  // words read at 0x400E0640, 0x400E0740, 0x400E0940
    uint8_t archId;
    // When false, resetAt is ignored and the whole reset group, its pause included, must be
    // missing from the log. The watchdog write is expected either way.
    bool reset;
    uint32_t resetAt;
    // For the known chips that are reset this lies 0x54 above resetAt, as in 0x400E1400 and
    // 0x400E1454. With no chip known, both addresses are 0.
    uint32_t watchdogAt;
    Lines speed;
};

TEST_F(Connect, CortexMPreparationByChip)
{
    // The ID words also exercise the classification. 0x8A5C07C1 matches 0x8A5C07C0 because the
    // five lowest bits are dropped, and 0x03C00000 gives 5 just as 0xF3C00000 does, because the
    // upper nibble is left out.
    const std::vector<CortexCase> cases = {
        {"CM3 identifier 3 at the first register", 3, {0x28A00960}, 3, true, 0x400E1400, 0x400E1454, kSpeed3000},
        {"CM4 identifier 2 at the second: no reset", 14, {0, 0x29400000}, 2, false, 0, 0x400E1454, kSpeed3000},
        {"identifier 1 at the third", 3, {0, 0, 0x8A5C07C1}, 1, true, 0x400E1200, 0x400E1254, kSpeed3000},
        {"identifier 4", 14, {0x08400000}, 4, true, 0x400E1A00, 0x400E1A54, kSpeed3000},
        {"identifier 5", 3, {0, 0x03C00000}, 5, true, 0x400E1800, 0x400E1854, kSpeed3000},
        {"identifier 6: automatic speed", 3, {0x01300000}, 6, true, 0x400E1800, 0x400E1854, kSpeedAuto},
        {"no chip known: address 0", 3, {0, 0, 0}, 0, true, 0, 0, kSpeed3000},
    };
    const uint32_t idRegisters[] = {0x400E0640, 0x400E0740, 0x400E0940};
    for (const CortexCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string scenario = "[probe 111]\nfamily = " + std::to_string(c.family) + "\n";
        // Zero words get no mem line, yet the expected log still has a read of 0 for them, so an
        // address without a mem line must read as 0.
        for (size_t i = 0; i < c.ids.size(); ++i)
            if (c.ids[i] != 0)
                scenario += "mem = " + std::to_string(idRegisters[i]) + " " + std::to_string(c.ids[i]) + "\n";
        Connection connection(scenario);
        // A leftover identifier that must be overwritten. If it survived in the case without a
        // known chip, the result would be 6 instead of 0 and the final speed automatic instead of
        // 3000.
        g_archId = 6;
        EXPECT_EQ(connection.pipe->ConnectTarget(), 0);
        Lines expected = Opening(111, c.family);
        expected.push_back(c.family == 3 ? "TRACE CORE JLINKARM_DEV_FAMILY_CM3" : "TRACE CORE JLINKARM_DEV_FAMILY_CM4");
        for (size_t i = 0; i < c.ids.size(); ++i) expected.push_back(ReadLine(idRegisters[i], c.ids[i]));
        if (c.reset) {
            // The trace prints the address with %x, so it has lower-case digits and no 0x prefix:
            // 400e1400 for identifier 3 and a bare 0 when no chip is known.
            char trace[64];
            std::snprintf(trace, sizeof trace, "TRACE RSTC_RESET_CORE_PERI %x ", c.resetAt);
            expected.insert(expected.end(),
                            {trace, WriteLine(c.resetAt, 0xA5000005), "PAUSE 10", WriteLine(0xE000ED94, 0)});
        }
        expected.push_back(WriteLine(c.watchdogAt, 0x00008000));
        // The second halt and the speed follow in every case, also for identifier 2, which skips
        // the reset.
        expected = Concat({expected, kHaltAgain, c.speed});
        EXPECT_EQ(connection.session.Log(), expected);
        EXPECT_EQ(g_archId, c.archId);
        EXPECT_EQ(g_coreFamily, c.family);
    }
}

TEST_F(Connect, CortexMWithoutKnownChipTracesAddressZero)
{
    // Without mem lines all three ID words read 0 and identifier 0 results. The reset and watchdog
    // writes are still issued, one each, at address 0.
    Connection connection("[probe 5]\nfamily = 3\n");
    ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
    const Lines log = connection.session.Log();
    EXPECT_EQ(CountOf(log, "TRACE RSTC_RESET_CORE_PERI 0 "), 1u);
    EXPECT_EQ(CountOf(log, WriteLine(0, 0xA5000005)), 1u);
    EXPECT_EQ(CountOf(log, WriteLine(0, 0x00008000)), 1u);
}

TEST_F(Connect, Arm7IdentifierZero)
{
    // The word 0x27000000 is not zero but matches no rule, so it is traced with ID 0. The second
    // ID word is zero and gets a read line but no CHIPID trace. Identifier 0 uses the registers
    // 0xFFFFFD44 and 0xFFFFFD00, and the watchdog write is expected both before the reset and
    // after the second halt.
    Connection connection("[probe 77]\nfamily = 7\nmem = 0xFFFFF240 0x27000000\n");
    ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
    const Lines expected =
        Concat({Opening(77, 7),
                {"TRACE CORE JLINKARM_DEV_FAMILY_ARM7", "JLINKARM_WriteReg reg=8 value=0x000000D3",
                 ReadLine(0xFFFFF240, 0x27000000), "TRACE CHIPID 0xfffff240 = 0x27000000, ID 0\\n\\r",
                 ReadLine(0xFFFFEE40, 0), "TRACE Disable Watchdog", WriteLine(0xFFFFFD44, 0x8000),
                 "TRACE Send PROCNRST command", WriteLine(0xFFFFFD00, 0xA5000005), "PAUSE 10"},
                kHaltAgain,
                {"TRACE Disable Watchdog", WriteLine(0xFFFFFD44, 0x8000)},
                kClockQuick,
                kBoot,
                kSpeed3000});
    EXPECT_EQ(connection.session.Log(), expected);
    EXPECT_EQ(g_archId, 0);
}

TEST_F(Connect, Arm9IdentifierOne)
{
    // Setting every bit of the control word makes the cleared ones visible: 0xFFFFFFFF becomes
    // 0xFFFFCEFA, so bits 0, 2, 8, 12 and 13 are taken out. Identifier 1 moves the watchdog and
    // reset registers to 0xFFFFFE44 and 0xFFFFFE00. Unlike ARM7, this family switches to adaptive
    // speed between the reset trace and the reset write, and ends with adaptive speed as well.
    Connection connection("[probe 99]\nfamily = 9\ncp15_control = 0xFFFFFFFF\nmem = 0xFFFFEE40 0x819A05A1\n");
    ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
    const Lines expected =
        Concat({Opening(99, 9),
                {"TRACE CORE JLINKARM_DEV_FAMILY_ARM9", "JLINKARM_WriteReg reg=8 value=0x000000D3",
                 "JLINKARM_CP15_IsPresent -> 1", "JLINKARM_CP15_ReadEx CRn=1 CRm=0 op1=0 op2=0 -> 0 value=0xFFFFFFFF",
                 "JLINKARM_CP15_WriteEx CRn=1 CRm=0 op1=0 op2=0 value=0xFFFFCEFA", ReadLine(0xFFFFF240, 0),
                 ReadLine(0xFFFFEE40, 0x819A05A1), "TRACE CHIPID 0xffffee40 = 0x819a05a1, ID 1\\n\\r",
                 "TRACE Disable Watchdog", WriteLine(0xFFFFFE44, 0x8000), "TRACE Send PROCNRST command"},
                kSpeedAdaptive,
                {WriteLine(0xFFFFFE00, 0xA5000005), "PAUSE 10"},
                kHaltAgain,
                {"TRACE Disable Watchdog", WriteLine(0xFFFFFE44, 0x8000)},
                kClockQuick,
                kBoot,
                kSpeedAdaptive});
    EXPECT_EQ(connection.session.Log(), expected);
    EXPECT_EQ(g_archId, 1);
}

TEST_F(Connect, CortexA5HasNoResetAndNoClockSetUp)
{
    // The control word is 0x00051078 when the scenario names none. Of the bits cleared for ARM9
    // just bit 12 is set in it, which leaves 0x00050078. There is one watchdog write, since no
    // reset and no second halt follow.
    Connection connection("[probe 15]\nfamily = 15\nmem = 0xFFFFF240 0x019607A0\n");
    ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
    const Lines expected =
        Concat({Opening(15, 15),
                {"TRACE CORE JLINKARM_DEV_FAMILY_CORTEX_A5", "JLINKARM_WriteReg reg=8 value=0x000000D3",
                 "JLINKARM_CP15_IsPresent -> 1", "JLINKARM_CP15_ReadEx CRn=1 CRm=0 op1=0 op2=0 -> 0 value=0x00051078",
                 "JLINKARM_CP15_WriteEx CRn=1 CRm=0 op1=0 op2=0 value=0x00050078", ReadLine(0xFFFFF240, 0x019607A0),
                 "TRACE CHIPID 0xfffff240 = 0x19607a0, ID 2\\n\\r", ReadLine(0xFFFFEE40, 0), "TRACE Disable Watchdog",
                 WriteLine(0xFFFFFD44, 0x8000)},
                kBoot,
                kSpeed3000});
    EXPECT_EQ(connection.session.Log(), expected);
}

TEST_F(Connect, ArmChipIdWordsBothZeroKeepThePreviousIdentifier)
{
    Connection connection("[probe 7]\nfamily = 7\n");
    // Two zero ID words leave this value alone, whereas the Cortex-M path sets 0 when it finds no
    // chip. The kept identifier 1 then selects the registers 0xFFFFFE44 and 0xFFFFFE00, so the
    // writes below prove that it was really used.
    g_archId = 1;
    ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
    const Lines log = connection.session.Log();
    EXPECT_EQ(g_archId, 1);
    EXPECT_EQ(CountPrefixed(log, "TRACE CHIPID"), 0u);
    EXPECT_EQ(CountOf(log, WriteLine(0xFFFFFE44, 0x8000)), 2u);
    EXPECT_EQ(CountOf(log, WriteLine(0xFFFFFE00, 0xA5000005)), 1u);
}

TEST_F(Connect, LaterArmChipIdOverridesTheEarlier)
{
    // Both registers hold a known chip: 0x08000000 gives 1 and 0x09300000 gives 2. Each is traced
    // as it is read, and the reset address belongs to the second.
    Connection connection("[probe 7]\nfamily = 7\nmem = 0xFFFFF240 0x08000000\nmem = 0xFFFFEE40 0x09300000\n");
    ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
    const Lines log = connection.session.Log();
    EXPECT_EQ(g_archId, 2);
    EXPECT_EQ(CountOf(log, "TRACE CHIPID 0xfffff240 = 0x8000000, ID 1\\n\\r"), 1u);
    EXPECT_EQ(CountOf(log, "TRACE CHIPID 0xffffee40 = 0x9300000, ID 2\\n\\r"), 1u);
    EXPECT_EQ(CountOf(log, WriteLine(0xFFFFFD00, 0xA5000005)), 1u);
}

// ARM chips of identifiers 3 to 6 have no reset or watchdog register in
// the table: nothing may be written for them, least of all out of bounds.
TEST_F(Connect, ArmChipsWithoutRegistersGetNoResetOrWatchdogWrite)
{
    {
        SCOPED_TRACE("identifier 3 skips the reset and the clock set-up");
        Connection connection("[probe 3]\nfamily = 9\nmem = 0xFFFFF240 0x08800000\n");
        ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
        const Lines log = connection.session.Log();
        EXPECT_EQ(g_archId, 3);
        // The clock set-up writes memory too, so a count of zero covers the reset, the watchdog
        // and the clock steps together.
        EXPECT_EQ(CountPrefixed(log, "JLINKARM_WriteMem"), 0u);
        EXPECT_EQ(From(log, "TRACE Disable Watchdog"), Concat({{"TRACE Disable Watchdog"}, kBoot, kSpeedAdaptive}));
    }
    {
        SCOPED_TRACE("identifier 4 has the reset step and the clock set-up without register writes");
        Connection connection("[probe 4]\nfamily = 7\nmem = 0xFFFFF240 0x08400000\n");
        ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
        const Lines log = connection.session.Log();
        EXPECT_EQ(g_archId, 4);
        // The steps still run and leave their traces, the pause and the second halt. Just the
        // register writes are absent, apart from those of the clock set-up itself.
        EXPECT_EQ(From(log, "TRACE Disable Watchdog"),
                  Concat({{"TRACE Disable Watchdog", "TRACE Send PROCNRST command", "PAUSE 10"},
                          kHaltAgain,
                          {"TRACE Disable Watchdog"},
                          kClockQuick,
                          kBoot,
                          kSpeed3000}));
    }
}

struct MainReadyCase {
    // Kept as text because it is pasted into the scenario, where "never" is as valid as a number.
    const char* mainrdyAfter;
    size_t mainClockReads;
    bool oscillatorStarted;
};

TEST_F(Connect, MainClockReadyWithinTheFirstFiftyReads)
{
    // The read count includes one read before the counted loop. With "49" that makes 1 + 49 = 50
    // reads and no oscillator start. With "50" the flag shows up in read 51, which is too late, so
    // the oscillator is started just as for "never".
    const MainReadyCase cases[] = {
        {"0", 1, false},
        {"49", 50, false},  // seen by the 49th further read
        {"50", 51, true},   // seen only by the 50th further read: not counted
        {"never", 51, true},
    };
    for (const MainReadyCase& c : cases) {
        SCOPED_TRACE(c.mainrdyAfter);
        Connection connection(
            std::string("[probe 7]\nfamily = 7\nmoscs_after = 3\nmckrdy_after = 5\nmainrdy_after = ") + c.mainrdyAfter +
            "\n");
        ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
        Lines shape;
        // The data is cut from the read lines so that reads before and after the flag appears
        // compare equal. What is checked is how many reads there are and where they stand.
        for (const std::string& line : From(connection.session.Log(), "TRACE Wait for MAINRDY flag in PMC_MCFR"))
            shape.push_back(line.rfind("JLINKARM_ReadMem", 0) == 0 ? WithoutData(line) : line);
        const std::string readMain = "JLINKARM_ReadMem addr=0xFFFFFC24 n=4 -> 0";
        const std::string readStatus = "JLINKARM_ReadMem addr=0xFFFFFC68 n=4 -> 0";
        // With moscs_after = 3 the oscillator wait takes 4 status reads, three not ready and one
        // ready. With mckrdy_after = 5 the clock is ready at status read 6. That leaves 6 - 4 = 2
        // reads after an oscillator start, or all 6 without one.
        Lines expected = Concat({{"TRACE Wait for MAINRDY flag in PMC_MCFR"}, Repeat(readMain, c.mainClockReads)});
        if (c.oscillatorStarted)
            expected = Concat(
                {expected, {WriteLine(0xFFFFFC20, 0xFF01), "TRACE Wait Main OSC is ready"}, Repeat(readStatus, 4)});
        // The status register's read count goes on from the oscillator wait.
        expected = Concat({expected,
                           {WriteLine(0xFFFFFC30, 1), "TRACE Wait Master Clock is ready"},
                           Repeat(readStatus, c.oscillatorStarted ? 2 : 6),
                           kBoot,
                           kSpeed3000});
        EXPECT_EQ(shape, expected);
    }
}

struct InterfaceCase {
    // Of the values tried, 1 asks for SWD, while 0 and 2 go on without selecting an interface.
    int32_t setting;
    bool swd;
    uint16_t status;
    Lines lines;  // from the open on
};

TEST_F(Connect, InterfaceSelection)
{
    const InterfaceCase cases[] = {
        {1,
         true,
         0,
         {"JLINKARM_Open -> 0", "TRACE Try SWD \\n\\r", "JLINKARM_TIF_Select 1 -> 0",
          "TRACE SWD interface selected. \\n ", "JLINKARM_Halt"}},
        {1,
         false,
         kStatusNotOpen,
         {"JLINKARM_Open -> 0", "TRACE Try SWD \\n\\r", "JLINKARM_TIF_Select 1 -> -1",
          "TRACE SWD is not supported by connected emulator.\\n"}},
        {0, false, 0, {"JLINKARM_Open -> 0", "JLINKARM_Halt"}},
        {2, false, 0, {"JLINKARM_Open -> 0", "JLINKARM_Halt"}},
    };
    for (const InterfaceCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "setting " << c.setting << (c.swd ? " with SWD" : " without SWD"));
        Connection connection(std::string("[probe 1]\nswd = ") + (c.swd ? "yes" : "no") + "\n");
        g_jlinkInterface = c.setting;
        EXPECT_EQ(connection.pipe->ConnectTarget(), c.status);
        Lines log = From(connection.session.Log(), "JLINKARM_Open -> 0");
        // Trims the log to the expected prefix, because a successful connection goes on far beyond
        // it. A log that is too short keeps its size and fails the comparison.
        log.resize(std::min(log.size(), c.lines.size()));
        EXPECT_EQ(log, c.lines);
        // The trimming above would hide calls made after a refusal, so the refusal trace must also
        // be the very last line of the whole log.
        if (c.status != 0) {
            EXPECT_EQ(connection.session.Log().back(), c.lines.back());
        }
        if (c.setting != 1) {
            EXPECT_EQ(CountPrefixed(connection.session.Log(), "JLINKARM_TIF_Select"), 0u);
        }
    }
}

TEST_F(Connect, FailedOpenEndsWithoutTrace)
{
    Connection connection("[probe 1]\nopen_fails = yes\n");
    EXPECT_EQ(connection.pipe->ConnectTarget(), kStatusNotOpen);
    // The whole log is compared, so this also rules out a halt, a close or a retry after the
    // refused open.
    EXPECT_EQ(connection.session.Log(),
              (Lines{LoadedLine(), "JLINKARM_EMU_SelectByUSBSN 1 -> 0", "JLINKARM_SetSpeed 5", "JLINKARM_Open -> -1"}));
}

TEST_F(Connect, SelectsTheProbeAtTheIndex)
{
    Connection connection("[probe 111]\n[probe 222]\n", 1);
    EXPECT_EQ(connection.pipe->ConnectTarget(), 0);
    const Lines log = connection.session.Log();
    // Has to stop the test here, since building the range from begin() + 2 on a shorter log would
    // be undefined behaviour.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(Lines(log.begin(), log.begin() + 2), (Lines{LoadedLine(), "JLINKARM_EMU_SelectByUSBSN 222 -> 0"}));
}

TEST_F(Connect, IndexOutsideTheSerialTableIsRefused)
{
    // The two nearest values outside the valid range, 0 to kMaxListedProbes - 1. The library is
    // loaded before the index is refused, but no probe is selected.
    for (int32_t index : {-1, kMaxListedProbes}) {
        Connection connection("[probe 1]\n", index);
        EXPECT_EQ(connection.pipe->ConnectTarget(), kStatusNotOpen) << index;
        EXPECT_EQ(connection.session.Log(), Lines{LoadedLine()});
    }
}

TEST_F(Connect, UnknownFamilyIsNotPrepared)
{
    {
        // The speed step still runs for a family that is not prepared, and it depends on g_archId:
        // adaptive here, automatic with the leftover 6 in the second block.
        Connection connection("[probe 1]\nfamily = 5\n");
        ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
        EXPECT_EQ(connection.session.Log(), Concat({Opening(1, 5), {"TRACE Core not suppout"}, kSpeedAdaptive}));
    }
    {
        SCOPED_TRACE("identifier 6 of the previous connection");
        Connection connection("[probe 1]\nfamily = -2\n");
        g_archId = 6;
        ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
        EXPECT_EQ(connection.session.Log(), Concat({Opening(1, -2), {"TRACE Core not suppout"}, kSpeedAuto}));
    }
}

TEST_F(Connect, MissingCoprocessorRaises)
{
    for (const char* family : {"9", "15"}) {
        SCOPED_TRACE(family);
        Connection connection(std::string("[probe 1]\ncp15 = no\nfamily = ") + family + "\n");
        EXPECT_THROW(connection.pipe->ConnectTarget(), CERRORTarget);
        // The exception must leave right after the presence query, before the control register is
        // read or written.
        EXPECT_EQ(connection.session.Log().back(), "JLINKARM_CP15_IsPresent -> 0");
    }
}

// No wait may hang the host: each ends the connection with 0x8000.
TEST_F(Connect, WaitsAreBounded)
{
    struct BoundCase {
        const char* scenario;
        const char* trace;
        const char* polled;
    };
    // The halt case fails within the opening and needs no family. The others need family 7 to
    // reach the clock set-up, and the oscillator case must also keep MAINRDY away, because a ready
    // main clock skips that wait.
    const BoundCase cases[] = {
        {"halt_after = never", "TRACE Core does not halt", "JLINKARM_IsHalted -> 0"},
        {"family = 7\nmainrdy_after = never\nmoscs_after = never", "TRACE Main OSC does not start",
         "JLINKARM_ReadMem addr=0xFFFFFC68"},
        {"family = 7\nmckrdy_after = never", "TRACE Master Clock is not ready", "JLINKARM_ReadMem addr=0xFFFFFC68"},
    };
    for (const BoundCase& c : cases) {
        SCOPED_TRACE(c.scenario);
        Connection connection(std::string("[probe 1]\n") + c.scenario + "\n");
        EXPECT_EQ(connection.pipe->ConnectTarget(), kStatusNotOpen);
        const Lines log = connection.session.Log();
        EXPECT_EQ(log.back(), c.trace);
        const size_t polls = CountPrefixed(log, c.polled);
        // The lower bound makes sure the code really waits instead of giving up at once, and the
        // upper one that it stops within the limit.
        EXPECT_GT(polls, 100u);
        EXPECT_LE(polls, kWaitPollLimit);
    }
}

// A pipe holds one reference on the library at most, which Disconnect
// releases: opening a pipe again once took a second one and lost the first.
TEST_F(Connect, APipeHoldsOneReferenceHoweverOftenItIsOpened)
{
    struct Case {
        const char* what;
        const char* scenario;
        std::function<void(CJlinkPipe&)> steps;
    };
    const Case cases[] = {
        {"connected twice", "[probe 1]\n",
         [](CJlinkPipe& pipe) {
             EXPECT_EQ(pipe.ConnectTarget(), 0);
             EXPECT_EQ(pipe.ConnectTarget(), 0);
         }},
        {"listed, then connected", "[probe 1]\n",
         [](CJlinkPipe& pipe) {
             EXPECT_EQ(pipe.GetEmulatorList(), 0);
             EXPECT_EQ(pipe.ConnectTarget(), 0);
         }},
        {"a refused open, then another", "[probe 1]\nopen_fails = yes\n",
         [](CJlinkPipe& pipe) {
             EXPECT_EQ(pipe.ConnectTarget(), kStatusNotOpen);
             EXPECT_EQ(pipe.ConnectTarget(), kStatusNotOpen);
         }},
        {"a raised preparation, then another", "[probe 1]\nfamily = 9\ncp15 = no\n",
         [](CJlinkPipe& pipe) {
             EXPECT_THROW(pipe.ConnectTarget(), CERRORTarget);
             EXPECT_THROW(pipe.ConnectTarget(), CERRORTarget);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Connection connection(c.scenario);
        CountedLibrary library;
        // Declared after the library it refers to, so it is destroyed first. It must be in place
        // before the steps run, because the pipe loads the library on its first use and the loads
        // are counted here.
        ScopedProbeLibrarySystem scope(library);
        c.steps(*connection.pipe);
        // The pipe must stay bound even after a refused open or an exception. Otherwise the second
        // attempt would load again, and Disconnect would have nothing to release.
        EXPECT_TRUE(connection.pipe->IsBound());
        EXPECT_EQ(library.loads, 1);
        EXPECT_EQ(connection.pipe->Disconnect(), 0);
        EXPECT_EQ(library.releases, 1);
        EXPECT_EQ(library.Held(), 0);
    }
}

TEST_F(Connect, DisconnectLeavesTheTargetHalted)
{
    Connection connection("[probe 1]\n");
    ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
    // Drops the connection's own lines, so that what follows holds just the output of Disconnect.
    connection.session.ClearLog();
    EXPECT_EQ(connection.pipe->Disconnect(), 0);
    EXPECT_EQ(connection.session.Log(), (Lines{"JLINKARM_Halt", "JLINKARM_IsHalted -> 1", "JLINKARM_Close"}));
    EXPECT_FALSE(connection.pipe->IsBound());
    EXPECT_EQ(connection.pipe->Disconnect(), 0);
    // Still the three lines of the first call: a second Disconnect returns 0 without touching the
    // library.
    EXPECT_EQ(connection.session.Log().size(), 3u);
}

}  // namespace
