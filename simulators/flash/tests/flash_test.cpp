// The simulated flash on its own: the text forms, NOR cells, the
// controller's commands, time, locks, faults, files and the host's bus;
// then a hand-assembled routine on the emulated core that has to poll.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <unistd.h>

#include "flash.h"
#include "flash_routine.h"
#ifdef FLASHSIM_WITH_CORE
#include "tests/test_memory.h"
#endif

using namespace flashsim;

namespace {

// These match the regs of DefaultRegion(true). A Rig built from a text that moves regs would leave
// Set and Get below pointing at the wrong addresses.
constexpr uint32_t kRegs = 0x40010000;
constexpr uint32_t kStatus = kRegs + 4, kCmd = kRegs + 8, kAddr = kRegs + 0xC, kSrc = kRegs + 0x10,
                   kLen = kRegs + 0x14, kLock0 = kRegs + 0x40, kLatch = kRegs + kLatchOffset;
// STATUS error bits clear by writing 1, so writing this mask to kStatus wipes all four and leaves
// DONE alone.
constexpr uint32_t kErrors = kElock | kEerase | kEprog | kEcmd;

// The shift binds tighter than the |, so the key lands in the top byte and op in the low bits. The
// bus test spells out one such word as the bytes 04 00 00 5A, that is 0x5A000004.
uint32_t Cmd(uint32_t op) { return kCmdKey << 24 | op; }

// RAM beside the flash: what PROGRAM_RAM reads, and what the flash showed.
struct Ram : armcore::DeviceAccess {
    // Sparse: an address that was never filled reads as 0, not 0xFF, so programming from unfilled
    // RAM clears bits.
    std::map<uint32_t, uint8_t> bytes;
    std::vector<std::pair<uint32_t, uint32_t>> shown;
    void Read(uint32_t address, uint8_t* out, uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) out[i] = bytes.count(address + i) ? bytes[address + i] : 0;
    }
    void Show(uint32_t address, const uint8_t*, uint32_t count) override { shown.push_back({address, count}); }
    // Bytes count up from first and wrap at 256: Fill(a, 256, 1) ends in 0xFF, 0x00. With first 0
    // only the first byte is zero; the ones after it are 1, 2, 3 and so on.
    void Fill(uint32_t address, uint32_t count, uint8_t first) {
        for (uint32_t i = 0; i < count; ++i) bytes[address + i] = uint8_t(first + i);
    }
};

// One flash over the default Thumb region, its RAM and its log. The log callback captures this, so
// a Rig has to stay where it was built.
struct Rig {
    explicit Rig(const std::string& text = "") {
        Region r = DefaultRegion(true);
        std::string why;
        // EXPECT and not ASSERT, because ASSERT returns from the enclosing function and a
        // constructor doesn't allow that. The text is only parsed here; CheckRegions is not
        // called.
        EXPECT_TRUE(ParseRegion(text, r, why)) << why;
        flash.reset(new Flash({r}));
        flash->log = [this](const std::string& line) { lines.push_back(line); };
    }
    // The RAM goes along with each write because a write to CMD may start an operation that reads
    // its source there.
    void Set(uint32_t address, uint32_t value) { flash->RegisterWrite(address, 4, value, ram); }
    uint32_t Get(uint32_t address) { return flash->RegisterRead(address, 4); }
    uint8_t At(uint32_t address) {
        uint8_t b = 0;
        flash->ArrayRead(address, &b, 1);
        return b;
    }
    // Programs from RAM and lets the busy time pass; the STATUS at the end.
    uint32_t Program(uint32_t address, uint32_t len, uint32_t src = 0x20000000) {
        Set(kAddr, address);
        Set(kSrc, src);
        Set(kLen, len);
        // CMD goes last: writing it starts the operation with whatever ADDR, SRC and LEN hold at
        // that moment.
        Set(kCmd, Cmd(kProgramRam));
        flash->Elapsed(1000000000, ram);
        // Error bits from earlier commands stay in STATUS until they are cleared, so a caller
        // comparing the exact value must clear old errors first.
        return Get(kStatus);
    }
    // SRC and LEN are left as they were; the sector follows from ADDR alone, which may be any
    // address inside it.
    uint32_t Erase(uint32_t address) {
        Set(kAddr, address);
        Set(kCmd, Cmd(kEraseSector));
        flash->Elapsed(1000000000, ram);
        return Get(kStatus);
    }
    bool Logged(const std::string& needle) const {
        for (const std::string& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    std::unique_ptr<Flash> flash;
    Ram ram;
    std::vector<std::string> lines;
};

// The name depends only on the seed and the argument, so repeated calls in one run give the same
// path. The tests rely on this to save and load again, and remove the file themselves.
std::string TempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/flashsim-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + name;
}

// Reads raw bytes, whitespace included. A file that can't be opened gives an empty vector, so
// callers check the size before indexing.
std::vector<uint8_t> Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(FlashText, RegionTextsTakeTheirKeysOverTheDefaults) {
    struct Case {
        const char* text;
        const char* error;  // empty: parses and checks
        // Null in the rows that expect an error; the loop calls it only when error is empty.
        std::function<void(const Region&)> check;
    };
    // Several bad rows sit just past a limit. lock=23 is one beyond the last sector, 22.
    // base=0xFFFF0000 leaves 64 KiB below the top of the address space for a 512 KiB array.
    // regs=0x00010000 falls inside the array at 0 to 0x7FFFF. sectors=1x256 fits the page size but
    // not the 4 KiB rule.
    const Case cases[] = {
        {"", "", [](const Region& r) {
             EXPECT_EQ(r.base, 0u);
             EXPECT_EQ(r.Size(), 512u * 1024);
             // 16 sectors of 4 KiB and 7 of 64 KiB: 64 + 448 = 512 KiB in 23 sectors. The
             // addresses and sector numbers in later tests rest on this layout.
             EXPECT_EQ(r.SectorCount(), 23u);
             EXPECT_EQ(r.page, 256u);
             EXPECT_EQ(r.chipId, 0x4B570001u);
             EXPECT_EQ(r.regs, 0x40010000u);
         }},
        {"base=0x08000000,sectors=4x16K+1x64K+3x128K,page=512,id=0x12345678", "", [](const Region& r) {
             EXPECT_EQ(r.base, 0x08000000u);
             EXPECT_EQ(r.Size(), 4u * 16384 + 65536 + 3 * 131072);
             EXPECT_EQ(r.page, 512u);
             EXPECT_EQ(r.chipId, 0x12345678u);
         }},
        {"lock=0+3-5,page-us=7,sector-us=9", "", [](const Region& r) {
             // Items are joined by + and a range includes both ends, so 0+3-5 is 0, 3, 4, 5.
             EXPECT_EQ(r.locked, (std::vector<uint32_t>{0, 3, 4, 5}));
             EXPECT_EQ(r.pageUs, 7u);
             EXPECT_EQ(r.sectorUs, 9u);
         }},
        {"sectors=2x1M,regs=0x40020000", "", [](const Region& r) { EXPECT_EQ(r.regs, 0x40020000u); }},
        {"colour=red", "unknown flash key 'colour'", nullptr},
        {"base", "bad flash item 'base'", nullptr},
        {"base=010", "bad flash item", nullptr},
        {"sectors=4x", "bad flash item", nullptr},
        {"sectors=0x4K", "bad flash item", nullptr},
        {"lock=5-3", "bad flash item", nullptr},
        {"page=300", "power of two", nullptr},
        {"page=8192", "power of two", nullptr},
        {"sectors=3x100", "not a multiple of the page size", nullptr},
        {"base=0x800", "multiples of 4 KiB", nullptr},
        {"sectors=1x256", "multiples of 4 KiB", nullptr},
        {"base=0xFFFF0000", "multiples of 4 KiB inside the address space", nullptr},
        {"lock=23", "no sector 23 to lock", nullptr},
        {"regs=0x40010100", "4 KiB boundary", nullptr},
        {"regs=0x00010000", "overlaps", nullptr},
        {"sectors=600x4K", "more than 512 sectors", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Region r = DefaultRegion(true);
        std::string why;
        // The && keeps CheckRegions from running on a region that failed to parse, so why holds
        // the message of whichever step refused.
        const bool ok = ParseRegion(c.text, r, why) && CheckRegions({r}, why);
        if (*c.error) {
            EXPECT_FALSE(ok);
            EXPECT_NE(why.find(c.error), std::string::npos) << why;
        } else {
            ASSERT_TRUE(ok) << why;
            c.check(r);
        }
    }
    // The index moves only the register block, by 0x2000 here. Both arrays still start at 0, so
    // the pair is refused until b gets a base of its own.
    Region a = DefaultRegion(true), b = DefaultRegion(true, 1);
    std::string why;
    EXPECT_EQ(b.regs, 0x40012000u);
    EXPECT_FALSE(CheckRegions({a, b}, why)) << "two regions at one base overlap";
    b.base = 0x10000000;
    EXPECT_TRUE(CheckRegions({a, b}, why)) << why;
    const Region arm = DefaultRegion(false);
    EXPECT_EQ(arm.base, 0x01000000u);
    EXPECT_EQ(arm.regs, 0xF0010000u);
    EXPECT_EQ(arm.chipId, 0x4B570101u);
}

TEST(FlashText, FaultTexts) {
    struct Case {
        const char* text;
        bool ok;
        Fault::Kind kind;
        uint32_t address;
        unsigned bit, value;
        uint64_t pages;
    };
    // A stuck bit is address:bit with an optional :value that defaults to 0. Bits run from 0 to 7,
    // values are 0 or 1, and power loss needs at least one page. The columns after ok are not
    // compared in the refused rows.
    const Case cases[] = {
        {"erase-fails=0x3000", true, Fault::Kind::EraseFails, 0x3000, 0, 0, 0},
        {"stuck-bit=0x100:3", true, Fault::Kind::StuckBit, 0x100, 3, 0, 0},
        {"stuck-bit=0x100:7:1", true, Fault::Kind::StuckBit, 0x100, 7, 1, 0},
        {"power-loss=12", true, Fault::Kind::PowerLoss, 0, 0, 0, 12},
        {"stuck-bit=0x100:8", false, {}, 0, 0, 0, 0},
        {"stuck-bit=0x100:1:2", false, {}, 0, 0, 0, 0},
        {"power-loss=0", false, {}, 0, 0, 0, 0},
        {"erase-fails", false, {}, 0, 0, 0, 0},
        {"brown-out=1", false, {}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Fresh for each row, so that the zeros expected in fields a kind doesn't use aren't left
        // over from the row before.
        Fault f;
        std::string why;
        ASSERT_EQ(ParseFault(c.text, f, why), c.ok) << why;
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.address, c.address);
        EXPECT_EQ(f.bit, c.bit);
        EXPECT_EQ(f.value, c.value);
        EXPECT_EQ(f.pages, c.pages);
    }
    Rig rig;
    Fault f;
    std::string why;
    // Parsing knows nothing of the regions, so this address passes here; AddFault is where it is
    // held against the flash.
    ASSERT_TRUE(ParseFault("erase-fails=0x20000000", f, why));
    EXPECT_FALSE(rig.flash->AddFault(f, why)) << "a fault outside the flash is refused";
}

TEST(FlashNor, ProgrammingAndsAndEraseSetsExactlyOneSectorToFF) {
    Rig rig;
    EXPECT_EQ(rig.At(0), 0xFF) << "a new flash is erased";
    // Assigning the braces replaces the whole map, so no byte of an earlier source survives.
    // 0x0FFC is the last word of sector 0, which puts this data right against the sector boundary.
    rig.ram.bytes = {{0x20000000, 0xF0}, {0x20000001, 0x0F}, {0x20000002, 0xFF}, {0x20000003, 0x00}};
    EXPECT_EQ(rig.Program(0x0FFC, 4), uint32_t(kDone));
    rig.ram.bytes = {{0x20000000, 0x3C}, {0x20000001, 0x3C}, {0x20000002, 0x3C}, {0x20000003, 0xFF}};
    rig.Program(0x0FFC, 4);
    // Old AND new, byte by byte: F0 & 3C = 30, 0F & 3C = 0C, FF & 3C = 3C, 00 & FF = 00.
    EXPECT_EQ(rig.At(0x0FFC), 0x30);
    EXPECT_EQ(rig.At(0x0FFD), 0x0C);
    EXPECT_EQ(rig.At(0x0FFE), 0x3C);
    EXPECT_EQ(rig.At(0x0FFF), 0x00) << "programming never sets a bit";
    rig.ram.Fill(0x20000000, 4, 0x11);
    rig.Program(0x1000, 4);
    EXPECT_EQ(rig.Erase(0x0FFF), uint32_t(kDone)) << "any address in the sector names it";
    for (uint32_t a : {0x0000u, 0x0FFCu, 0x0FFFu}) EXPECT_EQ(rig.At(a), 0xFF) << a;
    EXPECT_EQ(rig.At(0x1000), 0x11) << "the next sector keeps its contents";
    // A 64 KiB sector, through the latch this time.
    rig.Set(kLatch + 0x10, 0xA5A5A5A5);
    // 0x20010 is 0x10 into its 256-byte page, the same offset the latch was written at. Any other
    // offset would program latch bytes this test never set.
    rig.Set(kAddr, 0x20010);
    rig.Set(kLen, 4);
    rig.Set(kCmd, Cmd(kProgramLatch));
    // Finishes the pending operation without counting instructions; the array is read right after,
    // so it has to be complete by now.
    rig.flash->Settle(nullptr);
    EXPECT_EQ(rig.At(0x20010), 0xA5) << "the latch byte at the address's offset in its page";
    // The last byte of the sector from 0x20000 to 0x2FFFF, again naming it by an address other
    // than its start.
    rig.Erase(0x2FFFF);
    EXPECT_EQ(rig.At(0x20010), 0xFF);
    EXPECT_TRUE(rig.Logged("flash: erased the sector at 0x00020000 (65536 bytes)"));
}

TEST(FlashController, BusyLastsThePageOrSectorTimeAndACommandWhileBusyIsRefused) {
    struct Case {
        const char* what;
        uint32_t op;
        uint64_t instructions;
    };
    // The times follow from the region's defaults, 100 us a page and 1000 us a sector. A chip
    // erase takes the sector time once for each of the 23 sectors.
    const Case cases[] = {
        {"program", kProgramRam, 100 * kInstructionsPerUs},
        {"sector erase", kEraseSector, 1000 * kInstructionsPerUs},
        {"chip erase", kEraseChip, 23 * 1000 * kInstructionsPerUs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.ram.Fill(0x20000000, 8, 0);
        rig.Set(kAddr, 0x100);
        rig.Set(kSrc, 0x20000000);
        rig.Set(kLen, 8);
        rig.Set(kCmd, Cmd(c.op));
        EXPECT_EQ(rig.Get(kStatus), uint32_t(kBusy));
        // Counted from the end of the tick the command came in.
        rig.flash->Elapsed(kTick + c.instructions - 1, rig.ram);
        EXPECT_EQ(rig.Get(kStatus), uint32_t(kBusy)) << "one instruction short";
        // This tells something only in the program case, where byte 0x100 is to become 0x00; for
        // the two erases the array is 0xFF before and after.
        EXPECT_EQ(rig.At(0x100), 0xFF) << "nothing changes before the end";
        rig.Set(kCmd, Cmd(kEraseSector));
        EXPECT_EQ(rig.Get(kStatus), uint32_t(kBusy | kEcmd)) << "a command while busy";
        EXPECT_TRUE(rig.Logged("refused: the controller is busy (ECMD)"));
        // Exactly the one instruction that was missing. DONE right after it also shows that the
        // refused command neither restarted nor lengthened the running one.
        rig.flash->Elapsed(1, rig.ram);
        EXPECT_EQ(rig.Get(kStatus), uint32_t(kDone | kEcmd)) << "done, the refusal still there";
        EXPECT_FALSE(rig.ram.shown.empty()) << "the running core is shown the new contents";
        // Only ECMD is written, so DONE has to survive the clearing.
        rig.Set(kStatus, kEcmd);
        EXPECT_EQ(rig.Get(kStatus), uint32_t(kDone)) << "error bits clear by writing 1";
    }
    Rig rig("page-us=1,sector-us=2");
    rig.Set(kAddr, 0);
    rig.Set(kCmd, Cmd(kEraseSector));
    rig.flash->Elapsed(kTick + 2 * kInstructionsPerUs, rig.ram);
    EXPECT_EQ(rig.Get(kStatus), uint32_t(kDone)) << "times come from the region";
}

TEST(FlashController, MalformedCommandsSetEcmdAndChangeNothing) {
    struct Case {
        const char* what;
        uint32_t cmd, addr, len;
    };
    // The address and length rows use values next to the limits: 0x80000 is the first address past
    // 512 KiB, 260 is one word more than a page, and 0x1FC + 8 = 0x204 runs past the page end at
    // 0x200.
    const Case cases[] = {
        {"no key", 0x00000004, 0x100, 4},
        {"another key", 0xA5000004, 0x100, 4},
        {"unknown operation", Cmd(9), 0x100, 4},
        {"operation 0", Cmd(0), 0x100, 4},
        {"address outside the flash", Cmd(kProgramRam), 0x00080000, 4},
        {"erase outside the flash", Cmd(kEraseSector), 0x20000000, 4},
        {"unaligned address", Cmd(kProgramRam), 0x102, 4},
        {"length not a multiple of 4", Cmd(kProgramRam), 0x100, 6},
        {"length 0", Cmd(kProgramRam), 0x100, 0},
        {"longer than a page", Cmd(kProgramLatch), 0x000, 260},
        {"across a page boundary", Cmd(kProgramRam), 0x1FC, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        // The source starts with a 0 byte, so a PROGRAM_RAM wrongly accepted at one of the
        // addresses read below would show 0x00 there instead of 0xFF.
        rig.ram.Fill(0x20000000, 300, 0);
        rig.Set(kAddr, c.addr);
        rig.Set(kSrc, 0x20000000);
        rig.Set(kLen, c.len);
        rig.Set(kCmd, c.cmd);
        EXPECT_EQ(rig.Get(kStatus), uint32_t(kEcmd));
        rig.flash->Settle(nullptr);
        for (uint32_t a : {0x000u, 0x100u, 0x1FCu, 0x200u}) EXPECT_EQ(rig.At(a), 0xFF);
    }
    Rig rig;
    // Zeros go into the latch first. Without the clear, the program that follows would turn byte 0
    // into 0x00; with it, ANDing 0xFF changes nothing.
    rig.Set(kLatch, 0);
    rig.Set(kCmd, Cmd(kLatchClear));
    rig.Set(kAddr, 0);
    rig.Set(kLen, 4);
    rig.Set(kCmd, Cmd(kProgramLatch));
    rig.flash->Settle(nullptr);
    EXPECT_EQ(rig.At(0), 0xFF) << "LATCH_CLEAR sets the latch to the erased value";
    EXPECT_EQ(rig.Get(kLatch), 0u) << "the latch reads as 0";
    EXPECT_EQ(rig.Get(kRegs + 0x18), 256u);
    EXPECT_EQ(rig.Get(kRegs + 0x1C), 0u);
    EXPECT_EQ(rig.Get(kRegs + 0x20), 512u * 1024);
    EXPECT_EQ(rig.Get(kRegs), 0x4B570001u);
    // The ID word 0x4B570001 is little-endian, so the halfword at offset 2 is its upper half.
    EXPECT_EQ(rig.flash->RegisterRead(kRegs + 2, 2), 0x4B57u) << "narrow reads take their bytes";
}

TEST(FlashController, LockedSectorsRefuseEraseAndProgramWithElock) {
    Rig rig("lock=1+16");
    // Bit n of LOCK0 stands for sector n.
    EXPECT_EQ(rig.Get(kLock0), (1u << 1) | (1u << 16));
    rig.ram.Fill(0x20000000, 4, 0);
    EXPECT_EQ(rig.Program(0x1000, 4), uint32_t(kElock)) << "sector 1 at 0x1000";
    EXPECT_TRUE(rig.Logged("refused: sector 1 at 0x00001000 is locked (ELOCK)"));
    // Without this, the ELOCK of the refused program would still be set and the next check would
    // pass even if the erase raised no error.
    rig.Set(kStatus, kErrors);
    EXPECT_EQ(rig.Erase(0x10000), uint32_t(kElock)) << "sector 16, the first of 64 KiB";
    rig.Set(kStatus, kErrors);
    // Sector 0 is unlocked, so this succeeds. It leaves DONE set and a 0x00 at address 0 for the
    // chip erase below to be judged by.
    rig.Program(0x0, 4);
    rig.Set(kCmd, Cmd(kEraseChip));
    rig.flash->Settle(nullptr);
    // DONE is left from the program just before: a refused command adds its error bit and leaves
    // DONE as it was. One locked sector is enough to refuse the whole chip erase.
    EXPECT_EQ(rig.Get(kStatus), uint32_t(kDone | kElock)) << "chip erase with a lock";
    EXPECT_EQ(rig.At(0x0), 0x00) << "and nothing erased";
    EXPECT_EQ(rig.At(0x1000), 0xFF);
    rig.Set(kLock0, 0xFFFFFFFF);
    EXPECT_EQ(rig.Get(kLock0), (1u << 23) - 1) << "only sectors that exist have lock bits";
    rig.Set(kLock0, 0);
    // DONE is cleared as well this time, so the DONE expected next can only come from the new
    // program.
    rig.Set(kStatus, kErrors | kDone);
    EXPECT_EQ(rig.Program(0x1000, 4), uint32_t(kDone)) << "unlocked by writing LOCK0";
}

TEST(FlashFaults, AFailingSectorAStuckBitAndPowerLoss) {
    Rig rig;
    Fault f;
    std::string why;
    // 0x2345 lies in the sector 0x2000 to 0x2FFF, so the fault hits any erase of that sector,
    // whichever address names it.
    for (const char* text : {"erase-fails=0x2345", "stuck-bit=0x5000:2", "stuck-bit=0x5001:0:1"}) {
        ASSERT_TRUE(ParseFault(text, f, why));
        ASSERT_TRUE(rig.flash->AddFault(f, why)) << why;
    }
    rig.ram.Fill(0x20000000, 4, 0);
    rig.Program(0x2000, 4);
    // EERASE alone: the DONE of the program before is gone, because a command that is accepted
    // drops it, and a failed erase doesn't set it again.
    EXPECT_EQ(rig.Erase(0x2000), uint32_t(kEerase));
    EXPECT_EQ(rig.At(0x2000), 0x00) << "the failing sector keeps what it held";
    EXPECT_TRUE(rig.Logged("erase of the sector at 0x00002000 (4096 bytes) failed (injected fault)"));
    // 0xFB is 0xFF with bit 2 cleared, and nothing has been programmed here yet.
    EXPECT_EQ(rig.At(0x5000), 0xFB) << "stuck at 0 from the start";
    rig.Program(0x5000, 4);
    rig.Erase(0x5000);
    EXPECT_EQ(rig.At(0x5000), 0xFB) << "stuck at 0 after an erase";
    EXPECT_EQ(rig.At(0x5001), 0xFF);
    // Fill left 0, 1, 2, 3 in RAM, so byte 0x5001 was last programmed with 1 and its bit 0 was
    // never asked to go to 0. All zeros are needed to show the bit stuck at 1.
    for (uint32_t i = 0; i < 4; ++i) rig.ram.bytes[0x20000000 + i] = 0;
    rig.Program(0x5000, 4);
    EXPECT_EQ(rig.At(0x5000), 0x00);
    EXPECT_EQ(rig.At(0x5001), 0x01) << "stuck at 1 where 0 was programmed";

    // A new rig, so that the pages programmed above can't count towards the three.
    Rig lossy;
    ASSERT_TRUE(ParseFault("power-loss=3", f, why));
    ASSERT_TRUE(lossy.flash->AddFault(f, why));
    int lost = 0;
    uint64_t pagesWhenLost = 0;
    // The page count is taken inside the callback, which pins down that the third page is already
    // counted when the power goes.
    lossy.flash->powerLost = [&] {
        ++lost;
        pagesWhenLost = lossy.flash->ProgrammedPages();
    };
    lossy.ram.Fill(0x20000000, 256, 0);
    // Five pages are tried; 0, 1 and 2 go through, and 3 and 4 must stay erased without calling
    // powerLost again.
    for (uint32_t page = 0; page < 5; ++page) lossy.Program(page * 256, 256);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(pagesWhenLost, 3u) << "the third page is programmed when the power fails";
    EXPECT_EQ(lossy.At(2 * 256), 0x00);
    EXPECT_EQ(lossy.At(3 * 256), 0xFF) << "nothing is programmed once the power is gone";
    EXPECT_TRUE(lossy.Logged("flash: power lost after 3 programmed page(s)"));
}

TEST(FlashFiles, SaveReplacesTheFileWholeAndLoadRestoresIt) {
    const std::string path = TempPath("image.bin");
    // A leftover from an earlier run would defeat the missing-file case that comes next.
    std::remove(path.c_str());
    Rig first;
    std::string why;
    ASSERT_TRUE(first.flash->LoadFile(path, why)) << why;
    EXPECT_TRUE(first.Logged("does not exist yet: the flash starts erased"));
    ASSERT_TRUE(first.flash->SaveFile(path, why)) << why;
    std::ifstream before(path, std::ios::binary);  // a reader with the old file open
    first.ram.Fill(0x20000000, 256, 1);
    // The last page of the array: 0x80000 - 0x100 = 0x7FF00. Its final byte at 0x7FFFF, checked
    // further down, shows that the file reaches to the very end.
    first.Program(0x7FF00, 256);
    ASSERT_TRUE(first.flash->SaveFile(path, why)) << why;
    // The stream opened before the second save is read only now. It still sees the old contents if
    // the new file took over the name, and would see 0x01 at 0x7FF00 had the save written into the
    // same file. The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> old((std::istreambuf_iterator<char>(before)), {});
    ASSERT_EQ(old.size(), 512u * 1024);
    EXPECT_EQ(old[0x7FF00], 0xFF) << "the file is replaced, not rewritten in place";
    const std::vector<uint8_t> now = Slurp(path);
    ASSERT_EQ(now.size(), 512u * 1024);
    EXPECT_EQ(now[0x7FF00], 0x01);
    EXPECT_FALSE(std::ifstream(path + ".tmp" + std::to_string(::getpid()))) << "no temporary file is left";

    Rig second;
    ASSERT_TRUE(second.flash->LoadFile(path, why)) << why;
    EXPECT_EQ(second.At(0x7FF00), 0x01);
    EXPECT_EQ(second.At(0x7FFFF), uint8_t(0x01 + 255));

    // The parent directory was never created, so the file can't be opened for writing there.
    EXPECT_FALSE(second.flash->SaveFile(TempPath("no-such-dir") + "/x.bin", why));
    EXPECT_NE(why.find("cannot"), std::string::npos) << why;

    // The temporary stream is destroyed at the end of the statement, which flushes it before the
    // load. The file is now 5 bytes longer than the array.
    std::ofstream(path, std::ios::binary | std::ios::app) << "extra";
    Rig third;
    EXPECT_FALSE(third.flash->LoadFile(path, why));
    EXPECT_NE(why.find("holds more than the flash's 524288 bytes"), std::string::npos) << why;
    // Two bytes only. The same Flash whose load was just refused takes this file, so a refusal
    // doesn't stop later loads.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "\x12\x34";
    ASSERT_TRUE(third.flash->LoadFile(path, why)) << why;
    EXPECT_EQ(third.At(0), 0x12);
    EXPECT_EQ(third.At(2), 0xFF) << "past a short file the flash is erased";
    std::remove(path.c_str());
}

TEST(FlashBus, HostAccessesSplitBetweenFlashRegistersAndMemory) {
    Rig rig;
    std::map<uint32_t, uint8_t> plain;
    auto plainRead = [&](uint32_t a, uint8_t* out, uint32_t n) {
        // Unwritten memory reads as 0xEE, which tells it apart both from erased flash (0xFF) and
        // from the zeros this test writes.
        for (uint32_t i = 0; i < n; ++i) out[i] = plain.count(a + i) ? plain[a + i] : 0xEE;
    };
    auto plainWrite = [&](uint32_t a, const uint8_t* in, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) plain[a + i] = in[i];
    };
    // A block across the end of the flash: the array part is refused, the rest is memory.
    std::vector<uint8_t> block(16, 0x00);
    // 16 bytes from 0x7FFF8: 8 lie in the array, which ends at 0x7FFFF, and 8 go to plain memory
    // from 0x80000 on. Reading the block back gives eight 0xFF and then eight zeros.
    rig.flash->HostWrite(0x7FFF8, block.data(), block.size(), plainRead, plainWrite);
    for (int i = 0; i < 4; ++i) rig.flash->HostWrite(0x100 + i, block.data(), 1, plainRead, plainWrite);
    std::vector<uint8_t> back(16);
    rig.flash->HostRead(0x7FFF8, back.data(), back.size(), plainRead);
    EXPECT_EQ(back, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(rig.Logged("flash: write of 8 byte(s) at 0x0007FFF8 ignored: flash changes only through its controller"));
    EXPECT_TRUE(rig.Logged("flash: write of 4 byte(s) at 0x00000100 ignored")) << "byte writes in a row, one line";
    // One line for the block and one for the four single bytes together.
    EXPECT_EQ(rig.lines.size(), 2u);

    // The controller from the host: words, a programmed page from memory.
    plainWrite(0x20000000, std::vector<uint8_t>{1, 2, 3, 4}.data(), 4);
    const uint8_t words[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x04, 0, 0, 0};  // ADDR, SRC, LEN
    // ADDR, SRC and LEN are adjacent at +0xC, +0x10 and +0x14, so one 12-byte write sets all
    // three, each as a little-endian word: 0x100, 0x20000000 and 4.
    rig.flash->HostWrite(kAddr, words, sizeof words, plainRead, plainWrite);
    const uint8_t cmd[] = {0x04, 0x00, 0x00, 0x5A};
    rig.flash->HostWrite(kCmd, cmd, 4, plainRead, plainWrite);
    uint8_t status[4];
    // No Elapsed or Settle stands between the command and this read, yet DONE is expected.
    rig.flash->HostRead(kStatus, status, 4, plainRead);
    EXPECT_EQ(status[0], kDone) << "the host is slower than the controller";
    rig.flash->HostRead(0x100, back.data(), 4, plainRead);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[3], 4);
    rig.flash->HostWrite(kCmd, cmd, 1, plainRead, plainWrite);
    EXPECT_TRUE(rig.Logged("1-byte write at 0x40010008 ignored: the controller's registers take aligned words"));
}

#ifdef FLASHSIM_WITH_CORE
// The routine on the emulated core, over RAM and the flash in front of it.
using CoreRam = armcore_test::TestMemory;

TEST(FlashOnCore, ARoutineProgramsAPageFromRamAndPollsUntilDone) {
    struct Case {
        const char* kind;
        bool thumb;
        uint32_t code, params, src, dst;
        const char* text;
    };
    // Code, parameter block and source sit at +0, +0x100 and +0x400 of the RAM. dst is 0x1000 into
    // the flash of each core's default region, which for ARM starts at 0x01000000. page-us=1000
    // stretches the default wait tenfold.
    const Case cases[] = {
        {"cortex-m4", true, 0x20000000, 0x20000100, 0x20000400, 0x00001000, ""},
        {"cortex-m0", true, 0x20000000, 0x20000100, 0x20000400, 0x00001000, "page-us=1000"},
        {"arm9", false, 0x00300000, 0x00300100, 0x00300400, 0x01001000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.text);
        armcore::CoreKind kind;
        ASSERT_TRUE(armcore::KindByName(c.kind, kind));
        Region region = DefaultRegion(c.thumb);
        std::string why;
        ASSERT_TRUE(ParseRegion(c.text, region, why));
        Flash flash({region});
        std::vector<std::string> lines;
        flash.log = [&](const std::string& l) { lines.push_back(l); };
        CoreRam ram;
        const std::vector<uint32_t> code = c.thumb ? flashtest::ThumbRoutine(c.params) : flashtest::ArmRoutine(c.params);
        for (size_t i = 0; i < code.size(); ++i) ram.Word(c.code + 4 * uint32_t(i), code[i]);
        // Each little-endian word holds four consecutive byte values: i = 4 gives 0x07060504 and i
        // = 252 gives 0xFFFEFDFC. Byte n of the page is therefore n.
        for (uint32_t i = 0; i < 256; i += 4) ram.Word(c.src + i, 0x03020100u + 0x04040404u * (i / 4));
        // The order is that of the block the routine reads: controller base, ADDR, SRC, LEN, CMD.
        const uint32_t params[] = {region.regs, c.dst, c.src, 256, Cmd(kProgramRam)};
        for (int i = 0; i < 5; ++i) ram.Word(c.params + 4 * i, params[i]);
        {
            WithFlash memory(ram, flash);
            armcore::Core core(kind, memory, {});
            ASSERT_EQ(core.Error(), "");
            core.Set(armcore::Reg::Pc, c.code | (c.thumb ? 1 : 0));
            // Bit 24 is the Thumb bit of the PSR; a Cortex-M core faults on its first instruction
            // if it is clear.
            if (c.thumb) core.Set(armcore::Reg::Psr, 0x01000000);
            core.Set(armcore::Reg::Sp, c.src);
            // The routine ends in bx lr, so it comes out at kMonitorReturn, where the breakpoint
            // stops the run. Bit 0 keeps a Thumb core in Thumb state on that branch.
            core.Set(armcore::Reg::Lr, armcore::kMonitorReturn | (c.thumb ? 1 : 0));
            core.AddBreakpoint(armcore::kMonitorReturn);
            const armcore::Outcome o = core.Step(0);
            ASSERT_EQ(o.stop, armcore::Stop::Breakpoint) << o.what;
            // The results are read straight from ram and flash below, not through the core, so the
            // core's writes are flushed first.
            core.Flush();
        }
        EXPECT_EQ(ram.Word(c.params + 20), uint32_t(kDone));
        const uint64_t busy = uint64_t(region.pageUs) * kInstructionsPerUs;
        // Four instructions a poll; BUSY ends on a tick.
        EXPECT_GE(ram.Word(c.params + 24) * 4, busy) << "it polled through the busy time";
        // One tick of slack because the busy time counts from the end of the tick the command came
        // in, another because its end is noticed on a tick.
        EXPECT_LE(ram.Word(c.params + 24) * 4, busy + 2 * kTick);
        std::vector<uint8_t> page(256);
        flash.ArrayRead(c.dst, page.data(), 256);
        for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(page[i], uint8_t(i)) << i;
        // The mask rounds dst down to the start of its chunk. A chunk there would mean that bytes
        // for the flash had landed in the RAM behind it.
        EXPECT_EQ(ram.chunks.count(c.dst & ~(armcore::Memory::kChunk - 1)), 0u) << "the flash is not plain memory";
    }
}

TEST(FlashOnCore, StoresIntoTheArrayChangeNothingAndCodeRunsFromIt) {
    // Flash holds: movs r0,#0; str r0,[r0] (a store to the flash itself); ldr r1,[r0]; bx lr
    Region region = DefaultRegion(true);
    Flash flash({region});
    std::vector<std::string> lines;
    flash.log = [&](const std::string& l) { lines.push_back(l); };
    const std::string path = TempPath("code.bin");
    // write with an explicit length, because the first byte is 0 and streaming the literal would
    // stop there. The halfwords are little-endian: 0x2000, 0x6000, 0x6801, 0x4770.
    std::ofstream(path, std::ios::binary).write("\x00\x20\x00\x60\x01\x68\x70\x47", 8);
    std::string why;
    ASSERT_TRUE(flash.LoadFile(path, why)) << why;
    std::remove(path.c_str());
    CoreRam ram;
    {
        WithFlash memory(ram, flash);
        armcore::CoreKind kind;
        armcore::KindByName("cortex-m4", kind);
        armcore::Core core(kind, memory, {});
        // Address 0 with bit 0 set for Thumb, so the first instruction comes from the start of the
        // array.
        core.Set(armcore::Reg::Pc, 0x1);
        core.Set(armcore::Reg::Psr, 0x01000000);
        core.Set(armcore::Reg::Lr, armcore::kMonitorReturn | 1);
        core.AddBreakpoint(armcore::kMonitorReturn);
        const armcore::Outcome o = core.Step(0);
        ASSERT_EQ(o.stop, armcore::Stop::Breakpoint) << o.what;
        // r0 is 0, so r1 loads the first two instructions, 0x2000 and 0x6000, as one word. Had the
        // store taken effect, r1 would be 0.
        EXPECT_EQ(core.Get(armcore::Reg::R1), 0x60002000u) << "the store did not change the flash";
        core.Flush();
    }
    uint8_t b = 0;
    flash.ArrayRead(0, &b, 1);
    EXPECT_EQ(b, 0x00);
    ASSERT_FALSE(lines.empty());
    // The store is the second 2-byte instruction, hence pc 0x00000002.
    EXPECT_EQ(lines.back(),
              "flash: store of 4 byte(s) at 0x00000000 by the code at pc 0x00000002 ignored: flash changes only "
              "through its controller");
}
#endif
