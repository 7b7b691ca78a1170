#pragma once
// Firmware images: raw binary, Intel HEX, Motorola S-record and ELF32 (ARM,
// little-endian). Every file is read once and checked whole before anything
// is sent to a target; a FileError names the file and the line or offset.
// An Image owns its bytes: keep the one that was checked and send that one,
// rather than reading the file again (a pipe gives its bytes only once).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

enum class ImageFormat { Raw, IntelHex, SRecord, Elf };

// The most bytes an image may hold, all segments together: far more than a
// microcontroller's memories (over 90 minutes at 115200 baud), and a bound on
// what a small file can make the tool hold (ELF segments may share bytes).
constexpr uint64_t kMaxImageBytes = uint64_t{64} << 20;

struct Segment {
    uint32_t address;
    std::vector<uint8_t> data;
    uint32_t End() const { return address + static_cast<uint32_t>(data.size()); }
};

struct Image {
    ImageFormat format = ImageFormat::Raw;
    std::vector<Segment> segments;  // ascending, neither overlapping nor touching
    std::optional<uint32_t> entry;  // ELF entry or start-address record
    uint32_t Bytes() const;
};

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

const char* FormatName(ImageFormat format);
std::optional<ImageFormat> FormatFromName(const std::string& name);  // "raw", "ihex", "srec", "elf"

// By the file's extension, else by its first bytes; raw when nothing fits.
ImageFormat DetectFormat(const std::string& path, const std::string& content);

// `rawAddress` places a raw image and is refused for the other formats. An
// image without a data byte, or past kMaxImageBytes, is refused.
Image ParseImage(const std::string& path, const std::string& content, ImageFormat format,
                 std::optional<uint32_t> rawAddress);
Image LoadImage(const std::string& path, std::optional<ImageFormat> format, std::optional<uint32_t> rawAddress);

// Where `go` starts an image when no address is given: the image's start
// when it begins with a Cortex-M vector table (the monitor starts through
// the table), otherwise its entry, otherwise its start. A table is a reset
// word at +4 with the Thumb bit that is the entry (bit 0 aside) or lies in
// any of the image's segments.
uint32_t DefaultGoAddress(const Image& image);
