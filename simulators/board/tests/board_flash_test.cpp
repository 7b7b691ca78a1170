// The board's flash through the monitor: a routine on the emulated core that
// programs a page and polls, the controller from the host, writes that do not
// program, locks, power cycles with the flash file, power loss, and booting
// from flash.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "../../flash/tests/flash_routine.h"
#include "host_side.h"

using namespace simtest;

namespace {

// Exercises the emulated flash controller from two sides: RunRoutine places code and a parameter
// block in RAM and starts it with go, while HostProgram writes the controller's registers through
// monitor commands. Each test then reads memory and STATUS back over the same line, and looks for
// the matching messages in the simulator's event log. The RAM layout in RunRoutine and the fill
// formula it shares with Expected tie the helpers together, so a change to one has to be made in
// the other. Tests about the flash file start a second simulator on the file that the first one
// left.
constexpr uint32_t kKey = 0x5A000000;
// A command word carries the key in its top byte and the command in its low bits, so PROGRAM_RAM
// goes out as 0x5A000004.
constexpr uint32_t kProgramRam = kKey | 4, kEraseSector = kKey | 1;
// Bits of the STATUS register at regs + 4, and of the copy that the routine leaves in its
// parameter block.
constexpr uint32_t kDone = 2, kElock = 4;

// The start addresses of flash, controller registers and RAM for one core, with the CHIPID value
// expected there. cortexM decides between Thumb code behind a vector table and plain ARM code.
struct Board {
  const char* core;
  bool cortexM;
  uint32_t flash, regs, ram, id;
};
const Board kCortexM = {"cortex-m", true, 0x00000000, 0x40010000, 0x20000000, 0x4B570001};
const Board kArm = {"arm9", false, 0x01000000, 0xF0010000, 0x00300000, 0x4B570101};

// Loads the polling routine (with a vector table on Cortex-M) and its
// parameters into RAM, fills a 256-byte source, and goes. Returns the
// routine's parameter block.
uint32_t RunRoutine(RunSim& s, const Board& b, uint32_t dst, uint32_t cmd, uint32_t seed) {
  // The areas must not overlap: 0x100 bytes (64 words) for the code, then the parameters, then the
  // source. The first 0x100 bytes of RAM are left for the vector table.
  const uint32_t entry = b.ram + 0x100, params = b.ram + 0x200, src = b.ram + 0x400;
  const std::vector<uint32_t> code = b.cortexM ? flashtest::ThumbRoutine(params) : flashtest::ArmRoutine(params);
  for (size_t i = 0; i < code.size(); ++i) s.writeWord(entry + 4 * uint32_t(i), code[i]);
  // With seed 7 and i = 4 the word is 0x07070707 + 0x0004080C = 0x070B0F13, stored as 13 0F 0B 07.
  // Each word differs from its neighbours, so shifted or repeated data shows up in a comparison.
  for (uint32_t i = 0; i < 256; i += 4) s.writeWord(src + i, seed * 0x01010101u + i * 0x00010203u);
  // The first five words are input. The last two are results, the final STATUS at +20 and the poll
  // count at +24; presetting STATUS to 0xFFFFFFFF keeps a routine that never ran from looking like
  // DONE.
  const uint32_t p[] = {b.regs, dst, src, 256, cmd, 0xFFFFFFFF, 0};
  for (int i = 0; i < 7; ++i) s.writeWord(params + 4 * i, p[i]);
  // Go takes the address of a vector table on Cortex-M, whose entry needs bit 0 set for Thumb
  // state. On ARM it takes the address of the first instruction.
  if (b.cortexM) {
    s.writeWord(b.ram, b.ram + 0x1000);  // the vector table: SP, entry
    s.writeWord(b.ram + 4, entry | 1);
    s.go(b.ram);
  } else {
    s.go(entry);
  }
  return params;
}

// Reads whole words and takes them apart low byte first, which is their order in memory. n should
// be a multiple of four: 6 would give 8 bytes.
Bytes ReadBlock(RunSim& s, uint32_t addr, uint32_t n) {
  Bytes all;
  for (uint32_t i = 0; i < n; i += 4) {
    const uint32_t w = s.readWord(addr + i);
    for (int k = 0; k < 4; ++k) all.push_back(uint8_t(w >> (8 * k)));
  }
  return all;
}

// Rebuilds the source block that RunRoutine wrote for the same seed, in the byte order of
// ReadBlock.
Bytes Expected(uint32_t seed) {
  Bytes b;
  for (uint32_t i = 0; i < 256; i += 4) {
    const uint32_t w = seed * 0x01010101u + i * 0x00010203u;
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(w >> (8 * k)));
  }
  return b;
}

// The host gives the controller one PROGRAM_RAM itself.
void HostProgram(RunSim& s, const Board& b, uint32_t dst, uint32_t src, uint32_t len) {
  // The command register comes last, because the command works on the address, source and length
  // that are already in place.
  s.writeWord(b.regs + 0x0C, dst);
  s.writeWord(b.regs + 0x10, src);
  s.writeWord(b.regs + 0x14, len);
  s.writeWord(b.regs + 0x08, kProgramRam);
}

}  // namespace

TEST(BoardFlash, ARoutineProgramsAPageThroughTheControllerAndPollsBusy) {
  // Two runs cover both line modes and both instruction sets, one of each per run.
  for (const auto& [mode, b] : {std::pair<const char*, Board>{"serial", kCortexM}, {"usb", kArm}}) {
    SCOPED_TRACE(std::string(mode) + " " + b.core);
    RunSim s(mode, {"--core", b.core, "--flash", "default"});
    const uint32_t params = RunRoutine(s, b, b.flash + 0x1100, kProgramRam, 7);
    EXPECT_EQ(s.readWord(params + 20), kDone) << "STATUS at the end: DONE";
    // 100 us at 48 MHz, four instructions a poll.
    EXPECT_GE(s.readWord(params + 24), 4800u / 4) << "the routine had to poll";
    EXPECT_EQ(ReadBlock(s, b.flash + 0x1100, 256), Expected(7));
    EXPECT_EQ(s.readWord(b.flash + 0x1200), 0xFFFFFFFFu) << "the next page is still erased";
    EXPECT_EQ(s.readWord(b.regs), b.id) << "CHIPID";
    s.stop();
    EXPECT_TRUE(s.hasEvent(cmd("flash: programmed 256 byte(s) at 0x%08X from 0x%08X", b.flash + 0x1100, b.ram + 0x400)));
    EXPECT_TRUE(s.hasEvent("run: returned to the monitor"));
  }
}

TEST(BoardFlash, BusWritesToFlashChangeNothingAndAreLogged) {
  RunSim s("serial", {"--flash", "default"});
  s.writeWord(0x100, 0x12345678);
  // A single-byte write, next to the word write above; both are checked through the log as well.
  s.send("O00000104,00#");
  EXPECT_EQ(s.readWord(0x100), 0xFFFFFFFFu);
  const Bytes block(256, 0x00);
  s.send(cmd("S%08X,%08X#", 0x200, 256));
  // The transfer itself must succeed at the first try: the board acknowledges the blocks and drops
  // the data. 0x2FC, read next, is the last word of the block.
  ASSERT_EQ(hostWriteLoop(s, block.data(), 256), 1);
  EXPECT_EQ(s.readWord(0x2FC), 0xFFFFFFFFu);
  // A store by code: movs r0,#0; str r0,[r0]; bx lr, from RAM.
  s.writeWord(0x20000000, 0x20000800);
  s.writeWord(0x20000004, 0x20000009);
  // The low halfword runs first: 0x2000 at 0x20000008, then the store 0x6000 at 0x2000000A, which
  // is the pc that the log line must name. It would put 0 at address 0, so an erased word there
  // proves that it was ignored.
  s.writeWord(0x20000008, 0x60002000);
  s.writeWord(0x2000000C, 0x4770);
  s.go(0x20000000);
  EXPECT_EQ(s.readWord(0x0), 0xFFFFFFFFu);
  s.stop();
  for (const char* line :
       {"flash: write of 4 byte(s) at 0x00000100 ignored: flash changes only through its controller",
        "flash: write of 1 byte(s) at 0x00000104 ignored", "flash: write of 256 byte(s) at 0x00000200 ignored",
        "flash: store of 4 byte(s) at 0x00000000 by the code at pc 0x2000000A ignored"})
    EXPECT_TRUE(s.hasEvent(line)) << line;
}

TEST(BoardFlash, TheHostDrivesTheControllerAndLocksRefuseWithElock) {
  RunSim s("serial", {"--flash", "lock=2,id=0x12345678"});
  EXPECT_EQ(s.readWord(0x40010000), 0x12345678u) << "the identity is configurable";
  EXPECT_EQ(s.readWord(0x40010040), 1u << 2) << "LOCK0 from the option";
  s.writeWord(0x20000000, 0x11223344);
  HostProgram(s, kCortexM, 0x1000, 0x20000000, 4);
  EXPECT_EQ(s.readWord(0x40010004), kDone) << "the host is slower than the controller";
  EXPECT_EQ(s.readWord(0x1000), 0x11223344u);
  HostProgram(s, kCortexM, 0x2000, 0x20000000, 4);
  // STATUS bits add up: DONE is left from the first program, since nothing has cleared it, and the
  // refusal adds ELOCK.
  EXPECT_EQ(s.readWord(0x40010004), kDone | kElock) << "sector 2 is locked";
  EXPECT_EQ(s.readWord(0x2000), 0xFFFFFFFFu);
  // Writing ones to bits 1 to 5 clears them, so that the next check sees only what the routine's
  // own command causes.
  s.writeWord(0x40010004, 0x3E);
  // The routine meets the lock as well.
  const uint32_t params = RunRoutine(s, kCortexM, 0x2000, kProgramRam, 1);
  EXPECT_EQ(s.readWord(params + 20), kElock);
  s.writeWord(0x40010004, 0x3E);
  // The returned address is the same as before, so params stays valid, and the call has reset the
  // result words. The sector held 0x11223344 until now, so reading 0xFFFFFFFF afterwards shows a
  // real erase.
  RunRoutine(s, kCortexM, 0x1000, kEraseSector, 1);
  EXPECT_EQ(s.readWord(params + 20), kDone);
  EXPECT_EQ(s.readWord(0x1000), 0xFFFFFFFFu) << "sector 1 is erased";
  s.stop();
  EXPECT_TRUE(s.hasEvent("refused: sector 2 at 0x00002000 is locked (ELOCK)"));
  EXPECT_TRUE(s.hasEvent("flash: erased the sector at 0x00001000 (4096 bytes)"));
}

TEST(BoardFlash, AFlashFileKeepsTheContentsAcrossAPowerCycle) {
  const std::string file = tempDir() + "/flash.bin";
  {
    RunSim s("serial", {"--flash-file", file});
    // The last page of a 512 KiB flash: 0x80000 - 0x100 = 0x7FF00. A file cut short would lose it.
    RunRoutine(s, kCortexM, 0x7FF00, kProgramRam, 3);
    s.send("T#");
    EXPECT_EQ(s.recv(3), toBytes("BYE"));
    const Bytes saved = readFile(file);
    ASSERT_EQ(saved.size(), 512u * 1024) << "written on T#, before its reply";
    EXPECT_EQ(Bytes(saved.begin() + 0x7FF00, saved.end()), Expected(3));
    // The source area still holds the seed 3 pattern from RunRoutine. This program comes after the
    // save on T#, so only the save at exit can bring it into the file.
    HostProgram(s, kCortexM, 0x0, 0x20000400, 4);
    EXPECT_EQ(s.stop(), 0);
    EXPECT_TRUE(s.hasEvent("does not exist yet: the flash starts erased"));
  }
  RunSim again("usb", {"--flash-file", file});
  EXPECT_EQ(ReadBlock(again, 0x7FF00, 256), Expected(3));
  const Bytes page = Expected(3);
  EXPECT_EQ(ReadBlock(again, 0x0, 4), Bytes(page.begin(), page.begin() + 4))
      << "what was programmed after T# was written at exit";
  again.stop();
  EXPECT_TRUE(again.hasEvent("flash: loaded 524288 of 524288 byte(s) from " + file));
}

TEST(BoardFlash, PowerLossEndsTheBoardAtOnceWithTheFlashAsItStood) {
  const std::string file = tempDir() + "/lossy.bin";
  RunSim s("serial", {"--flash-file", file, "--flash-fault", "power-loss=2"});
  // Zeroes the 256-byte source, since programmed bytes must differ from the 0xFF of erased cells.
  for (uint32_t i = 0; i < 64; ++i) s.writeWord(0x20000400 + 4 * i, 0);
  HostProgram(s, kCortexM, 0x000, 0x20000400, 256);
  HostProgram(s, kCortexM, 0x100, 0x20000400, 256);
  // The host looks: the second program has ended, and the power fails.
  s.send("w40010004,4#N#");
  EXPECT_TRUE(s.drain(300).empty()) << "a board without power answers nothing";
  // Exit status 3 tells a power loss from an ordinary stop, which gives 0.
  EXPECT_EQ(s.stop(), 3);
  const Bytes saved = readFile(file);
  ASSERT_EQ(saved.size(), 512u * 1024);
  // Two pages of 256 bytes end at 0x1FF, so the byte at 0x200 must still be erased.
  EXPECT_EQ(saved[0x1FF], 0x00);
  EXPECT_EQ(saved[0x200], 0xFF);
  EXPECT_TRUE(s.hasEvent("flash: power lost after 2 programmed page(s)"));
  EXPECT_TRUE(s.hasEvent("power lost: exit"));
  EXPECT_FALSE(s.hasEvent("command N#"));
}

TEST(BoardFlash, BootFromFlashRunsTheProgrammedApplicationAtPowerOn) {
  struct Case {
    Board b;
    std::vector<uint32_t> app;  // stores 0xB007ED00 at the RAM address it holds, returns
  };
  const Case cases[] = {
      // Vector table; ldr r0,[pc,#4]; ldr r1,[pc,#8]; str r1,[r0]; bx lr; literals.
      {kCortexM, {0x20000800, 0x00000009, 0x49024801, 0x47706001, 0x20003000, 0xB007ED00}},
      // ldr r0,[pc,#8]; ldr r1,[pc,#8]; str r1,[r0]; bx lr; literals.
      {kArm, {0xE59F0008, 0xE59F1008, 0xE5801000, 0xE12FFF1E, 0x00303000, 0xB007ED00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b.core);
    const std::string file = tempDir() + "/app.bin";
    // Both images keep the target address in word 4 and the value in word 5. On ARM the first load
    // sits at offset 0, where pc reads as 8, and 8 + 8 = 16 is word 4.
    const uint32_t marker = c.app[4];
    {
      // The first start finds erased flash, so the board only serves the monitor while the host
      // programs the application. Stopping it writes the file that the second start boots from.
      RunSim s("serial", {"--core", c.b.core, "--flash-file", file, "--boot-flash"});
      for (size_t i = 0; i < c.app.size(); ++i) s.writeWord(c.b.ram + 0x400 + 4 * uint32_t(i), c.app[i]);
      HostProgram(s, c.b, c.b.flash, c.b.ram + 0x400, 4 * uint32_t(c.app.size()));
      EXPECT_EQ(s.readWord(marker), 0xFFFFFFFFu) << "not run yet";
      s.stop();
      EXPECT_TRUE(s.hasEvent(cmd("boot from flash at %08X: erased, nothing to start", c.b.flash)));
    }
    RunSim s("serial", {"--core", c.b.core, "--flash-file", file, "--boot-flash"});
    EXPECT_EQ(s.readWord(marker), 0xB007ED00u) << "the application ran at power-on";
    s.stop();
    EXPECT_TRUE(s.hasEvent(cmd("boot from flash at %08X", c.b.flash)));
    EXPECT_TRUE(s.hasEvent("run: returned to the monitor"));
  }
}

TEST(BoardFlash, BadFlashOptionsAreRefusedWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"--flash", "page=100"}, "page size must be a power of two"},
      {{"--flash", "colour=red"}, "unknown flash key 'colour'"},
      {{"--flash", "default", "--flash", "default"}, "overlaps"},
      {{"--flash-fault", "erase-fails=0x20000000"}, "is not in the flash"},
      {{"--flash-fault", "stuck-bit=0x10"}, "bad flash fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      // The child's stderr becomes the pipe, which lets the parent search the message for the
      // reason.
      dup2(out[1], 2);
      std::vector<char*> argv = {const_cast<char*>(BOARDSIM_BINARY)};
      for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(BOARDSIM_BINARY, argv.data());
      // Reached only if execv fails. 127 differs from the expected 2, and _exit skips the exit
      // handlers inherited from the test process.
      _exit(127);
    }
    // While the parent holds a write end, read never reports the end of the data and the loop
    // below would not finish.
    close(out[1]);
    std::string err;
    char buf[256];
    // Reads to the end before waitpid, so that a child with much to say cannot block on a full
    // pipe.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) err.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}
