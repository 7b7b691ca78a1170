/*
 * Checks how GetEmulatorList fills the globals g_jlinkCount and g_jlinkSerial from what the probe
 * library reports. A ProbeSession supplies the simulated probes and records the log, which shows
 * how many queries were made and with what room. Tests preset the globals with stale values to
 * prove that they are replaced, also when the library cannot be used.
 */
#include <gtest/gtest.h>

#include "automation/errors.h"
#include "base/trace.h"
#include "probe/jlink_pipe.h"
#include "probe/library_loader.h"
#include "probe_session.h"

namespace {

using Lines = std::vector<std::string>;

TEST(EmulatorList, NoProbeAttached)
{
    ProbeSession session("attached = 0");
    g_jlinkCount = 7;
    CJlinkPipe pipe;
    EXPECT_EQ(pipe.GetEmulatorList(), 0);
    EXPECT_EQ(g_jlinkCount, 0u);
    EXPECT_EQ(session.Log(), (Lines{LoadedLine(), "JLINKARM_EMU_GetList hostIfs=1 max=50 -> 0"}));
}

TEST(EmulatorList, SerialsInTheLibrarysOrder)
{
    // The serials are given in falling order, so a sorted list would fail.
    ProbeSession session("[probe 222]\n[probe 111]\n");
    CJlinkPipe pipe;
    EXPECT_EQ(pipe.GetEmulatorList(), 0);
    ASSERT_EQ(g_jlinkCount, 2u);
    EXPECT_EQ(g_jlinkSerial[0], 222u);
    EXPECT_EQ(g_jlinkSerial[1], 111u);
    EXPECT_EQ(session.Log(), (Lines{LoadedLine(), "JLINKARM_EMU_GetList hostIfs=1 max=50 -> 2"}));
}

// Above 50 the list is asked for again with room for the 12 that the serial
// table keeps, however many the library reports: a count of 16711700 once
// asked for a 4.4 GB list.
TEST(EmulatorList, MoreThanFiftyAttachedListsTwelve)
{
    // 51 is the first count that needs a second query, and 2147483647 is the largest a signed
    // 32-bit count can hold.
    for (const char* attached : {"51", "60", "16711700", "2147483647"}) {
        SCOPED_TRACE(attached);
        ProbeSession session(std::string("attached = ") + attached +
                             "\nextra_serial_base = 5000\n[probe 41]\n[probe 42]\n");
        // The table is global, so without clearing it the serials of the previous round could
        // satisfy the checks below.
        for (uint32_t& serial : g_jlinkSerial) serial = 0;
        CJlinkPipe pipe;
        EXPECT_EQ(pipe.GetEmulatorList(), 0);
        EXPECT_EQ(g_jlinkCount, 12u);
        EXPECT_EQ(g_jlinkSerial[0], 41u);
        EXPECT_EQ(g_jlinkSerial[1], 42u);
        // The two described probes come first and generated serials fill the rest: entry 2 is 5000
        // and entry 11 is 5009.
        for (uint32_t i = 2; i < 12; ++i) EXPECT_EQ(g_jlinkSerial[i], 5000u + i - 2) << i;
        const std::string count = attached;
        EXPECT_EQ(session.Log(), (Lines{LoadedLine(), "JLINKARM_EMU_GetList hostIfs=1 max=50 -> " + count,
                                        "JLINKARM_EMU_GetList hostIfs=1 max=12 -> " + count,
                                        "TRACE " + count + " J-Link probes attached, only the first 12 are listed"}));
    }
}

TEST(EmulatorList, ThirteenAttachedNeedNoSecondQuery)
{
    // 13 fits the first query's room of 50 but not the table of 12, so the list is cut without
    // asking again. The last serial kept is 70 + 11 = 81.
    ProbeSession session("attached = 13\nextra_serial_base = 70\n");
    CJlinkPipe pipe;
    EXPECT_EQ(pipe.GetEmulatorList(), 0);
    EXPECT_EQ(g_jlinkCount, 12u);
    EXPECT_EQ(g_jlinkSerial[11], 81u);
    EXPECT_EQ(session.Log(), (Lines{LoadedLine(), "JLINKARM_EMU_GetList hostIfs=1 max=50 -> 13",
                                    "TRACE 13 J-Link probes attached, only the first 12 are listed"}));
}

TEST(EmulatorList, MissingLibraryListsNothing)
{
    ProbeSession session("[probe 1]");
    ScopedProbeLibraryFile missing("/nonexistent/libJLinkARM.so");
    g_jlinkCount = 3;
    CJlinkPipe pipe;
    EXPECT_EQ(pipe.GetEmulatorList(), kStatusNotOpen);
    EXPECT_EQ(g_jlinkCount, 0u);
    EXPECT_FALSE(pipe.IsBound());
    EXPECT_EQ(pipe.ConnectTarget(), kStatusNotOpen);
    // Closing an unbound pipe calls nothing.
    EXPECT_EQ(pipe.Disconnect(), 0);
    // One trace from the listing and one from the connection attempt: an unbound pipe tries to
    // load again each time, while Disconnect adds no line.
    EXPECT_EQ(session.Log(), (Lines{"TRACE JLinkARM.dll not found", "TRACE JLinkARM.dll not found"}));
}

// The partial library aborts if any of its functions is called.
TEST(EmulatorList, LibraryWithoutEveryEntryPointIsRefused)
{
    ProbeSession session("[probe 1]");
    // This file does load, so the loaded trace comes before the refusal. The pipe stays unbound,
    // and the connection attempt repeats both lines.
    ScopedProbeLibraryFile partial(PROBE_PARTIAL_LIBRARY);
    g_jlinkCount = 3;
    CJlinkPipe pipe;
    EXPECT_EQ(pipe.GetEmulatorList(), kStatusNotOpen);
    EXPECT_EQ(g_jlinkCount, 0u);
    EXPECT_EQ(pipe.ConnectTarget(), kStatusNotOpen);
    EXPECT_FALSE(pipe.IsBound());
    EXPECT_EQ(pipe.Disconnect(), 0);
    const std::string loaded = std::string("TRACE JLinkARM.dll loaded from ") + PROBE_PARTIAL_LIBRARY;
    EXPECT_EQ(session.Log(), (Lines{loaded, "TRACE JLinkARM.dll lacks JLINKARM_EMU_SelectByUSBSN", loaded,
                                    "TRACE JLinkARM.dll lacks JLINKARM_EMU_SelectByUSBSN"}));
}

}  // namespace
