// Go runs the code: the simulator on a pty, with the project's firmware and
// small instruction fixtures written through the monitor's commands.
#include <gtest/gtest.h>

#include "layout.h"
#include "host_side.h"
#include "support/data_pattern.h"

using namespace simtest;

namespace {

// Checks how a run started with go comes to an end: by returning, by a limit or the watchdog, by a
// fault or BKPT, or by a stop from outside. The tests place code in RAM, from an image file or as
// hand-written words, start it, and then judge the result by memory, by the monitor's replies and
// by the event log. Applets take their input from a mailbox whose address follows from the load
// address, so it has to be filled before go. Event texts are matched by substring; an empty result
// here means that no event matched.
std::string eventWith(Sim& s, const std::string& needle) {
  for (const std::string& e : s.events())
    if (e.find(needle) != std::string::npos) return e;
  return "";
}

}  // namespace

#ifdef KORVO_FIRMWARE_DIR
TEST(BoardRun, CrcAppletComputesWhatTheHostDoesOnEveryCore) {
  struct Case {
    const char* mode;
    const char* core;
    const char* image;
    uint32_t load, data;
  };
  // Five bytes beyond 64 KiB: the length does not fit in 16 bits and is no multiple of four, so
  // the applet has to handle a tail.
  const Bytes block = PatternBytes(65536 + 5, 11);
  const std::string dataFile = tempDir() + "/crc-block.bin";
  writeFile(dataFile, block);
  // One Thumb image serves both Cortex-M cores and one ARM image the other three, in both line
  // modes.
  for (const Case& c : {Case{"serial", "cortex-m", "crc32_cortex_m.bin", CORTEX_M_LOAD, CORTEX_M_DATA},
                        Case{"usb", "cortex-m0", "crc32_cortex_m.bin", CORTEX_M_LOAD, CORTEX_M_DATA},
                        Case{"serial", "arm7", "crc32_arm.bin", ARM_LOAD, ARM_DATA},
                        Case{"usb", "arm9", "crc32_arm.bin", ARM_LOAD, ARM_DATA},
                        Case{"serial", "cortex-a5", "crc32_arm.bin", ARM_LOAD, ARM_DATA}}) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.core);
    RunSim s(c.mode, {"--core", c.core, "--load", cmd("0x%08X:", c.load) + KORVO_FIRMWARE_DIR "/" + c.image, "--load",
                      cmd("0x%08X:", c.data) + dataFile});
    const uint32_t box = MAILBOX_AT(c.load);
    // Mailbox words: data address at +0, length at +4, the CRC at +8 and the applet's completion
    // mark at +12.
    s.writeWord(box + 0, c.data);
    s.writeWord(box + 4, uint32_t(block.size()));
    s.go(c.load);
    // Sent while the code may still run: served once it is back.
    EXPECT_EQ(s.readWord(box + 12), 0x600DC0DEu);
    EXPECT_EQ(s.readWord(box + 8), Crc32(block));
    s.send("N#");
    EXPECT_EQ(s.recv(2), toBytes("OK"));
    s.stop();
    EXPECT_TRUE(s.hasEvent("run: returned to the monitor"));
    // The run must end by the applet's own return, not by a reset that would also bring the
    // monitor back.
    EXPECT_FALSE(s.hasEvent("watchdog"));
  }
}

TEST(BoardRun, RunawaysLeaveTheBoardSilentUntilItsWatchdog) {
  struct Case {
    const char* what;
    std::vector<std::string> limits;
    const char* event;
  };
  // Each case ends the run in another way, but the board stays silent until the watchdog in all of
  // them. The last case sets no limit, so the watchdog itself finds the code still running.
  const Case cases[] = {
      {"budget", {"--run-budget", "200000"}, "runaway: instruction budget of 200000 used up"},
      {"time limit", {"--run-ms", "100"}, "runaway: time limit of 100 ms passed"},
      {"watchdog", {}, "runaway: still running when the watchdog fired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"--watchdog-ms", "1500", "--load",
                                     cmd("0x%08X:", CORTEX_M_LOAD) + KORVO_FIRMWARE_DIR "/fill_cortex_m.bin"};
    args.insert(args.end(), c.limits.begin(), c.limits.end());
    RunSim s("serial", args);
    const uint32_t box = MAILBOX_AT(CORTEX_M_LOAD);
    // Fills 256 bytes from CORTEX_M_DATA with the pattern at +8; the first word and the one at
    // +252 are checked below.
    s.writeWord(box + 0, CORTEX_M_DATA);
    s.writeWord(box + 4, 256);
    s.writeWord(box + 8, 0x5AA55AA5);
    s.go(CORTEX_M_LOAD);
    s.send("N#");  // lost: the board is not listening
    ASSERT_TRUE(s.waitEvent("watchdog reset after 1500 ms: back in the monitor"));
    EXPECT_TRUE(s.drain(100).empty()) << "nothing answers what was sent during the silence";
    EXPECT_EQ(s.readWord(CORTEX_M_DATA), 0x5AA55AA5u) << "what the code wrote is kept";
    EXPECT_EQ(s.readWord(CORTEX_M_DATA + 252), 0x5AA55AA5u);
    EXPECT_EQ(s.readWord(box + 12), 0x600DC0DEu);
    s.stop();
    EXPECT_NE(eventWith(s, c.event), "") << c.event;
    // The N# sent during the silence must be lost, not kept and served after the reset.
    EXPECT_FALSE(s.hasEvent("command N#"));
  }
}
#endif

TEST(BoardRun, FaultsAndBkptEndTheRunAndTheMonitorAnswersAtOnce) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;  // at 0x20000000: vector table, code at +8
    const char* event;
  };
  // Words hold two Thumb halfwords, the low one first. In the first case 0x20B0 at +8 loads 0xB0,
  // 0x0600 at +A shifts it to 0xB0000000, and the load at +C faults, hence pc 2000000C.
  const Case cases[] = {
      // movs r0,#0xB0; lsls r0,r0,#24; ldr r1,[r0]
      {"read where no memory is",
       {0x20000400, 0x20000009, 0x060020B0, 0x00006801},
       "run: fault at pc 2000000C: bus fault: read of 4 byte(s) at 0xB0000000 (no memory there); back in the monitor"},
      // nop; bkpt
      {"BKPT", {0x20000400, 0x20000009, 0xBE00BF00}, "run: BKPT at pc 2000000A; back in the monitor"},
      {"reset vector without the Thumb bit",
       {0x20000400, 0x20000008, 0xBE00BF00},
       "run: fault at pc 20000008: reset vector without the Thumb bit"},
      // udf #0
      {"undefined instruction",
       {0x20000400, 0x20000009, 0x0000DE00},
       "run: fault at pc 20000008: undefined instruction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The watchdog is set far beyond the test's waits, so a quick OK shows that the fault itself
    // ended the run.
    RunSim s("serial", {"--watchdog-ms", "60000"});
    for (size_t i = 0; i < c.words.size(); ++i) s.writeWord(0x20000000 + 4 * uint32_t(i), c.words[i]);
    s.go(0x20000000);
    s.send("N#");
    EXPECT_EQ(s.recv(2), toBytes("OK"));
    s.stop();
    EXPECT_NE(eventWith(s, c.event), "") << c.event;
  }
}

TEST(BoardRun, StopDuringARunawayEndsTheSimulator) {
  RunSim s("usb", {"--watchdog-ms", "60000"});
  s.writeWord(0x20000000, 0x20000400);
  s.writeWord(0x20000004, 0x20000009);
  // A branch to itself: the run cannot end by returning.
  s.writeWord(0x20000008, 0xE7FE);  // b .
  s.go(0x20000000);
  // Only then a command that waits in the line: while one does, the board
  // does not answer a request for its log, and code that runs does not read.
  ASSERT_TRUE(s.waitEvent("run: cortex-m4 from pc 20000008"));
  s.send("N#");
  // The stop has to take effect while the code loops, long before the 60 s watchdog, and still
  // give exit status 0.
  EXPECT_EQ(s.stop(), 0);
  EXPECT_TRUE(s.hasEvent("stop requested"));
}
