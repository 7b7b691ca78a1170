// The flash algorithm reader against the firmware's own algorithms and a
// table of broken ones, and the flash sequence over a board that models NOR
// flash and plays the runner's protocol (fake_flash_board.h).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iterator>

#include "fake_flash_board.h"
#include "fake_session.h"
#include "tool/commands.h"
#include "firmware/flash_controller.h"
#include "tool/flash_sequence.h"

namespace {

// Checks three layers in turn: parsing an algorithm file, driving the flash sequence, and refusing
// bad command lines. The parser tests load the firmware's real files, then damage copies in memory
// and look for the matching message. The flash tests share a fixture in which algorithm, RAM plan,
// fake board and flasher are built from one another, so a test changes the board's state or
// limits, runs the flasher, and reads back the board's flash array, its call counts and the
// reporter's records. The last test goes through RunTool with a session factory and proves by the
// session count that nothing was opened.
std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string kCortexM = std::string(KORVO_FIRMWARE_DIR) + "/korvo_flash_cortex_m.FLM";
const std::string kArm = std::string(KORVO_FIRMWARE_DIR) + "/korvo_flash_arm.FLM";

// Steps a linear congruential generator and keeps bits 16 to 23 of the state, since the low bits
// of such a generator repeat quickly. The same size and seed give the same bytes, so a test can
// call this again instead of keeping a copy of the data.
std::vector<uint8_t> Bytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> b(size);
    for (auto& x : b) x = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    return b;
}

TEST(FlashAlgorithmFile, TheFirmwaresAlgorithmsDescribeTheSimulatedFlash)
{
    // Both files must describe the same flash apart from the base address and the instruction set,
    // so one body checks both.
    for (const auto& [path, base, thumb] :
         {std::tuple{kCortexM, FLASH_BASE_CORTEX_M, true}, std::tuple{kArm, FLASH_BASE_ARM, false}}) {
        const FlashAlgorithm a = LoadFlashAlgorithm(path);
        EXPECT_EQ(base, a.base);
        EXPECT_EQ(0x80000u, a.size);
        EXPECT_EQ(256u, a.pageSize);
        EXPECT_EQ(0xFF, a.erased);
        EXPECT_EQ(1u, a.deviceType);
        EXPECT_EQ(thumb, a.thumb);
        EXPECT_NE(std::string::npos, a.deviceName.find("KORVO simulated NOR"));
        // 16 sectors of 4 KiB fill the first 0x10000 bytes and 7 of 64 KiB the other 0x70000,
        // which gives 23 sectors and 0x80000 bytes. The last one, index 22, therefore starts at
        // 0x10000 + 6 * 0x10000 = 0x70000.
        ASSERT_EQ(23u, a.sectors.size());
        EXPECT_EQ(base + 0xF000, a.sectors[15].address);
        EXPECT_EQ(0x1000u, a.sectors[15].size);
        EXPECT_EQ(base + 0x70000, a.sectors[22].address);
        EXPECT_EQ(0x10000u, a.sectors[22].size);
        EXPECT_EQ("16 x 4 KiB at " + std::string(base ? "0x01000000" : "0x00000000") + ", 7 x 64 KiB at " +
                      std::string(base ? "0x01010000" : "0x00010000"),
                  a.Layout());
        EXPECT_TRUE(a.functions.eraseChip && a.functions.verify && a.functions.blankCheck);
        // Bit 0 of a function's address marks Thumb code. It is masked off in the next check,
        // where the address is compared as a plain offset into the code.
        EXPECT_EQ(thumb ? 1u : 0u, a.functions.programPage & 1u);
        EXPECT_LT(a.functions.programPage & ~1u, a.dataOffset);
        // The loaded image is the code followed by 4 bytes of data, so the data offset is also the
        // length of the code.
        EXPECT_EQ(a.dataOffset + 4, a.code.size());
        // Offset 0x1FFFF is the last byte of the first 64 KiB sector, and 0x80000 is the first
        // byte past the flash, which belongs to no sector.
        EXPECT_EQ(&a.sectors[16], a.SectorAt(base + 0x1FFFF));
        EXPECT_EQ(nullptr, a.SectorAt(base + 0x80000));
    }
}

// Replaces the last `from` in the file (in its string tables) by `to`, of the same length.
std::string Patched(std::string content, const std::string& from, const std::string& to)
{
    // The last occurrence is taken because the name may also appear earlier in the file. An equal
    // length matters: a longer or shorter name would shift what follows it and break the file in a
    // second way.
    const size_t at = content.rfind(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos) content.replace(at, from.size(), to);
    return content;
}

// Overwrites one 32-bit field of the device record, low byte first. Offsets count from the start
// of the record, which lies two bytes before the device name. As the cases below use them, 132 is
// the start address, 140 the page size, and from 160 on come pairs of sector size and first
// offset.
std::string RecordPatched(const std::string& content, size_t offset, uint32_t value)
{
    std::string c = content;
    const size_t record = c.find("KORVO simulated NOR") - 2;
    for (int i = 0; i < 4; ++i) c[record + offset + i] = static_cast<char>(value >> (8 * i));
    return c;
}

TEST(FlashAlgorithmFile, BrokenFilesAreRefusedWithWhatIsWrong)
{
    const std::string good = FileText(kCortexM);
    std::string elf64 = good, bigEndian = good, x86 = good;
    // In an ELF header byte 4 is the class (2 is 64-bit), byte 5 the byte order (2 is big-endian)
    // and byte 18 the low byte of the machine number (3 is x86). Each copy differs from the good
    // file in that byte alone.
    elf64[4] = 2;
    bigEndian[5] = 2;
    x86[18] = 3;
    const struct {
        const char* name;
        std::string content;
        const char* message;
    } cases[] = {
        {"text", "not an algorithm", "not an ELF file"},
        {"64-bit", elf64, "not a 32-bit little-endian ELF file"},
        {"big-endian", bigEndian, "not a 32-bit little-endian ELF file"},
        {"x86", x86, "not an ARM ELF file (machine 3)"},
        {"cut short", good.substr(0, 200), "cut short"},
        // The linker keeps "Init" as the tail of "UnInit".
        {"no Init", Patched(good, "UnInit", "UnInix"), "lacks the function Init"},
        {"no ProgramPage", Patched(good, "ProgramPage", "ProgramPaga"), "lacks the function ProgramPage"},
        {"no record", Patched(good, "FlashDevice", "FlashDevica"), "has no FlashDevice record"},
        {"no code", Patched(good, "PrgCode", "PrgCoda"), "has no code (section PrgCode)"},
        // 16 x 4 KiB then runs of 48 KiB from 0x10000: 448 KiB is no whole number of them.
        {"sizes do not add up", RecordPatched(good, 168, 0xC000), "the sizes do not add up to the flash size of 512 KiB"},
        {"sector not pages", RecordPatched(good, 160, 0x1010), "not a whole number of pages"},
        {"first run not at 0", RecordPatched(good, 164, 0x100), "starts at offset 0x00000100, not 0"},
        {"no end marker", RecordPatched(RecordPatched(good, 176, 0), 180, 0), "has no end marker"},
        {"run past the end", RecordPatched(good, 172, 0x90000), "does not follow it"},
        {"page size 0", RecordPatched(good, 140, 0), "page size of 0 bytes"},
        {"past 4 GiB", RecordPatched(good, 132, 0xFFFF0000u), "runs past 4 GiB"},
    };
    // Each case must fail for its own reason, so the message is compared and not just the fact of
    // a throw. The parser is given the name algo.FLM with the content, and the message has to
    // begin with it.
    for (const auto& c : cases) {
        try {
            ParseFlashAlgorithm("algo.FLM", c.content);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const FileError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.message)) << c.name << ": " << e.what();
            EXPECT_EQ(0u, std::string(e.what()).find("algo.FLM: ")) << c.name;
        }
    }
}

// Records what the flasher reports instead of showing it. One entry goes into totals at Begin and
// one into advanced at End, so comparing the two lists catches a phase that moved fewer or more
// bytes than announced, and also one that was never ended.
class Reporter final : public FlashReporter {
public:
    void Begin(const std::string& phase, uint64_t total) override
    {
        phases.push_back(phase);
        totals.push_back(total);
        // The count starts again with each phase; without this the second phase would include the
        // bytes of the first.
        done = 0;
    }
    void Advance(uint64_t bytes) override { done += bytes; }
    TransferFigures End() override
    {
        advanced.push_back(done);
        // The duration is a fixed half second, so no test depends on real time.
        return TransferFigures{done, 0.5};
    }
    void Note(const std::string&) override {}
    std::vector<std::string> phases;
    std::vector<uint64_t> totals, advanced;
    uint64_t done = 0;
};

class Flashing : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration, not of this list. The plan needs
    // the algorithm, the board needs both, and the flasher takes them together with the reporter,
    // so their declarations must stay in that order.
    Flashing()
        : algorithm(LoadFlashAlgorithm(kCortexM)),
          ram(PlanRam(FindChip(CHIPID_CORTEX_M)->ram, algorithm)),
          board(algorithm, ram),
          flasher(board, algorithm, ram, CoreKind::CortexM, reporter)
    {
    }
    static Image ImageAt(uint32_t address, std::vector<uint8_t> data)
    {
        Image image;
        image.segments.push_back(Segment{address, std::move(data)});
        return image;
    }
    // Uses the address directly as an index into the board's array, which works because the
    // Cortex-M algorithm has its flash at 0. The range must lie inside the array.
    std::vector<uint8_t> Flash(uint32_t address, uint32_t size) const
    {
        return std::vector<uint8_t>(board.flash.begin() + address, board.flash.begin() + address + size);
    }
    // Runs `f`, expecting a ToolError; returns it.
    template <typename F>
    ToolError Fails(F f)
    {
        // Only a ToolError is caught; another exception leaves the helper and fails the test. When
        // nothing is thrown, the failure is recorded and an empty error with exit 0 is returned,
        // so the caller's own checks can still run.
        try {
            f();
        } catch (const ToolError& e) {
            return e;
        }
        ADD_FAILURE() << "no error";
        return ToolError{0, ""};
    }

    FlashAlgorithm algorithm;
    RamPlan ram;
    FakeFlashBoard board;
    Reporter reporter;
    Flasher flasher;
};

// The parts lie in the order runner, algorithm with its static data, stack, buffer. The checks are
// written relative to one another, so they hold when the runner or the algorithm changes its size.
TEST_F(Flashing, TheRamPlanKeepsEachPartApartAndGivesTheRestToTheBuffer)
{
    EXPECT_EQ(0x20000400u, ram.runner);
    EXPECT_EQ(ram.runner + RUNNER_SIZE, ram.algorithm);
    EXPECT_EQ(ram.algorithm + algorithm.dataOffset, ram.staticBase);
    // The stack grows down from stackTop, so its lowest address is stackTop less its size. That
    // address must be on a 1 KiB boundary and not reach into the algorithm below.
    EXPECT_EQ(0u, (ram.stackTop - kAlgorithmStackBytes) % 0x400);
    EXPECT_GE(ram.stackTop - kAlgorithmStackBytes, ram.algorithm + algorithm.code.size());
    EXPECT_EQ(0u, ram.bufferSize % algorithm.pageSize);
    // The buffer takes what is left up to the end of RAM at 0x20010000, cut down to whole pages:
    // with 1000 bytes left, 768 would be used.
    EXPECT_EQ(0x20010000u - ram.buffer - (0x20010000u - ram.buffer) % 256, ram.bufferSize);
    const ToolError e = Fails([&] { PlanRam(RamWindow{0x20000000, 0x1000}, algorithm); });
    EXPECT_EQ(kExitUsage, e.exit);
    EXPECT_NE(std::string::npos, e.message.find("too small")) << e.message;
}

TEST_F(Flashing, AnImageIsErasedProgrammedAndVerifiedSectorBySectorItTouches)
{
    // 6 KiB from 0: sectors 0 and 1, the second partly.
    board.flash.assign(board.flash.size(), 0x00);  // programmed before: must be erased first
    const auto data = Bytes(0x1800, 1);
    const FlashReport r = flasher.Flash(ImageAt(0, data), EraseMode::Auto, VerifyMode::Crc);
    EXPECT_EQ(data, Flash(0, 0x1800));
    EXPECT_EQ(std::vector<uint8_t>(0x800, 0x00), Flash(0x1800, 0x800)) << "kept bytes of the partly touched sector";
    EXPECT_EQ(std::vector<uint8_t>(0x1000, 0x00), Flash(0x2000, 0x1000)) << "an untouched sector";
    EXPECT_EQ(2u, r.sectorsErased);
    // The image fills 24 pages, yet 32 are programmed: erasing sector 1 also wiped its upper 0x800
    // bytes, which held 0x00 and have to be written back. This is also why a read phase comes
    // first.
    EXPECT_EQ(32u, r.pagesProgrammed);
    EXPECT_EQ((std::vector<std::string>{"read", "erase", "program", "verify"}), reporter.phases);
    EXPECT_EQ(reporter.totals, reporter.advanced);
    // Flash contents may change only through the algorithm's functions, not by plain writes to
    // flash addresses.
    EXPECT_EQ(0u, board.busWritesToFlash);
    EXPECT_EQ(2u, board.FlashCount("EraseSector"));
    EXPECT_EQ(1u, board.FlashCount("crc")) << "one CRC over both sectors";
}

TEST_F(Flashing, APartlyTouchedSectorKeepsItsOtherBytesAndErasedPagesAreNotProgrammed)
{
    const auto before = Bytes(0x10000, 2);
    std::copy(before.begin(), before.end(), board.flash.begin() + 0x10000);
    const auto data = Bytes(100, 3);
    // The 100 bytes run from 0x10802 to 0x10865, inside one page of the 64 KiB sector 16. The
    // whole sector has to be erased for them, so the other bytes must be saved and restored.
    flasher.Flash(ImageAt(0x10802, data), EraseMode::Auto, VerifyMode::Readback);
    auto expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + 0x802);
    EXPECT_EQ(expected, Flash(0x10000, 0x10000));

    // Only the image's page holds anything but 0xFF once erased.
    board.flash.assign(board.flash.size(), 0xFF);
    // Drops the calls of the first flash, which rewrote the sector's other pages, so that they do
    // not enter the count below.
    board.log.clear();
    flasher.Flash(ImageAt(0x10802, data), EraseMode::Auto, VerifyMode::Crc);
    EXPECT_EQ(1u, board.FlashCount("ProgramPage"));
    EXPECT_EQ(0xFF, board.flash[0x10801]);
    EXPECT_EQ(data[0], board.flash[0x10802]);
}

TEST_F(Flashing, EraseModesChipAndNone)
{
    board.flash.assign(board.flash.size(), 0x5A);
    const auto data = Bytes(300, 4);
    // The image covers 0x20010 to 0x2013B, thus two pages, neither of them full. After a chip
    // erase there is nothing to preserve, so the rest of these pages is 0xFF and not the old 0x5A.
    flasher.Flash(ImageAt(0x20010, data), EraseMode::Chip, VerifyMode::Crc);
    EXPECT_EQ(1u, board.FlashCount("EraseChip"));
    EXPECT_EQ(0u, board.FlashCount("EraseSector"));
    EXPECT_EQ(0xFF, board.flash[0x2000F]) << "the page is padded with the erased value";
    EXPECT_EQ(0xFF, board.flash[0]) << "the whole chip was erased";

    // Without erasing, programming only clears bits: a second image over blank flash lands as it is.
    board.log.clear();
    const auto more = Bytes(256, 5);
    flasher.Flash(ImageAt(0x30000, more), EraseMode::None, VerifyMode::Crc);
    EXPECT_EQ(0u, board.FlashCount("EraseSector") + board.FlashCount("EraseChip"));
    EXPECT_EQ(more, Flash(0x30000, 256));
    // The first image must survive the second call, which was told not to erase.
    EXPECT_EQ(data, Flash(0x20010, 300));
}

TEST_F(Flashing, ImagesOutsideTheFlashOrOverTheRamAreRefusedBeforeAnythingIsSent)
{
    const struct {
        uint32_t address;
        uint32_t size;
        const char* message;
    } cases[] = {
        {0x7FF00, 0x200, "bytes at 0x00080000 lie outside the flash (0x00000000-0x0007FFFF"},
        {0x10000000, 4, "bytes at 0x10000000 lie outside the flash"},
        {0x20000000, 0x1000, "bytes at 0x20000400 overlap the RAM that flashing needs (0x20000400-0x2000FFFF)"},
    };
    // The message names the first offending byte, not the start of the image: 0x200 bytes from
    // 0x7FF00 leave the flash at 0x80000, and 0x1000 bytes from 0x20000000 reach the needed RAM at
    // 0x20000400.
    for (const auto& c : cases) {
        const ToolError e = Fails([&] { flasher.Flash(ImageAt(c.address, Bytes(c.size, 6)), EraseMode::Auto, VerifyMode::Crc); });
        EXPECT_EQ(kExitUsage, e.exit);
        EXPECT_NE(std::string::npos, e.message.find(c.message)) << e.message;
    }
    EXPECT_EQ(0u, board.blockWrites + board.blockReads);
}

TEST_F(Flashing, ALockedSectorFailsNamingTheFunctionItsResultAndTheSector)
{
    // Sector 17 starts at 0x20000, so the image from 0x10000 to 0x2FFFF covers the unlocked sector
    // 16 and then the locked one.
    board.locked = {17};
    const ToolError e = Fails([&] { flasher.Flash(ImageAt(0x10000, Bytes(0x20000, 7)), EraseMode::Auto, VerifyMode::Crc); });
    EXPECT_EQ(kExitTransfer, e.exit);
    EXPECT_NE(std::string::npos,
              e.message.find("EraseSector(0x00020000) returned 4: sector 17 (0x00020000-0x0002FFFF) was not erased"))
        << e.message;
    // Erasing is finished before programming starts, so a failed erase leaves even sector 16
    // unprogrammed.
    EXPECT_EQ(0u, board.FlashCount("ProgramPage"));

    const ToolError chip = Fails([&] { flasher.EraseChip(); });
    EXPECT_NE(std::string::npos, chip.message.find("EraseChip() returned 4")) << chip.message;

    // Programming into a locked sector that needs no erase.
    const ToolError program = Fails([&] { flasher.Flash(ImageAt(0x20100, Bytes(256, 8)), EraseMode::None, VerifyMode::Crc); });
    EXPECT_NE(std::string::npos,
              program.message.find("ProgramPage(0x00020100, 256) returned 4: the page in sector 17"))
        << program.message;
}

TEST_F(Flashing, AVerifyMismatchNamesTheFirstDifferingAddress)
{
    // The byte at this address reads 0xFE where the image has 0xFF. Both modes must name it, so a
    // CRC that differs has to be followed by a search for the byte.
    board.stuckZeroAt = 0x1234;
    for (VerifyMode mode : {VerifyMode::Crc, VerifyMode::Readback}) {
        std::vector<uint8_t> data(0x2000, 0xFF);
        const ToolError e = Fails([&] { flasher.Flash(ImageAt(0, data), EraseMode::Auto, VerifyMode(mode)); });
        EXPECT_EQ(kExitVerify, e.exit);
        EXPECT_NE(std::string::npos, e.message.find("verify failed at 0x00001234: expected 0xFF, the flash holds 0xFE"))
            << e.message;
    }
}

TEST_F(Flashing, AFunctionThatNeverReturnsIsNamed)
{
    board.hang = "ProgramPage";
    // The image has two pages, and the error must carry the address at which the hanging call
    // started.
    const ToolError e = Fails([&] { flasher.Flash(ImageAt(0, Bytes(512, 9)), EraseMode::Auto, VerifyMode::Crc); });
    EXPECT_EQ(kExitTransfer, e.exit);
    EXPECT_NE(std::string::npos, e.message.find("ProgramPage(0x00000000) did not return within its time-out"))
        << e.message;
}

TEST_F(Flashing, CallsAreBatchedAsFarAsTheLinksWaitAndTheBufferAllow)
{
    // A long wait (the probe): one call per buffer of pages, covered by the time-out.
    flasher.Flash(ImageAt(0, Bytes(0x40000, 10)), EraseMode::Auto, VerifyMode::Crc);
    // The expected number of calls is the page count divided by the pages that fit in the buffer,
    // rounded up. The image has 1024 pages; with 200 to a buffer, (1024 + 199) / 200 would give 6
    // calls.
    const uint32_t pagesPerBuffer = ram.bufferSize / 256;
    uint32_t programCalls = 0, eraseCalls = 0;
    for (const auto& [name, count] : board.runs) {
        programCalls += name == "ProgramPage";
        eraseCalls += name == "EraseSector";
        if (name == "ProgramPage") {
            EXPECT_LE(count, pagesPerBuffer);
        }
    }
    EXPECT_EQ((0x40000 / 256 + pagesPerBuffer - 1) / pagesPerBuffer, programCalls);
    // A single call covers sectors of one size only. The image touches sixteen of 4 KiB and three
    // of 64 KiB, hence two calls.
    EXPECT_EQ(2u, eraseCalls) << "a run of 4 KiB sectors and one of 64 KiB sectors";
    EXPECT_GE(board.covered, pagesPerBuffer * algorithm.programTimeoutMs);

    // A short wait (a serial monitor): each call fits it.
    Flashing::board.runs.clear();
    // Now the time limit and not the buffer decides the batch size: with a time-out of 100 ms per
    // page, a call could take at most 4 pages.
    board.runLimitMs = 400;
    flasher.Flash(ImageAt(0, Bytes(0x40000, 11)), EraseMode::Auto, VerifyMode::Crc);
    for (const auto& [name, count] : board.runs) {
        // Functions other than these two count as 0 ms here, so the limit is not checked for them.
        const uint32_t each = name == "ProgramPage" ? algorithm.programTimeoutMs
                              : name == "EraseSector" ? algorithm.eraseTimeoutMs : 0;
        EXPECT_LE(count * each, 400u) << name;
    }
    // Made again from the same seed, this shows that the smaller batches left no gap and repeated
    // nothing wrongly.
    EXPECT_EQ(Bytes(0x40000, 11), Flash(0, 0x40000));
}

TEST_F(Flashing, EraseAndBlankCheck)
{
    board.flash.assign(board.flash.size(), 0x00);
    // The range ends at 0x27FF and starts and stops in the middle of a sector. Both sectors are
    // erased whole, from 0x1000 to 0x2FFF, and the bytes just outside must stay 0x00.
    flasher.Erase(0x1800, 0x1000);  // sectors 1 and 2
    EXPECT_EQ(std::vector<uint8_t>(0x2000, 0xFF), Flash(0x1000, 0x2000));
    EXPECT_EQ(0x00, board.flash[0x0FFF]);
    EXPECT_EQ(0x00, board.flash[0x3000]);
    EXPECT_EQ(std::nullopt, flasher.BlankCheck(0x1000, 0x2000));
    // One byte more than the blank range takes in 0x3000, and the result is the address of the
    // first byte that is not erased.
    EXPECT_EQ(0x00003000u, flasher.BlankCheck(0x1000, 0x2001));
    // The range starts inside the flash but would end at 0x81000, past its end at 0x80000.
    const ToolError e = Fails([&] { flasher.Erase(0x7F000, 0x2000); });
    EXPECT_EQ(kExitUsage, e.exit);
    EXPECT_NE(std::string::npos, e.message.find("is not inside the flash")) << e.message;
}

// The command line's part: what needs no board is refused before one is opened.
TEST(FlashCommand, BadInputIsRefusedBeforeTheDeviceIsOpened)
{
    char dir[] = "/tmp/korvo-flash-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string image = std::string(dir) + "/app.bin", text = std::string(dir) + "/text.FLM";
    std::ofstream(image, std::ios::binary) << std::string(0x100, 'x');
    std::ofstream(text) << "not an algorithm";
    const struct {
        std::vector<std::string> args;
        int exit;
        const char* message;
    } cases[] = {
        {{"flash", image, "--addr", "0x80000", "--algo", kCortexM, "--ram", "0x20000400:0xFC00"}, 1,
         "the image's bytes at 0x00080000 lie outside the flash"},
        {{"flash", image, "--addr", "0x20000800", "--algo", kCortexM, "--ram", "0x20000400:0xFC00"}, 1,
         "the image's bytes at 0x20000800 overlap the RAM that flashing needs"},
        {{"flash", image, "--addr", "0", "--algo", text}, 5, "text.FLM: not an ELF file"},
        {{"flash", image, "--addr", "0", "--ram", "0x20000400"}, 1, "--ram '0x20000400' is not ADDR:SIZE"},
        {{"erase", "0x1000"}, 1, "erase takes ADDR and LEN, or --chip"},
        {{"erase", "0", "4096", "--chip"}, 1, "erase takes ADDR and LEN, or --chip"},
        {{"blank-check", "0"}, 1, "blank-check takes ADDR and LEN together"},
    };
    for (const auto& c : cases) {
        // A fresh target per case keeps the session count separate. The factory refers to it, so
        // it must outlive the RunTool call.
        FakeTarget target;
        target.devices = {"\\USBserial\\COM6"};
        std::ostringstream out, err;
        ToolIo io{out, err, false, false, [] { return 0.0; }};
        SessionFactory factory = [&target](const SessionRequest&, std::ostream&) {
            return std::unique_ptr<Session>(new FakeSession(target));
        };
        EXPECT_EQ(c.exit, RunTool(c.args, io, factory)) << c.args[0] << ": " << err.str();
        EXPECT_NE(std::string::npos, err.str().find(c.message)) << err.str();
        // The constructor of FakeSession raises this count, so zero proves that the factory never
        // made a session, not merely that no device was opened.
        EXPECT_EQ(0, target.sessions) << c.message;
    }
    std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
