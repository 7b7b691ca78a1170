#pragma once
// An image named on the command line (FILE, --addr, --format), for the
// commands that take one.
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tool/action.h"
#include "tool/image.h"
#include "tool/output.h"

inline std::string ImageFileContents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileError(path + ": cannot be opened");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw FileError(path + ": cannot be read");
    return content;
}

// The image a command names, read and parsed once, in the checking pass:
// what is sent is what was checked.
class ImageArgument {
public:
    void Add(CLI::App& command, const char* formatHelp)
    {
        command.add_option("FILE", m_path, "image file")->required();
        command.add_option("--addr,-a", m_placeAt, "load address of a raw binary");
        command.add_option("--format", m_format, formatHelp)->check(CLI::IsMember({"raw", "ihex", "srec", "elf"}));
    }

    void Read()
    {
        std::optional<uint32_t> at;
        if (m_placeAt) at = Number(*m_placeAt, "--addr");
        try {
            const std::string content = ImageFileContents(m_path);
            const ImageFormat format = m_format ? *FormatFromName(*m_format) : DetectFormat(m_path, content);
            // Whether --addr belongs is a question of the command line, not of the file.
            if (format == ImageFormat::Raw && !at)
                throw ToolError{kExitUsage, m_path + ": a raw binary needs --addr"};
            if (format != ImageFormat::Raw && at)
                throw ToolError{kExitUsage,
                                std::string("--addr places raw images only; ") + m_path + " is " + FormatName(format)};
            m_image = ParseImage(m_path, content, format, at);
        } catch (const FileError& e) {
            throw ToolError{kExitFile, e.what()};
        }
    }

    const Image& image() const { return m_image; }
    const std::string& Path() const { return m_path; }

    json Describe() const
    {
        json segments = json::array();
        for (const Segment& s : m_image.segments)
            segments.push_back(json{{"address", s.address}, {"bytes", s.data.size()}});
        return json{{"file", m_path}, {"format", FormatName(m_image.format)}, {"segments", segments}};
    }

private:
    std::string m_path;
    std::optional<std::string> m_placeAt, m_format;
    Image m_image;
};
