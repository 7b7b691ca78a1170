/*
 * Turns an ELF file holding a flash algorithm into a FlashAlgorithm: a memory image of its code
 * and data, the offsets of its functions, and the flash's geometry with each sector written out.
 * The section headers are read first, because the lookups of sections and symbols search them;
 * then the code and the FlashDevice record are taken out and checked. A check that fails throws
 * FileError with the file's origin in front, so a caller gets either a complete result or none.
 * Loading from a path only reads the bytes and hands them to the parser.
 */
#include "tool/flash_algorithm.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "tool/image.h"

namespace {

// Offsets in the device record.
constexpr size_t kVers = 0, kDevName = 2, kDevNameBytes = 128, kDevType = 130, kDevAdr = 132, kSzDev = 136,
                 kSzPage = 140, kValEmpty = 148, kToProg = 152, kToErase = 156, kSectors = 160;
constexpr uint32_t kSectorEnd = 0xFFFFFFFFu;

constexpr uint32_t kMachineArm = 40;
constexpr uint32_t kSectionSymbols = 2, kSectionNoBits = 8;
constexpr uint32_t kSectionExec = 0x4;
constexpr uint32_t kBindLocal = 0;

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string Size(uint32_t bytes)
{
    // Only whole KiB are shortened: 2048 gives "2 KiB", 1536 gives "1536 bytes".
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// A bounds-checked view of the file's bytes. ReadHeader must run before Find or FindSymbol, which
// otherwise see no sections and find nothing.
class Elf {
public:
    Elf(const std::string& origin, const std::string& content) : m_origin(origin), m_c(content) {}

    [[noreturn]] void Fail(const std::string& what) const { throw FileError(m_origin + ": " + what); }

    uint32_t Word(uint64_t at, size_t count) const
    {
        // The offset is 64 bits wide, so sums of the file's 32-bit fields reach this check without
        // wrapping.
        if (at + count > m_c.size()) Fail("cut short at offset " + std::to_string(at));
        uint32_t value = 0;
        // Little-endian, built from the last byte down: the bytes 28 00 give 0x0028, or 40. A
        // count above 4 would push the high bytes out.
        for (size_t i = count; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(m_c[static_cast<size_t>(at) + i]);
        return value;
    }
    std::string Bytes(uint64_t at, uint64_t count) const
    {
        if (at + count > m_c.size()) Fail("cut short at offset " + std::to_string(at));
        return m_c.substr(static_cast<size_t>(at), static_cast<size_t>(count));
    }

    struct Section {
        std::string name;
        uint32_t type, flags, address, offset, size, link;
    };

    void ReadHeader()
    {
        // 52 bytes is the size of a 32-bit ELF header, so the fixed offsets below lie within the
        // file. The literal is split because E is a hex digit and would otherwise be taken into
        // the \x7f escape.
        if (m_c.size() < 52 || m_c.compare(0, 4, "\x7f"
                                                 "ELF") != 0)
            Fail("not an ELF file");
        if (m_c[4] != 1 || m_c[5] != 1) Fail("not a 32-bit little-endian ELF file");
        if (Word(18, 2) != kMachineArm) Fail("not an ARM ELF file (machine " + std::to_string(Word(18, 2)) + ")");
        const uint32_t shoff = Word(32, 4), shentsize = Word(46, 2), shnum = Word(48, 2), shstrndx = Word(50, 2);
        // A section header has 40 bytes; longer entries are accepted, as the loop steps by the
        // size the file gives. The test of shstrndx is what makes the index into m_sections below
        // valid.
        if (shnum == 0 || shentsize < 40 || shstrndx >= shnum) Fail("has no section headers");
        for (uint32_t i = 0; i < shnum; ++i) {
            const uint64_t at = uint64_t{shoff} + uint64_t{i} * shentsize;
            // For now `name` holds the offset of the name as decimal text: the string table is
            // itself a section, and its header may come later in the list.
            m_sections.push_back(Section{std::to_string(Word(at, 4)), Word(at + 4, 4), Word(at + 8, 4),
                                         Word(at + 12, 4), Word(at + 16, 4), Word(at + 20, 4), Word(at + 24, 4)});
        }
        const Section& names = m_sections[shstrndx];
        // The second pass swaps each offset for the real name. It changes names only, so the
        // reference to the string table stays valid, even when that section's own turn comes.
        for (Section& s : m_sections) s.name = CString(names, std::stoul(s.name));
    }

    const Section* Find(const std::string& name) const
    {
        // The first section of a name wins. The pointer leads into m_sections and lasts as long as
        // this object.
        for (const Section& s : m_sections)
            if (s.name == name) return &s;
        return nullptr;
    }

    struct Symbol {
        uint32_t value, size, section;
    };
    // Global symbols by name (the first of each name).
    std::optional<Symbol> FindSymbol(const std::string& wanted) const
    {
        for (const Section& table : m_sections) {
            if (table.type != kSectionSymbols || table.link >= m_sections.size()) continue;
            // A symbol entry takes 16 bytes; a shorter rest at the end of the table is passed
            // over.
            for (uint64_t at = table.offset; at + 16 <= uint64_t{table.offset} + table.size; at += 16) {
                // The upper four bits of byte 12 are the binding: 0x12 gives 1, a global symbol.
                const uint32_t bind = Word(at + 12, 1) >> 4, section = Word(at + 14, 2);
                // Section 0 marks a symbol that is used but not defined here, so it has no address
                // to offer. Weak symbols pass, as only local ones are refused.
                if (bind == kBindLocal || section == 0) continue;
                if (CString(m_sections[table.link], Word(at, 4)) != wanted) continue;
                return Symbol{Word(at + 4, 4), Word(at + 8, 4), Word(at + 14, 2)};
            }
        }
        return std::nullopt;
    }

    const std::vector<Section>& Sections() const { return m_sections; }
    const std::string& Origin() const { return m_origin; }

private:
    std::string CString(const Section& table, uint64_t offset) const
    {
        if (offset >= table.size) Fail("a name lies outside its string table");
        const uint64_t start = uint64_t{table.offset} + offset;
        if (start >= m_c.size()) Fail("cut short at offset " + std::to_string(start));
        const size_t end = m_c.find('\0', static_cast<size_t>(start));
        if (end == std::string::npos) Fail("a name runs past the end of the file");
        return m_c.substr(static_cast<size_t>(start), end - static_cast<size_t>(start));
    }

    std::string m_origin;
    // A reference, not a copy: the content must outlive this object.
    const std::string& m_c;
    std::vector<Section> m_sections;
};

// As Elf::Word, but without a bounds check: the caller must have made sure that the record holds
// the bytes.
uint32_t Field(const std::string& record, size_t at, size_t count)
{
    uint32_t value = 0;
    for (size_t i = count; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(record[at + i]);
    return value;
}

void ReadRecord(const Elf& elf, FlashAlgorithm& a)
{
    const auto symbol = elf.FindSymbol("FlashDevice");
    const Elf::Section* section = elf.Find("DevDscr");
    if (!symbol || !section) elf.Fail("has no FlashDevice record (section DevDscr)");
    // The first comparison keeps the unsigned subtraction from wrapping when the symbol lies below
    // the section.
    if (symbol->value < section->address || symbol->value - section->address >= section->size)
        elf.Fail("the FlashDevice symbol lies outside its section DevDscr");
    const uint32_t offset = symbol->value - section->address;
    // The length of the sector list is not known yet, so all bytes up to the end of the section
    // are taken. A symbol at 0x1010 in a section of 0x200 bytes at 0x1000 gives offset 0x10 and a
    // record of 0x1F0 bytes.
    const std::string record = elf.Bytes(uint64_t{section->offset} + offset, section->size - offset);
    // At least 168 bytes: the fixed fields and one entry of the sector list. The unchecked Field
    // calls below rely on this.
    if (record.size() < kSectors + 8) elf.Fail("the FlashDevice record is cut short (" + Size(record.size()) + ")");
    a.version = static_cast<uint16_t>(Field(record, kVers, 2));
    const std::string name = record.substr(kDevName, kDevNameBytes);
    // A name that fills its field without a zero is kept at its full 128 characters.
    a.deviceName = name.substr(0, name.find('\0'));
    a.deviceType = static_cast<uint16_t>(Field(record, kDevType, 2));
    a.base = Field(record, kDevAdr, 4);
    a.size = Field(record, kSzDev, 4);
    a.pageSize = Field(record, kSzPage, 4);
    a.erased = static_cast<uint8_t>(Field(record, kValEmpty, 1));
    a.programTimeoutMs = Field(record, kToProg, 4);
    a.eraseTimeoutMs = Field(record, kToErase, 4);
    if (a.size == 0) elf.Fail("the FlashDevice record gives a flash size of 0");
    // Added in 64 bits, so that a flash ending exactly at 4 GiB passes and one byte more does not.
    if (uint64_t{a.base} + a.size > 0x100000000ull)
        elf.Fail("the flash at " + Hex(a.base) + " of " + Size(a.size) + " runs past 4 GiB");
    if (a.pageSize == 0 || a.pageSize % 4 != 0 || a.pageSize > a.size)
        elf.Fail("the page size of " + std::to_string(a.pageSize) + " bytes is not a whole number of words within the flash");

    // Runs of equal sectors up to the terminator; together exactly the device.
    struct Run {
        uint32_t size, start;
    };
    std::vector<Run> runs;
    for (size_t at = kSectors;; at += 8) {
        if (at + 8 > record.size()) elf.Fail("the sector list of the FlashDevice record has no end marker");
        const Run run{Field(record, at, 4), Field(record, at + 4, 4)};
        // Both words must hold the end mark; one alone is taken as a run and left to the checks
        // below.
        if (run.size == kSectorEnd && run.start == kSectorEnd) break;
        runs.push_back(run);
    }
    if (runs.empty()) elf.Fail("the FlashDevice record lists no sectors");
    if (runs.front().start != 0) elf.Fail("the first sector run starts at offset " + Hex(runs.front().start) + ", not 0");
    for (size_t i = 0; i < runs.size(); ++i) {
        // A run stores no count; it ends where the next begins. In a flash of 0x80000 bytes, 16
        // KiB at 0, 64 KiB at 0x10000 and 128 KiB at 0x20000 make 4, 1 and 3 sectors.
        const uint32_t end = i + 1 < runs.size() ? runs[i + 1].start : a.size;
        const Run& r = runs[i];
        const std::string which = "sector run " + std::to_string(i + 1) + " (" + Size(r.size) + " at offset " + Hex(r.start) + ")";
        // A size of 0 must be caught here: it would divide by zero in the last check and never
        // advance the loop that adds sectors.
        if (r.size == 0 || r.size % a.pageSize != 0)
            elf.Fail(which + ": the sector size is not a whole number of pages of " + std::to_string(a.pageSize) + " bytes");
        if (end <= r.start || end > a.size)
            elf.Fail(which + ": the next run or the end of the flash (" + Size(a.size) + ") does not follow it");
        if ((end - r.start) % r.size != 0)
            elf.Fail(which + ": " + Size(end - r.start) + " up to " + Hex(end) +
                     " is not a whole number of its sectors; the sizes do not add up to the flash size of " + Size(a.size));
        // The checks above make `at` land exactly on `end`, and base plus offset stay below 4 GiB.
        // The sectors thus come out in rising order without gaps, which SectorAt needs.
        for (uint32_t at = r.start; at < end; at += r.size) a.sectors.push_back(FlashSector{a.base + at, r.size});
    }
}

void ReadCode(const Elf& elf, FlashAlgorithm& a)
{
    const Elf::Section* code = elf.Find("PrgCode");
    if (!code || code->size == 0) elf.Fail("has no code (section PrgCode)");
    if ((code->flags & kSectionExec) == 0) elf.Fail("section PrgCode is not executable");
    const Elf::Section* data = elf.Find("PrgData");
    uint32_t end = code->address + code->size;
    if (data) {
        if (data->address < end) elf.Fail("section PrgData does not follow PrgCode");
        end = data->address + data->size;
        // The data keeps its distance from the code, since the code may address it relative to
        // itself. Code of 0x1A2 bytes at 0 and 8 bytes of data at 0x1A4 give an image of 0x1AC
        // bytes, with two zeros between.
        a.dataOffset = data->address - code->address;
    } else {
        a.dataOffset = code->size;
    }
    // Checked before the buffer is allocated, so that a damaged header cannot ask for gigabytes.
    if (end - code->address > 1024u * 1024u) elf.Fail("the code and data take more than 1 MiB");
    a.code.assign(end - code->address, 0);
    const std::string bytes = elf.Bytes(code->offset, code->size);
    std::copy(bytes.begin(), bytes.end(), a.code.begin());
    // A section of this type has no bytes in the file; the zeros from assign are its content.
    if (data && data->type != kSectionNoBits) {
        const std::string d = elf.Bytes(data->offset, data->size);
        std::copy(d.begin(), d.end(), a.code.begin() + a.dataOffset);
    }

    auto function = [&](const char* name, bool required) -> std::optional<uint32_t> {
        const auto s = elf.FindSymbol(name);
        if (!s) {
            if (required) elf.Fail("lacks the function " + std::string(name));
            return std::nullopt;
        }
        // Bit 0 marks Thumb code and is not part of the address, so the range check drops it while
        // the result keeps it. With code at 0x1000, 0x1035 is checked as 0x1034 and returned as
        // 0x35.
        const uint32_t at = s->value & ~1u;
        if (at < code->address || at >= code->address + code->size)
            elf.Fail("the function " + std::string(name) + " at " + Hex(s->value) + " lies outside PrgCode");
        return s->value - code->address;
    };
    // The dereference relies on `required`: a missing function throws before an empty optional can
    // come back.
    a.functions.init = *function("Init", true);
    a.functions.uninit = *function("UnInit", true);
    a.functions.eraseSector = *function("EraseSector", true);
    a.functions.programPage = *function("ProgramPage", true);
    a.functions.eraseChip = function("EraseChip", false);
    a.functions.verify = function("Verify", false);
    a.functions.blankCheck = function("BlankCheck", false);
    // Init alone decides this for the whole algorithm.
    a.thumb = (a.functions.init & 1u) != 0;
}

}  // namespace

const FlashSector* FlashAlgorithm::SectorAt(uint32_t address) const
{
    // Finds the first sector that starts above the address; the one before it is the only
    // candidate. The size test then refuses addresses past the last sector. The pointer leads into
    // `sectors` and ends with it.
    auto it = std::upper_bound(sectors.begin(), sectors.end(), address,
                               [](uint32_t a, const FlashSector& s) { return a < s.address; });
    if (it == sectors.begin()) return nullptr;
    --it;
    return address - it->address < it->size ? &*it : nullptr;
}

std::string FlashAlgorithm::Layout() const
{
    std::string text;
    // Groups neighbours by size alone, so adjoining runs of equal sectors read as one: "4 x 16 KiB
    // at 0x08000000, 1 x 64 KiB at 0x08010000".
    for (size_t i = 0; i < sectors.size();) {
        size_t n = 1;
        while (i + n < sectors.size() && sectors[i + n].size == sectors[i].size) ++n;
        if (!text.empty()) text += ", ";
        text += std::to_string(n) + " x " + Size(sectors[i].size) + " at " + Hex(sectors[i].address);
        i += n;
    }
    return text;
}

FlashAlgorithm ParseFlashAlgorithm(const std::string& origin, const std::string& content)
{
    Elf elf(origin, content);
    elf.ReadHeader();
    FlashAlgorithm a;
    a.origin = origin;
    ReadCode(elf, a);
    ReadRecord(elf, a);
    return a;
}

FlashAlgorithm LoadFlashAlgorithm(const std::string& path)
{
    // Binary mode, because newline translation on Windows would shift the offsets that the ELF
    // headers give.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError(path + ": cannot be opened");
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseFlashAlgorithm(path, content);
}
