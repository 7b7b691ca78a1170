#pragma once
// An image named on the command line (FILE, --addr, --format), for the
// commands that take one.
#include <optional>
#include <string>

#include "tool/action.h"
#include "tool/image.h"
#include "tool/output.h"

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
        std::optional<ImageFormat> format;
        if (m_format) format = FormatFromName(*m_format);
        try {
            m_image = LoadImage(m_path, format, at);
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
