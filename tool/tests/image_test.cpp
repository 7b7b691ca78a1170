/*
 * Checks how memory images are read: LoadImage from disk, ParseImage from a string, DetectFormat
 * for picking the reader and DefaultGoAddress for where execution starts. Expected results come
 * from outside the loader where possible: srec_cat converts known random bytes, an ELF fixture is
 * paired with its objcopy HEX file, and small builders assemble HEX records and ELF files field by
 * field. Scratch gives the tests that write files a directory of their own. Malformed input must
 * end in a FileError whose text names the file and what is wrong.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "tool/image.h"

namespace {

std::string Fixture(const std::string& name) { return std::string(KORVO_TOOL_FIXTURES) + "/" + name; }

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on each run and a
// failure can be repeated.
std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    return bytes;
}

class Scratch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char dir[] = "/tmp/korvo-image-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }
    std::string Write(const std::string& name, const std::string& content)
    {
        const std::string path = m_dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the path is handed to srec_cat or LoadImage.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Waits for srec_cat to exit, so its output file is complete when this returns. The ASSERT
    // needs a void function and leaves only this helper.
    void SrecCat(const std::string& args)
    {
        const std::string command = std::string(KORVO_SREC_CAT) + " " + args;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    std::string m_dir;
};

std::string Bytes(const Segment& s) { return std::string(s.data.begin(), s.data.end()); }

// HEX and S-record files from an independent producer give back exactly the
// bytes and addresses they were made from, across 64 KiB boundaries and gaps.
TEST_F(Scratch, SrecCatFilesGiveBackTheirBytes)
{
    // 70000 bytes are 0x11170, so the first block runs from 0x2000F000 up to 0x20020170 and
    // crosses two 64 KiB boundaries. The second starts at 0x20030000, past a gap, and must stay a
    // segment of its own.
    const std::string a = RandomBytes(70000, 1), b = RandomBytes(300, 2);
    const std::string binA = Write("a.bin", a), binB = Write("b.bin", b);
    const std::string sources = binA + " -binary -offset 0x2000F000 " + binB + " -binary -offset 0x20030000";
    const std::string hex = m_dir + "/out.hex", srec = m_dir + "/out.srec";
    SrecCat(sources + " -execution-start-address=0x2000F101 -o " + hex + " -intel");
    SrecCat(sources + " -execution-start-address=0x2000F101 -o " + srec + " -motorola");
    for (const std::string& path : {hex, srec}) {
        // Neither format nor address is given: the format has to come from the file name and the
        // addresses from the records.
        const Image image = LoadImage(path, std::nullopt, std::nullopt);
        EXPECT_EQ(image.format, path == hex ? ImageFormat::IntelHex : ImageFormat::SRecord);
        ASSERT_EQ(image.segments.size(), 2u) << path;
        EXPECT_EQ(image.segments[0].address, 0x2000F000u);
        EXPECT_EQ(Bytes(image.segments[0]), a);
        EXPECT_EQ(image.segments[1].address, 0x20030000u);
        EXPECT_EQ(Bytes(image.segments[1]), b);
        EXPECT_EQ(image.entry, 0x2000F101u);
        // Counts the bytes held, 70000 + 300, and not the gap between the segments.
        EXPECT_EQ(image.Bytes(), a.size() + b.size());
    }
}

// One Intel HEX record with its checksum.
std::string HexRecord(uint8_t type, uint16_t offset, const std::string& data)
{
    // The length field is one byte, so data may hold at most 255 bytes. The offset goes high byte
    // first.
    std::string bytes = {static_cast<char>(data.size()), static_cast<char>(offset >> 8), static_cast<char>(offset),
                         static_cast<char>(type)};
    bytes += data;
    uint8_t sum = 0;
    for (char b : bytes) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(b));
    // The negated sum makes all bytes of the record add up to 0 modulo 256. For the end record 00
    // 00 00 01 the sum is 1 and the checksum FF, which gives ":00000001FF".
    bytes += static_cast<char>(-sum);
    std::string line = ":";
    char pair[3];
    for (char b : bytes) {
        // Without the cast a byte of 0x80 or more could be sign-extended and print as FFFFFF80,
        // cut to "FF" by the buffer.
        std::snprintf(pair, sizeof pair, "%02X", static_cast<uint8_t>(b));
        line += pair;
    }
    return line + "\n";
}

// A data record that runs past offset 0xFFFF wraps within its segment under
// a segment base (type 02) and runs on under a linear base (type 04) or
// none, as srec_cat reads the same files.
TEST_F(Scratch, DataAcrossA64KiBOffsetLandsWhereSrecCatPutsIt)
{
    // At offset 0xFFF8 eight of the 16 bytes fit below 0x10000 and eight do not; at 0xFFFC the
    // split is 4 and 12. The bases in the table are 0x1000 and 0xF000 times 16 for type 02, and
    // 0x0001 shifted left by 16 for type 04. Their strings are given a length because they contain
    // a zero byte.
    const std::string data = RandomBytes(16, 4);
    const std::string end = HexRecord(1, 0, "");
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"segment.hex", HexRecord(2, 0, std::string("\x10\x00", 2)) + HexRecord(0, 0xFFF8, data) + end},
        {"high-segment.hex", HexRecord(2, 0, std::string("\xF0\x00", 2)) + HexRecord(0, 0xFFFC, data) + end},
        {"linear.hex", HexRecord(4, 0, std::string("\x00\x01", 2)) + HexRecord(0, 0xFFF8, data) + end},
        {"no-base.hex", HexRecord(0, 0xFFF8, data) + end},
    };
    for (const auto& c : cases) {
        const std::string hex = Write(c.name, c.content), srec = hex + ".srec";
        // S-records carry absolute addresses, so the converted file shows where srec_cat put each
        // byte, with no base left to interpret.
        SrecCat(hex + " -intel -o " + srec + " -motorola 2>/dev/null");
        const Image ours = LoadImage(hex, std::nullopt, std::nullopt);
        const Image theirs = LoadImage(srec, std::nullopt, std::nullopt);
        // Fatal, because the loop below indexes both lists by the size of ours.
        ASSERT_EQ(ours.segments.size(), theirs.segments.size()) << c.name;
        for (size_t i = 0; i < ours.segments.size(); ++i) {
            EXPECT_EQ(ours.segments[i].address, theirs.segments[i].address) << c.name;
            EXPECT_EQ(ours.segments[i].data, theirs.segments[i].data) << c.name;
        }
    }
    // The wrapped record's tail at the segment's start, its head at the top.
    const Image wrapped = LoadImage(m_dir + "/segment.hex", std::nullopt, std::nullopt);
    // Segments come out in address order, so the tail at 0x10000 precedes the head at 0x1FFF8
    // although the record holds the head first.
    ASSERT_EQ(wrapped.segments.size(), 2u);
    EXPECT_EQ(wrapped.segments[0].address, 0x10000u);
    EXPECT_EQ(Bytes(wrapped.segments[0]), data.substr(8));
    EXPECT_EQ(wrapped.segments[1].address, 0x1FFF8u);
    EXPECT_EQ(Bytes(wrapped.segments[1]), data.substr(0, 8));
}

// A raw file says nothing of its place, so the caller must give an address; an ELF file has its
// own, and an address given with it is an error and not an override.
TEST_F(Scratch, RawNeedsAnAddressAndOthersRefuseOne)
{
    const std::string raw = Write("image.bin", RandomBytes(10, 3));
    const Image image = LoadImage(raw, std::nullopt, 0x1000u);
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].address, 0x1000u);
    EXPECT_FALSE(image.entry);
    EXPECT_THROW(LoadImage(raw, std::nullopt, std::nullopt), FileError);
    EXPECT_THROW(LoadImage(Fixture("arm.elf"), std::nullopt, 0x1000u), FileError);
    // Five bytes from 0xFFFFFFFE would end at 0x100000003, past the 32-bit address space.
    EXPECT_THROW(LoadImage(Write("top.bin", "12345"), std::nullopt, 0xFFFFFFFEu), FileError);
    try {
        LoadImage(m_dir + "/missing.bin", std::nullopt, 0u);
        FAIL() << "a missing file loaded";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.bin: cannot be opened"), std::string::npos) << e.what();
    }
}

// The ELF's loadable segments at their physical addresses, as the cross
// toolchain's own objcopy places them in a HEX file.
TEST(Elf, SegmentsAtPhysicalAddressesMatchObjcopy)
{
    const Image elf = LoadImage(Fixture("cortexm.elf"), std::nullopt, std::nullopt);
    const Image hex = LoadImage(Fixture("cortexm-objcopy.hex"), std::nullopt, std::nullopt);
    EXPECT_EQ(elf.format, ImageFormat::Elf);
    ASSERT_EQ(elf.segments.size(), 2u);
    ASSERT_EQ(hex.segments.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(elf.segments[i].address, hex.segments[i].address);
        EXPECT_EQ(elf.segments[i].data, hex.segments[i].data);
    }
    EXPECT_EQ(elf.segments[0].address, 0x20000000u);
    EXPECT_EQ(elf.segments[1].address, 0x20002000u);  // loaded here, runs at 0x20008000
    EXPECT_EQ(Bytes(elf.segments[1]).substr(0, 4), std::string("\x11\x11\x11\x11", 4));
    // The ELF header's entry and the start address record in the HEX file must agree, Thumb bit
    // included.
    EXPECT_EQ(hex.entry, elf.entry);
}

TEST(Elf, GoTargetIsTheVectorTableOnCortexMAndTheEntryOnArm)
{
    const Image cortex = LoadImage(Fixture("cortexm.elf"), std::nullopt, std::nullopt);
    ASSERT_TRUE(cortex.entry);
    EXPECT_EQ(*cortex.entry & 1u, 1u);  // Thumb
    // The go address is the start of the image, not the entry, since a Cortex-M start needs the
    // table there.
    EXPECT_EQ(DefaultGoAddress(cortex), 0x20000000u);

    const Image arm = LoadImage(Fixture("arm.elf"), std::nullopt, std::nullopt);
    ASSERT_TRUE(arm.entry);
    EXPECT_NE(*arm.entry, 0x20000000u);  // helper() comes first
    EXPECT_EQ(DefaultGoAddress(arm), *arm.entry);

    // A raw image starts where it is placed, vector table or not.
    Image raw = ParseImage("x.bin", std::string("\x00\x40\x00\x20\x09\x00\x00\x20", 8) + std::string(8, '\0'),
                           ImageFormat::Raw, 0x20000000u);
    EXPECT_EQ(DefaultGoAddress(raw), 0x20000000u);
    // Every word here reads 0x01010101, which points outside the 16 bytes at 0x30000000, yet the
    // result is still the load address.
    raw = ParseImage("x.bin", std::string(16, '\x01'), ImageFormat::Raw, 0x30000000u);
    EXPECT_EQ(DefaultGoAddress(raw), 0x30000000u);
}

// GNU ld without ENTRY in the script makes the entry the handler's even
// address, while the table holds it with the Thumb bit.
TEST(Elf, GoTargetIsAVectorTableInASegmentOfItsOwn)
{
    const Image image = LoadImage(Fixture("cortexm-apart.elf"), std::nullopt, std::nullopt);
    ASSERT_EQ(image.segments.size(), 3u);
    ASSERT_EQ(image.segments[0].data.size(), 8u);  // the table alone
    const auto& table = image.segments[0].data;
    // The second word of the table, low byte first. The top byte is widened to unsigned before the
    // shift, as a value of 0x80 or more shifted by 24 does not fit a signed int.
    const uint32_t reset = table[4] | table[5] << 8 | table[6] << 16 | static_cast<uint32_t>(table[7]) << 24;
    ASSERT_TRUE(image.entry);
    EXPECT_EQ(*image.entry & 1u, 0u);
    EXPECT_EQ(reset, *image.entry | 1u);
    EXPECT_EQ(DefaultGoAddress(image), 0x20000000u);
}

// A minimal ELF32 little-endian ARM file: header, program headers, data.
constexpr uint32_t kAsInFile = 0xFFFFFFFF;
// The fields of a program header that the tests vary. A row that leaves out memsz gets the file
// size there; memsz.elf sets 8 against 16 file bytes to make the two disagree.
struct ElfSegment {
    uint32_t type, offset, paddr, filesz;
    uint32_t memsz = kAsInFile;
};
// Segment contents stay zero unless the caller patches the returned string. A fileSize smaller
// than the headers is allowed and yields a truncated file.
std::string MakeElf(const std::vector<ElfSegment>& segments, size_t fileSize, uint32_t entry = 0x20000000)
{
    // Room for all headers whatever fileSize says, so the writes below stay in bounds; the final
    // resize does the cutting. With one segment the headers take 84 bytes, and headers.elf asks
    // for 70.
    std::string f(std::max(fileSize, 52 + 32 * segments.size()), '\0');
    // Stores the low n bytes of v, lowest first: put(18, 40, 2) writes 0x28 and then 0x00.
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
    };
    // Two literals, because E and F are hex digits and would be read as part of the \x7f escape.
    f.replace(0, 4,
              "\x7f"
              "ELF");
    f[4] = 1;  // 32-bit
    f[5] = 1;  // little-endian
    f[6] = 1;
    put(16, 2, 2);   // executable
    put(18, 40, 2);  // ARM
    put(24, entry, 4);
    put(28, 52, 4);  // program headers right after the header
    put(42, 32, 2);
    put(44, static_cast<uint32_t>(segments.size()), 2);
    for (size_t i = 0; i < segments.size(); ++i) {
        const size_t at = 52 + 32 * i;
        put(at, segments[i].type, 4);
        put(at + 4, segments[i].offset, 4);
        // The same address serves as virtual and physical, so these files cannot tell which one
        // the loader uses; the cortexm.elf fixture does that.
        put(at + 8, segments[i].paddr, 4);
        put(at + 12, segments[i].paddr, 4);
        put(at + 16, segments[i].filesz, 4);
        put(at + 20, segments[i].memsz == kAsInFile ? segments[i].filesz : segments[i].memsz, 4);
    }
    f.resize(fileSize);
    return f;
}

// `count` program headers that all load the same `size` bytes of the file,
// each at an address of its own.
std::string SharedRangeElf(uint32_t count, uint32_t size)
{
    const uint32_t data = 52 + 32 * count;
    std::vector<ElfSegment> segments;
    // Each segment starts where the previous one ends, so the size limit is hit and not the
    // overlap check. At 8192 bytes each, segments 0 to 8191 fill exactly 64 MiB and segment 8192
    // is the first too many, though the file itself is only about half a MiB.
    for (uint32_t i = 0; i < count; ++i) segments.push_back({1, data, 0x20000000 + i * size, size});
    return MakeElf(segments, data + size);
}

// A vector table of its own at 0x20000000 and 16 bytes of code at
// 0x20001000: which reset words and entries make `go` start at the table.
TEST(Elf, GoTargetTable)
{
    // In the fourth row 0x20001005 without its Thumb bit is 0x20001004, inside the code at
    // 0x20001000 to 0x2000100F, so the table counts although the entry differs. In the last row
    // the reset word equals the entry but is even, which a Cortex-M reset vector cannot be.
    const struct {
        uint32_t entry, reset, start;
    } cases[] = {
        {0x20001000, 0x20001001, 0x20000000},  // the entry without the Thumb bit
        {0x20001001, 0x20001001, 0x20000000},  // the entry with it
        {0x30000000, 0x30000001, 0x20000000},  // the entry, though not loaded here
        {0x20001008, 0x20001005, 0x20000000},  // not the entry, but loaded
        {0x20001000, 0x30000001, 0x20001000},  // neither
        {0x20001000, 0x20001000, 0x20001000},  // no Thumb bit: no table
    };
    for (const auto& c : cases) {
        std::string file = MakeElf({{1, 0x100, 0x20000000, 8}, {1, 0x108, 0x20001000, 16}}, 0x118, c.entry);
        // The reset word is the second word of the table, at file offset 0x100 + 4. The first word
        // stays zero.
        for (int i = 0; i < 4; ++i) file[0x104 + i] = static_cast<char>(c.reset >> (8 * i));
        const Image image = ParseImage("go.elf", file, ImageFormat::Elf, std::nullopt);
        ASSERT_EQ(image.segments.size(), 2u);
        EXPECT_EQ(DefaultGoAddress(image), c.start) << std::hex << "entry 0x" << c.entry << ", reset 0x" << c.reset;
    }
}

struct BadFile {
    const char* name;
    std::string content;
    ImageFormat format;
    const char* message;  // expected in the error, after the file name
};

// Each bad input is refused with what is wrong and where.
TEST(BadFiles, AreRefusedNamingTheLineOrOffset)
{
    // Each of these starts as a well-formed file and has one header byte changed, so only the
    // check under test can refuse it.
    std::string bigEndian = MakeElf({{1, 0x100, 0x20000000, 16}}, 0x110);
    bigEndian[5] = 2;
    std::string x86 = MakeElf({{1, 0x100, 0x20000000, 16}}, 0x110);
    x86[18] = 3;
    std::string elf64 = MakeElf({{1, 0x100, 0x20000000, 16}}, 0x110);
    elf64[4] = 2;
    // The checksums are right except where a row tests them. For 04 0000 00 01020304 the sum is
    // 0x0E, so F2 is correct and F1 is not; an S-record takes the ones' complement, so S107 with
    // the same data sums to 0x11 and ends in EE. In cut.elf 0x100 + 0x40 is 320, past the 288
    // bytes there.
    const BadFile cases[] = {
        {"bad-sum.hex", ":0400000001020304F1\n:00000001FF\n", ImageFormat::IntelHex,
         "bad-sum.hex:line 1: bad checksum"},
        {"bad-char.hex", ":10000000zz\n", ImageFormat::IntelHex, "bad-char.hex:line 1: not an Intel HEX record"},
        {"short.hex", ":0400000001020304F2\n:0400040001020304\n:00000001FF\n", ImageFormat::IntelHex,
         "short.hex:line 2: record length does not match"},
        {"no-end.hex", ":0400000001020304F2\n", ImageFormat::IntelHex, "no-end.hex: no end-of-file record"},
        {"overlap.hex", ":0400000001020304F2\n:0400020001020304F0\n:00000001FF\n", ImageFormat::IntelHex,
         "overlap.hex:line 2: bytes at 0x00000002 overlap those of line 1"},
        {"type.hex", ":00000007F9\n", ImageFormat::IntelHex, "type.hex:line 1: unknown record type 7"},
        {"bad-sum.srec", "S00600004844521B\nS107000001020304EF\nS9030000FC\n", ImageFormat::SRecord,
         "bad-sum.srec:line 2: bad checksum"},
        {"garbage.srec", "S107000001020304EE\nhello\n", ImageFormat::SRecord, "garbage.srec:line 2: not an S-record"},
        {"overlap.srec", "S107000001020304EE\nS107000301020304EB\nS9030000FC\n", ImageFormat::SRecord,
         "overlap.srec:line 2: bytes at 0x00000003 overlap those of line 1"},
        // Nothing to load.
        {"empty.srec", "", ImageFormat::SRecord, "empty.srec: no data records"},
        {"header.srec", "S00600004844521B\n", ImageFormat::SRecord, "header.srec: no data records"},
        {"only-s9.srec", "S9030100FB\n", ImageFormat::SRecord, "only-s9.srec: no data records"},
        {"end-only.hex", ":00000001FF\n", ImageFormat::IntelHex, "end-only.hex: no data records"},
        // Cut short, or counted wrong.
        {"cut.srec",
         "S00600004844521B\nS1130000000102030405060708090A0B0C0D0E0F74\n"
         "S1130010101112131415161718191A1B1C1D1E1F64\nS1130020202122232425262728292A2B2C2D2E2F54\n",
         ImageFormat::SRecord, "cut.srec: no termination record (S7, S8 or S9) nor a count at the end"},
        {"count.srec", "S107000001020304EE\nS5030005F7\nS9030000FC\n", ImageFormat::SRecord,
         "count.srec:line 2: the count record says 5 data records, the file has 1 before it"},
        {"after-end.srec", "S107000001020304EE\nS9030000FC\nS107000405060708DA\n", ImageFormat::SRecord,
         "after-end.srec:line 3: a record after the termination record"},
        {"be.elf", bigEndian, ImageFormat::Elf, "be.elf:offset 5: not a little-endian ELF file"},
        {"x86.elf", x86, ImageFormat::Elf, "x86.elf:offset 18: not an ARM ELF file (machine 3)"},
        {"64.elf", elf64, ImageFormat::Elf, "64.elf:offset 4: not a 32-bit ELF file"},
        {"text.elf", "just text", ImageFormat::Elf, "text.elf:offset 0: not an ELF file"},
        {"cut.elf", MakeElf({{1, 0x100, 0x20000000, 0x40}}, 0x120), ImageFormat::Elf,
         "cut.elf:offset 52: segment 0: 64 bytes at offset 256 run past the end of the file (288 bytes)"},
        {"overlap.elf", MakeElf({{1, 0x100, 0x20000000, 0x20}, {1, 0x120, 0x20000010, 0x20}}, 0x140), ImageFormat::Elf,
         "overlap.elf:segment 1: bytes at 0x20000010 overlap those of segment 0"},
        {"headers.elf", MakeElf({{1, 0x100, 0x20000000, 16}}, 70), ImageFormat::Elf,
         "headers.elf:offset 52: program headers run past the end of the file"},
        {"nothing.elf", MakeElf({{6, 0x100, 0x20000000, 16}}, 0x110), ImageFormat::Elf,
         "nothing.elf: no loadable segment"},
        {"memsz.elf", MakeElf({{1, 0x100, 0x20000000, 16, 8}}, 0x110), ImageFormat::Elf,
         "memsz.elf:offset 52: segment 0: 16 bytes in the file but 8 in memory"},
        {"shared.elf", SharedRangeElf(16384, 8192), ImageFormat::Elf,
         "shared.elf:segment 8192: the image grows past 64 MiB"},
    };
    for (const BadFile& c : cases) {
        try {
            ParseImage(c.name, c.content, c.format, std::nullopt);
            // Non-fatal, so the remaining rows still run after one is wrongly accepted.
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const FileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A known extension decides whatever its case and whatever the content, so a.bin stays raw despite
// its ELF magic. Otherwise the first bytes decide, after a leading line break if there is one, and
// unrecognized content is raw. The dot in "dir.hex/noext" belongs to the folder and is no
// extension.
TEST(Formats, ByExtensionThenByContent)
{
    struct Case {
        const char* path;
        std::string content;
        ImageFormat format;
    } cases[] = {
        {"a.hex", "", ImageFormat::IntelHex},
        {"a.IHX", "", ImageFormat::IntelHex},
        {"a.s19", "", ImageFormat::SRecord},
        {"a.srec", "", ImageFormat::SRecord},
        {"a.elf", "", ImageFormat::Elf},
        {"a.bin",
         "\x7f"
         "ELF",
         ImageFormat::Raw},
        {"noext",
         "\x7f"
         "ELF....",
         ImageFormat::Elf},
        {"noext", "\n:00000001FF", ImageFormat::IntelHex},
        {"noext", "S00600004844521B", ImageFormat::SRecord},
        {"dir.hex/noext", "\x01\x02", ImageFormat::Raw},
    };
    for (const Case& c : cases) EXPECT_EQ(DetectFormat(c.path, c.content), c.format) << c.path;
}

}  // namespace
