/*
 * Turns the bytes of a firmware file into an Image with sorted, disjoint segments. LoadImage reads
 * the file, DetectFormat picks a format when none is given, and ParseImage hands the content to
 * the matching parser. The parsers check structure and note Pieces, ranges in a byte pool (decoded
 * records, or the content itself for ELF and raw); Assemble then checks the addresses and builds
 * the segments. Refusals leave as a FileError thrown by Fail, so a caller gets a complete Image or
 * none. DefaultGoAddress works on the finished segments.
 */
#include "tool/image.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

[[noreturn]] void Fail(const std::string& path, const std::string& where, const std::string& what)
{
    throw FileError(path + (where.empty() ? "" : ":" + where) + ": " + what);
}

std::string Lower(std::string text)
{
    // The cast to unsigned char matters: tolower is undefined for a negative char, which a
    // non-ASCII path can hold.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A run of bytes as the file gave it: `size` bytes from `from` in the
// parser's byte pool, and which line, segment or offset they came from.
struct Piece {
    // 64 bits wide, so that address + size cannot wrap before Assemble compares it with 4 GiB.
    uint64_t address;
    // An offset rather than a pointer, because the record parsers' pool still grows, and may move,
    // after the piece is noted.
    size_t from;
    size_t size;
    size_t index;
};

// Sorts the pieces, refuses overlaps and merges touching ones. Nothing is
// copied before the whole image is known to fit kMaxImageBytes, so a file
// that names one range of its bytes many times cannot exhaust memory.
std::vector<Segment> Assemble(const std::string& path, const uint8_t* pool, std::vector<Piece> pieces,
                              const char* originKind)
{
    auto origin = [&](const Piece& p) { return std::string(originKind) + " " + std::to_string(p.index); };
    // Empty pieces must go first: one at 0x104 would be refused as overlapping 16 bytes at 0x100,
    // though it places nothing.
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(), [](const Piece& p) { return p.size == 0; }),
                 pieces.end());
    // Once sorted, comparing each piece with the one before it finds any overlap. The sort is
    // stable, so of two pieces at one address the error blames the one that came later in the
    // file.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.address < b.address; });
    uint64_t total = 0;
    std::vector<uint64_t> sizes;  // of the segments to be
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        // A piece may end exactly at 4 GiB. Passing this also means that the address fits the 32
        // bits it is cast to below.
        if (piece.address + piece.size > 0x100000000ull)
            Fail(path, origin(piece), "bytes at " + Hex(static_cast<uint32_t>(piece.address)) + " run past 4 GiB");
        if (i > 0 && piece.address < pieces[i - 1].address + pieces[i - 1].size)
            Fail(
                path, origin(piece),
                "bytes at " + Hex(static_cast<uint32_t>(piece.address)) + " overlap those of " + origin(pieces[i - 1]));
        total += piece.size;
        if (total > kMaxImageBytes)
            Fail(path, origin(piece),
                 "the image grows past " + std::to_string(kMaxImageBytes >> 20) + " MiB, the most korvo loads");
        // A touching piece lengthens the current segment, a gap starts a new one: 16 bytes at
        // 0x100, 16 at 0x110 and 4 at 0x200 give sizes {32, 4}.
        if (i > 0 && piece.address == pieces[i - 1].address + pieces[i - 1].size)
            sizes.back() += piece.size;
        else
            sizes.push_back(piece.size);
    }
    std::vector<Segment> segments;
    segments.reserve(sizes.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        // This must split exactly where the first pass did, since the segment's number picks its
        // entry in `sizes`. With that size reserved, the inserts below do not reallocate.
        if (i == 0 || piece.address != pieces[i - 1].address + pieces[i - 1].size) {
            segments.push_back(Segment{static_cast<uint32_t>(piece.address), {}});
            segments.back().data.reserve(static_cast<size_t>(sizes[segments.size() - 1]));
        }
        segments.back().data.insert(segments.back().data.end(), pool + piece.from, pool + piece.from + piece.size);
    }
    return segments;
}

// The text's lines without their line ends; numbered from 1.
std::vector<std::string> Lines(const std::string& content)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(content);
    // Trailing blanks go as well, and with them the CR of a CRLF file. Blank lines stay in the
    // list as empty strings, so that index + 1 remains the line number in error messages.
    while (std::getline(in, line)) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Hex byte pairs after the record's lead-in; false on a non-hex digit.
bool HexBytes(const std::string& text, size_t from, std::vector<uint8_t>& bytes)
{
    // Needs from <= text.size(), or the subtraction wraps; the callers test the lead-in characters
    // first. On false, `bytes` may hold the pairs decoded so far.
    if ((text.size() - from) % 2 != 0) return false;
    for (size_t i = from; i < text.size(); i += 2) {
        // Both digits are checked before stoul, which by itself would accept a leading blank or
        // sign and throw on other text.
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// Most significant byte first: 08 00 with count 2 gives 0x0800. The caller makes sure the bytes
// exist; a count above 4 would lose the high ones.
uint32_t BigEndian(const std::vector<uint8_t>& bytes, size_t from, size_t count)
{
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[from + i];
    return value;
}

Image ParseIntelHex(const std::string& path, const std::string& content)
{
    Image image;
    image.format = ImageFormat::IntelHex;
    std::vector<uint8_t> pool;
    std::vector<Piece> pieces;
    uint32_t base = 0;
    bool segmented = false;  // a type-02 base: offsets wrap within the 64 KiB segment
    bool ended = false;
    const auto lines = Lines(content);
    // Reading stops at the end record, so whatever follows it in the file is ignored.
    for (size_t n = 0; n < lines.size() && !ended; ++n) {
        const std::string& line = lines[n];
        const std::string where = "line " + std::to_string(n + 1);
        if (line.empty()) continue;
        std::vector<uint8_t> b;
        if (line[0] != ':' || !HexBytes(line, 1, b)) Fail(path, where, "not an Intel HEX record");
        // Five bytes surround the data: count, two of offset, type and checksum. The first test
        // keeps b[0] from being read out of an empty record.
        if (b.size() < 5 || b.size() != 5u + b[0]) Fail(path, where, "record length does not match its byte count");
        uint8_t sum = 0;
        // The checksum byte is part of the sum, which must come to 0 modulo 256: in ":00000001FF",
        // 01 + FF = 0x100, which leaves 0.
        for (uint8_t byte : b) sum = static_cast<uint8_t>(sum + byte);
        if (sum != 0) Fail(path, where, "bad checksum");
        const uint32_t offset = BigEndian(b, 1, 2);
        const uint8_t type = b[3];
        const std::vector<uint8_t> data(b.begin() + 4, b.end() - 1);
        switch (type) {
            case 0x00: {
                // Under a segmented base the bytes past offset 0xFFFF go back to the base as a
                // second piece: with base 0x10000, 4 bytes at offset 0xFFFE put two at 0x1FFFE and
                // two at 0x10000. Under a linear base the record simply runs on.
                const size_t first = segmented ? std::min<size_t>(data.size(), 0x10000 - offset) : data.size();
                // Both pieces take their offsets from pool.size(), so they must be noted before
                // the data is appended.
                pieces.push_back(Piece{uint64_t{base} + offset, pool.size(), first, n + 1});
                if (first < data.size()) pieces.push_back(Piece{base, pool.size() + first, data.size() - first, n + 1});
                pool.insert(pool.end(), data.begin(), data.end());
                break;
            }
            case 0x01:
                ended = true;
                break;
            case 0x02:
            case 0x04:
                if (data.size() != 2) Fail(path, where, "address record needs 2 data bytes");
                segmented = type == 0x02;
                // The base holds for the data records that follow, until another address record
                // replaces it: 0x1000 gives 0x10000 in type 02, 0x0800 gives 0x08000000 in type
                // 04.
                base = segmented ? BigEndian(data, 0, 2) << 4 : BigEndian(data, 0, 2) << 16;
                break;
            case 0x03:
            case 0x05:
                if (data.size() != 4) Fail(path, where, "start-address record needs 4 data bytes");
                // Type 03 holds a segment and an offset: 0x1000 and 0x0020 make 0x10020. If
                // several start records appear, the last one counts.
                image.entry =
                    type == 0x05 ? BigEndian(data, 0, 4) : (BigEndian(data, 0, 2) << 4) + BigEndian(data, 2, 2);
                break;
            default:
                Fail(path, where, "unknown record type " + std::to_string(type));
        }
    }
    // Without this a file cut off between two lines would pass, as each remaining record is valid
    // by itself.
    if (!ended) Fail(path, "", "no end-of-file record");
    image.segments = Assemble(path, pool.data(), std::move(pieces), "line");
    return image;
}

// S1-S3 carry data, S5/S6 count the data records before them, S7-S9 end the
// file. A file must end with S7-S9, or with a count that matches (srec_cat
// writes no S7-S9 without a start address): anything else may be cut short.
Image ParseSRecord(const std::string& path, const std::string& content)
{
    Image image;
    image.format = ImageFormat::SRecord;
    std::vector<uint8_t> pool;
    std::vector<Piece> pieces;
    bool ended = false, counted = false;
    const auto lines = Lines(content);
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        const std::string where = "line " + std::to_string(n + 1);
        if (line.empty()) continue;
        std::vector<uint8_t> b;
        if (line.size() < 2 || line[0] != 'S' || !std::isdigit(static_cast<unsigned char>(line[1])) ||
            !HexBytes(line, 2, b))
            Fail(path, where, "not an S-record");
        // The count byte covers address, data and checksum but not itself: "S9030000FC" decodes to
        // 4 bytes and its count is 3.
        if (b.empty() || b.size() != 1u + b[0]) Fail(path, where, "record length does not match its byte count");
        uint8_t sum = 0;
        for (uint8_t byte : b) sum = static_cast<uint8_t>(sum + byte);
        // The sum here includes the checksum byte and must be 0xFF, not 0 as in Intel HEX: 03 + 00
        // + 00 + FC.
        if (sum != 0xFF) Fail(path, where, "bad checksum");
        const int type = line[1] - '0';
        // Address width by record type, S0 to S9. S5 and S6 keep their record count in that field,
        // so `address` below is the count for them.
        static const size_t kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
        const size_t width = kAddressBytes[type];
        if (type == 4 || b.size() < 2 + width) Fail(path, where, "unknown or short record");
        if (ended) Fail(path, where, "a record after the termination record");
        const uint32_t address = BigEndian(b, 1, width);
        // Any further record cancels an earlier count, so only a count in last place can stand in
        // for a termination record.
        counted = false;
        if (type >= 1 && type <= 3) {
            const size_t size = b.size() - 2 - width;
            // A data record without data is noted too: pieces.size() serves as the number of data
            // records for the count check.
            pieces.push_back(Piece{address, pool.size(), size, n + 1});
            pool.insert(pool.end(), b.begin() + 1 + static_cast<std::ptrdiff_t>(width), b.end() - 1);
        } else if (type == 5 || type == 6) {
            if (address != pieces.size())
                Fail(path, where,
                     "the count record says " + std::to_string(address) + " data records, the file has " +
                         std::to_string(pieces.size()) + " before it");
            counted = true;
        } else if (type >= 7) {
            image.entry = address;
            ended = true;
        }
    }
    if (!pieces.empty() && !ended && !counted)
        Fail(path, "", "no termination record (S7, S8 or S9) nor a count at the end: the file may be cut short");
    image.segments = Assemble(path, pool.data(), std::move(pieces), "line");
    return image;
}

const uint8_t* Bytes(const std::string& content) { return reinterpret_cast<const uint8_t*>(content.data()); }

uint32_t Little(const std::string& content, size_t at, size_t count)
{
    uint32_t value = 0;
    // Reads from the last byte down, so the least significant byte is the first in the file. There
    // is no bounds check: ParseElf compares the range with the content's size beforehand.
    for (size_t i = count; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(content[at + i]);
    return value;
}

Image ParseElf(const std::string& path, const std::string& content)
{
    constexpr size_t kHeader = 52, kProgramHeader = 32;
    constexpr uint32_t kMachineArm = 40, kLoad = 1;
    // 16 bytes cover the identification fields tested next; the full header length is checked only
    // after those, so a foreign file gets the more telling message.
    if (content.size() < 16 || content.compare(0, 4,
                                               "\x7f"
                                               "ELF") != 0)
        Fail(path, "offset 0", "not an ELF file");
    if (content[4] != 1) Fail(path, "offset 4", "not a 32-bit ELF file");
    if (content[5] != 1) Fail(path, "offset 5", "not a little-endian ELF file");
    if (content.size() < kHeader) Fail(path, "offset 0", "ELF header cut short");
    if (Little(content, 18, 2) != kMachineArm)
        Fail(path, "offset 18", "not an ARM ELF file (machine " + std::to_string(Little(content, 18, 2)) + ")");
    Image image;
    image.format = ImageFormat::Elf;
    image.entry = Little(content, 24, 4);
    const uint64_t phoff = Little(content, 28, 4);
    const uint32_t phentsize = Little(content, 42, 2);
    const uint32_t phnum = Little(content, 44, 2);
    if (phnum != 0 && phentsize < kProgramHeader)
        Fail(path, "offset 42", "program header entries of " + std::to_string(phentsize) + " bytes");
    // The sum is made in 64 bits, so large header values cannot wrap past the check. It covers
    // each entry read in the loop below.
    if (phoff + static_cast<uint64_t>(phnum) * phentsize > content.size())
        Fail(path, "offset " + std::to_string(phoff), "program headers run past the end of the file");
    std::vector<Piece> pieces;
    for (uint32_t i = 0; i < phnum; ++i) {
        const size_t at = static_cast<size_t>(phoff) + static_cast<size_t>(i) * phentsize;
        if (Little(content, at, 4) != kLoad) continue;
        const uint64_t offset = Little(content, at + 4, 4);
        // The physical address is where the bytes are loaded; it differs from the virtual one for
        // data kept in flash and copied to RAM at startup.
        const uint32_t paddr = Little(content, at + 12, 4);
        const uint64_t filesz = Little(content, at + 16, 4);
        const uint64_t memsz = Little(content, at + 20, 4);
        const std::string origin = "segment " + std::to_string(i);
        if (memsz < filesz)
            Fail(path, "offset " + std::to_string(at),
                 origin + ": " + std::to_string(filesz) + " bytes in the file but " + std::to_string(memsz) +
                     " in memory");
        // A segment with memory but no file bytes, such as .bss, has nothing to send. Where memsz
        // exceeds filesz, the extra bytes are likewise left out of the image.
        if (filesz == 0) continue;
        if (offset + filesz > content.size())
            Fail(path, "offset " + std::to_string(at),
                 origin + ": " + std::to_string(filesz) + " bytes at offset " + std::to_string(offset) +
                     " run past the end of the file (" + std::to_string(content.size()) + " bytes)");
        pieces.push_back(Piece{paddr, static_cast<size_t>(offset), static_cast<size_t>(filesz), i});
    }
    image.segments = Assemble(path, Bytes(content), std::move(pieces), "segment");
    if (image.segments.empty()) Fail(path, "", "no loadable segment");
    return image;
}

}  // namespace

uint32_t Image::Bytes() const
{
    // 32 bits are enough for a parsed image, which Assemble holds to kMaxImageBytes.
    uint32_t total = 0;
    for (const Segment& s : segments) total += static_cast<uint32_t>(s.data.size());
    return total;
}

const char* FormatName(ImageFormat format)
{
    switch (format) {
        case ImageFormat::Raw:
            return "raw";
        case ImageFormat::IntelHex:
            return "ihex";
        case ImageFormat::SRecord:
            return "srec";
        case ImageFormat::Elf:
            return "elf";
    }
    return "raw";
}

std::optional<ImageFormat> FormatFromName(const std::string& name)
{
    // Searching through FormatName keeps the two directions in step; a new format must be added to
    // this list as well.
    for (ImageFormat f : {ImageFormat::Raw, ImageFormat::IntelHex, ImageFormat::SRecord, ImageFormat::Elf})
        if (name == FormatName(f)) return f;
    return std::nullopt;
}

ImageFormat DetectFormat(const std::string& path, const std::string& content)
{
    const std::string name = Lower(path);
    const size_t dot = name.find_last_of('.');
    const size_t slash = name.find_last_of("/\\");
    // A dot before the last slash belongs to a directory: "build.v2/app" has no extension and is
    // judged by its content.
    const std::string ext =
        dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : name.substr(dot + 1);
    // A known extension wins over the content, so a .bin that happens to start with ':' stays raw.
    if (ext == "bin" || ext == "raw") return ImageFormat::Raw;
    if (ext == "hex" || ext == "ihex" || ext == "ihx") return ImageFormat::IntelHex;
    if (ext == "srec" || ext == "s19" || ext == "s28" || ext == "s37" || ext == "mot") return ImageFormat::SRecord;
    if (ext == "elf" || ext == "axf") return ImageFormat::Elf;
    if (content.compare(0, 4,
                        "\x7f"
                        "ELF") == 0)
        return ImageFormat::Elf;
    const size_t first = content.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && content[first] == ':') return ImageFormat::IntelHex;
    // The digit is required so that a file merely starting with the letter S is not taken for
    // S-records.
    if (first != std::string::npos && content[first] == 'S' && first + 1 < content.size() &&
        std::isdigit(static_cast<unsigned char>(content[first + 1])))
        return ImageFormat::SRecord;
    return ImageFormat::Raw;
}

Image ParseImage(const std::string& path, const std::string& content, ImageFormat format,
                 std::optional<uint32_t> rawAddress)
{
    if (format != ImageFormat::Raw && rawAddress)
        Fail(path, "", std::string("--addr places raw images only; this file is ") + FormatName(format));
    if (format == ImageFormat::IntelHex || format == ImageFormat::SRecord) {
        Image image = format == ImageFormat::IntelHex ? ParseIntelHex(path, content) : ParseSRecord(path, content);
        if (image.segments.empty()) Fail(path, "", "no data records: there is nothing to load");
        return image;
    }
    if (format == ImageFormat::Elf) return ParseElf(path, content);
    if (!rawAddress) Fail(path, "", "a raw binary needs --addr");
    if (content.empty()) Fail(path, "", "the file is empty");
    Image image;
    image.format = ImageFormat::Raw;
    // One piece spans the whole content; going through Assemble gives raw files the same 4 GiB and
    // size limits.
    image.segments = Assemble(path, Bytes(content), {Piece{*rawAddress, 0, content.size(), 0}}, "offset");
    return image;
}

Image LoadImage(const std::string& path, std::optional<ImageFormat> format, std::optional<uint32_t> rawAddress)
{
    // Read once: a pipe or a file that changes gives its bytes only once.
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail(path, "", "cannot be opened");
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) Fail(path, "", "cannot be read");
    return ParseImage(path, content, format ? *format : DetectFormat(path, content), rawAddress);
}

uint32_t DefaultGoAddress(const Image& image)
{
    if (image.segments.empty()) return image.entry.value_or(0);
    const Segment& first = image.segments.front();
    if (first.data.size() >= 8) {
        uint32_t reset = 0;
        // Reads the word at +4, little-endian: bytes 01 01 00 08 give 0x08000101, hence handler
        // 0x08000100.
        for (size_t i = 8; i-- > 4;) reset = reset << 8 | first.data[i];
        const uint32_t handler = reset & ~1u;
        // GNU ld's entry, without ENTRY in the script, is the handler's even
        // address; the table may sit in a segment of its own.
        bool vectorTable = image.entry && (*image.entry & ~1u) == handler;
        // One unsigned comparison tests both ends: 0x08000100 - 0x08000000 = 0x100 is inside a
        // 0x400-byte segment, while a handler below the segment wraps to a huge value and fails.
        for (const Segment& s : image.segments) vectorTable = vectorTable || handler - s.address < s.data.size();
        if ((reset & 1u) != 0 && vectorTable) return first.address;
    }
    return image.entry.value_or(first.address);
}
