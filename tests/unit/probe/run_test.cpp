/*
 * Checks how a probe pipe starts code on the target and waits for its return, judged by the calls
 * in the simulator's log. Each target test opens a Connection on a small scenario, connects,
 * clears the log and calls RunAt; most compare the logged calls, so their order counts. The wait
 * is counted in polls, with a limit taken from g_jlinkTimeout; the last test bounds it by real
 * time.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "automation/errors.h"
#include "automation/settings.h"
#include "probe/jlink_pipe.h"
#include "probe_session.h"
#include "support/process_state.h"

namespace {

using Lines = std::vector<std::string>;

class Run : public ::testing::Test {
protected:
    ProcessStateReset state;
};

TEST(RunPollLimit, ThirtyTwoBitArithmetic)
{
    // The limit is 9472 + 500 * setting, modulo 2^32. Setting -19 gives 9472 - 9500 = -28, read as
    // 4294967268; 8589934 gives 4294967000 + 9472, which wraps to 9176.
    const std::pair<int32_t, uint32_t> cases[] = {
        {0, 9472}, {2, 10472}, {-1, 8972}, {-19, 4294967268u}, {INT32_MAX, 8972}, {8589934, 9176},
    };
    for (const auto& c : cases) EXPECT_EQ(RunPollLimit(c.first), c.second) << c.first;
}

TEST_F(Run, CortexMStartsAtTheResetEntryAndBreaksOnReturn)
{
    struct Case {
        const char* chip;
        const char* stack;
    };
    // The second chip text joins the same [probe 1] section and moves the expected stack to
    // 0x20400400. The word 0x11111111 at the start address is neither read nor used as the stack.
    const Case cases[] = {{"", "0x20000400"}, {"mem = 0x400E0640 0x01300000\n", "0x20400400"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stack);
        Connection connection(std::string("[probe 1]\nfamily = 14\nmem = 0x20000000 0x11111111 0x00400101\n") + c.chip);
        ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
        connection.session.ClearLog();
        EXPECT_EQ(connection.pipe->RunAt(0x20000000), 0);
        // The entry comes from the word at start + 4: 0x00400101 goes to reg 15 with bit 0
        // cleared. Reg 14 holds 1 and the breakpoint sits at that same address, so a return halts
        // the core.
        EXPECT_EQ(
            connection.session.Log(),
            (Lines{"JLINKARM_Halt", "JLINKARM_IsHalted -> 1", std::string("JLINKARM_WriteReg reg=13 value=") + c.stack,
                   "JLINKARM_WriteReg reg=14 value=0x00000001", ReadLine(0x20000004, 0x00400101),
                   "JLINKARM_WriteReg reg=15 value=0x00400100", "JLINKARM_SetBPEx addr=0x00000001 mode=0xFFFFFFF2 -> 1",
                   "JLINKARM_Go pc=0x00400100", "JLINKARM_IsHalted -> 1", "JLINKARM_ClrBPEx 1 -> 0"}));
    }
}

TEST_F(Run, ArmSetsTheProgramCounterAndBreaksAtZero)
{
    for (const char* family : {"7", "9", "15"}) {
        SCOPED_TRACE(family);
        Connection connection(std::string("[probe 1]\nmem = 0xFFFFF240 0x019607A0\nfamily = ") + family + "\n");
        ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
        connection.session.ClearLog();
        EXPECT_EQ(connection.pipe->RunAt(0x00200010), 0);
        // No word is read here: the given address goes to reg 9 unchanged. Breakpoint 0 is cleared
        // before it is set, and not again after the run.
        EXPECT_EQ(
            connection.session.Log(),
            (Lines{"JLINKARM_Halt", "JLINKARM_IsHalted -> 1", "JLINKARM_ClrBP 0",
                   "JLINKARM_WriteReg reg=27 value=0x00000000", "JLINKARM_WriteReg reg=9 value=0x00200010",
                   "JLINKARM_SetBP index=0 addr=0x00000000", "JLINKARM_Go pc=0x00200010", "JLINKARM_IsHalted -> 1"}));
    }
}

// The wait allows limit polls after Go; the started code that returns on
// the last of them still counts as returned.
TEST_F(Run, PollLimitFollowsTheTimeoutSetting)
{
    struct Case {
        int family;
        int32_t setting;
        std::string returnAfter;
        uint16_t status;
        size_t polls;
        Lines tail;
    };
    // With returnAfter N, N polls answer running and the next one halted: 9471 just fits a limit
    // of 9472, while 10472 misses a limit of 10472. Family 3 clears its breakpoint on both
    // outcomes, before the time-out trace; family 7 clears none.
    const Case cases[] = {
        {3, 0, "9471", 0, 9472, {"JLINKARM_IsHalted -> 1", "JLINKARM_ClrBPEx 1 -> 0"}},
        {3,
         0,
         "never",
         kStatusRunTimeout,
         9472,
         {"JLINKARM_IsHalted -> 0", "JLINKARM_ClrBPEx 1 -> 0", "TRACE TIMEOUTMAX"}},
        {3, 2, "10471", 0, 10472, {"JLINKARM_IsHalted -> 1", "JLINKARM_ClrBPEx 1 -> 0"}},
        {3,
         2,
         "10472",
         kStatusRunTimeout,
         10472,
         {"JLINKARM_IsHalted -> 0", "JLINKARM_ClrBPEx 1 -> 0", "TRACE TIMEOUTMAX"}},
        {7, 0, "never", kStatusRunTimeout, 9472, {"JLINKARM_IsHalted -> 0", "TRACE JLINKARM_Go_TIMEOUTMAX"}},
        {7, -1, "8971", 0, 8972, {"JLINKARM_IsHalted -> 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "family " << c.family << ", setting " << c.setting << ", returns after "
                                        << c.returnAfter);
        Connection connection("[probe 1]\nfamily = " + std::to_string(c.family) +
                              "\ngo_return_after = " + c.returnAfter + "\n");
        ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
        g_jlinkTimeout = c.setting;
        connection.session.ClearLog();
        EXPECT_EQ(connection.pipe->RunAt(0x20000000), c.status);
        Lines log = connection.session.Log();
        // RunAt also polls after its Halt, so counting starts behind Go.
        size_t go = 0;
        while (go < log.size() && log[go].rfind("JLINKARM_Go", 0) != 0) ++go;
        ASSERT_LT(go, log.size());
        const Lines afterGo(log.begin() + static_cast<long>(go) + 1, log.end());
        EXPECT_EQ(CountPrefixed(afterGo, "JLINKARM_IsHalted"), c.polls);
        ASSERT_GE(afterGo.size(), c.tail.size());
        EXPECT_EQ(Lines(afterGo.end() - static_cast<long>(c.tail.size()), afterGo.end()), c.tail);
        // The tail's first line is itself the last poll, hence the - 1. A pause or trace logged
        // between polls would break the sum.
        EXPECT_EQ(afterGo.size(), c.polls + c.tail.size() - 1);
    }
}

// A setting whose limit wraps to billions of polls still ends in bounded
// real time.
TEST_F(Run, HugeLimitEndsInBoundedTime)
{
    Connection connection("[probe 1]\ngo_return_after = never\n", 0);
    ASSERT_EQ(connection.pipe->ConnectTarget(), 0);
    g_jlinkTimeout = -19;
    ASSERT_EQ(RunPollLimit(g_jlinkTimeout), 4294967268u);
    ::unsetenv("KORVO_PROBE_LOG");
    // The poll limit is out of reach, so the 300 ms bound ends the wait, with the same status as
    // used-up polls.
    const ScopedRunMillisecondsMax bound(300);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.pipe->RunAt(0x20000000), kStatusRunTimeout);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

}  // namespace
