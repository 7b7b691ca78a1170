// The command-line tool's image readers on any file. Built once per format.
// An image read must be well formed (segments ascending, neither overlapping
// nor touching, none empty, none past the top of the address space, at least
// one byte and at most kMaxImageBytes in all); a HEX or S-record image,
// written back out, must read as the same image; an S-record file cut right
// after its last data record must be refused; a refusal is a FileError that
// names the file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool/image.h"

#ifndef KORVO_IMAGE_FORMAT
#define KORVO_IMAGE_FORMAT ImageFormat::IntelHex
#endif

namespace {

[[noreturn]] void Finding(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "finding: %s\n%s\n", what, detail.c_str());
    std::abort();
}

std::string Hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// One record: its bytes, then the checksum that the format asks for.
std::string Record(const std::string& lead, std::vector<uint8_t> bytes, bool intel)
{
    uint8_t sum = 0;
    for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
    bytes.push_back(intel ? static_cast<uint8_t>(-sum) : static_cast<uint8_t>(~sum));
    std::string line = lead;
    for (uint8_t b : bytes) line += Hex(b, 2);
    return line + "\n";
}

std::string WriteIntelHex(const Image& image)
{
    std::string out;
    uint32_t upper = 0xFFFFFFFF;
    for (const Segment& s : image.segments) {
        for (size_t at = 0; at < s.data.size();) {
            const uint32_t address = s.address + static_cast<uint32_t>(at);
            if (address >> 16 != upper) {
                upper = address >> 16;
                out += Record(":", {2, 0, 0, 4, static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}, true);
            }
            // Never across a 64 KiB boundary: the offset would wrap.
            size_t n = std::min<size_t>({16, s.data.size() - at, 0x10000 - (address & 0xFFFF)});
            std::vector<uint8_t> bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(address >> 8),
                                       static_cast<uint8_t>(address), 0};
            bytes.insert(bytes.end(), s.data.begin() + static_cast<std::ptrdiff_t>(at),
                         s.data.begin() + static_cast<std::ptrdiff_t>(at + n));
            out += Record(":", bytes, true);
            at += n;
        }
    }
    if (image.entry) {
        const uint32_t e = *image.entry;
        out += Record(":", {4, 0, 0, 5, static_cast<uint8_t>(e >> 24), static_cast<uint8_t>(e >> 16),
                            static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e)}, true);
    }
    return out + ":00000001FF\n";
}

std::string WriteSRecord(const Image& image)
{
    std::string out;
    size_t records = 0;
    for (const Segment& s : image.segments) {
        for (size_t at = 0; at < s.data.size(); at += 16) {
            const uint32_t address = s.address + static_cast<uint32_t>(at);
            const size_t n = std::min<size_t>(16, s.data.size() - at);
            std::vector<uint8_t> bytes{static_cast<uint8_t>(n + 5), static_cast<uint8_t>(address >> 24),
                                       static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                                       static_cast<uint8_t>(address)};
            bytes.insert(bytes.end(), s.data.begin() + static_cast<std::ptrdiff_t>(at),
                         s.data.begin() + static_cast<std::ptrdiff_t>(at + n));
            out += Record("S3", bytes, false);
            ++records;
        }
    }
    if (image.entry) {
        const uint32_t e = *image.entry;
        out += Record("S7", {5, static_cast<uint8_t>(e >> 24), static_cast<uint8_t>(e >> 16),
                             static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e)}, false);
    } else {
        // Without a start address the file ends with its count, as srec_cat writes it.
        const size_t n = records;
        out += n < 0x10000
                   ? Record("S5", {3, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, false)
                   : Record("S6",
                            {4, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                            false);
    }
    return out;
}

void CheckShape(const Image& image, const std::string& content)
{
    uint64_t total = 0;
    for (const Segment& s : image.segments) total += s.data.size();
    if (total == 0) Finding("an image without data", content);
    if (total > kMaxImageBytes) Finding("an image past kMaxImageBytes", content);
    for (size_t i = 0; i < image.segments.size(); ++i) {
        const Segment& s = image.segments[i];
        if (s.data.empty()) Finding("an empty segment", content);
        if (uint64_t{s.address} + s.data.size() > (uint64_t{1} << 32)) Finding("a segment past 4 GiB", content);
        if (i > 0 && uint64_t{image.segments[i - 1].address} + image.segments[i - 1].data.size() >= s.address)
            Finding("segments out of order, overlapping or touching", content);
    }
}

// The file up to the end of its last data record (S1-S3) lacks what ends
// it: the reader must not take it for the whole file.
void CheckCutShortRefused(const std::string& content)
{
    size_t cut = std::string::npos;
    for (size_t at = 0; at < content.size();) {
        size_t end = content.find('\n', at);
        end = end == std::string::npos ? content.size() : end + 1;
        if (content.compare(at, 2, "S1") == 0 || content.compare(at, 2, "S2") == 0 || content.compare(at, 2, "S3") == 0)
            cut = end;
        at = end;
    }
    if (cut == std::string::npos || cut == content.size()) return;
    try {
        ParseImage("image", content.substr(0, cut), ImageFormat::SRecord, std::nullopt);
    } catch (const FileError&) {
        return;
    }
    Finding("an S-record file cut after its last data record was accepted", content.substr(0, cut));
}

bool SameImage(const Image& a, const Image& b)
{
    if (a.entry != b.entry || a.segments.size() != b.segments.size()) return false;
    for (size_t i = 0; i < a.segments.size(); ++i)
        if (a.segments[i].address != b.segments[i].address || a.segments[i].data != b.segments[i].data) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string content(reinterpret_cast<const char*>(data), size);
    const ImageFormat format = KORVO_IMAGE_FORMAT;
    Image image;
    try {
        image = ParseImage("image", content, format, std::nullopt);
    } catch (const FileError& e) {
        if (std::string(e.what()).rfind("image", 0) != 0) Finding("a refusal that does not name the file", e.what());
        return 0;
    }
    CheckShape(image, content);
    if (format == ImageFormat::Elf) return 0;
    if (format == ImageFormat::SRecord) CheckCutShortRefused(content);
    const std::string again = format == ImageFormat::IntelHex ? WriteIntelHex(image) : WriteSRecord(image);
    Image reread;
    try {
        reread = ParseImage("again", again, format, std::nullopt);
    } catch (const FileError& e) {
        Finding(("written back, refused: " + std::string(e.what())).c_str(), again);
    }
    if (!SameImage(image, reread)) Finding("written back, a different image", again);
    return 0;
}
