/*
 * Turns one --stamp option into a source of 32-bit words. The constructor splits the text into
 * address, format and value, then either arms a counter or reads the whole CSV file into a map, so
 * a bad file fails before a value is taken. Take then looks at m_next: when it is set the counter
 * answers and the device name is ignored, otherwise the map does.
 */
#include "tool/stamp.h"

#include <fstream>

#include "tool/action.h"
#include "tool/numbers.h"

namespace {

const char kStampForms[] = "; the forms are ADDR:serial32=FIRST and ADDR:csv=FILE";

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

Stamp::Stamp(const std::string& spec)
{
    const size_t colon = spec.find(':');
    // The search starts at the colon, so the first '=' after it splits the text and a file name
    // may hold more of them.
    const size_t equals = spec.find('=', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || equals == std::string::npos)
        throw ToolError{kExitUsage, "--stamp '" + spec + "' is not a stamp" + kStampForms};
    m_address = Number(spec.substr(0, colon), "--stamp address");
    CheckAligned(m_address, 32);
    const std::string format = spec.substr(colon + 1, equals - colon - 1);
    const std::string value = spec.substr(equals + 1);
    if (format == "serial32") {
        m_next = Number(value, "--stamp first value");
        return;
    }
    if (format != "csv") throw ToolError{kExitUsage, "--stamp format '" + format + "' is unknown" + kStampForms};
    m_file = value;
    std::ifstream in(m_file);
    if (!in) throw ToolError{kExitFile, "cannot read the stamp file " + m_file};
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = Trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.find(',');
        const std::optional<uint32_t> word =
            comma == std::string::npos ? std::nullopt : ParseNumber(Trimmed(line.substr(comma + 1)));
        // A first line that is not a value is the file's heading.
        if (!word && number == 1 && comma != std::string::npos) continue;
        if (!word)
            throw ToolError{kExitFile, m_file + " line " + std::to_string(number) +
                                           ": not 'device,value' with a 32-bit value (decimal or 0x hex)"};
        // emplace leaves an existing entry alone and returns false, which exposes a device listed
        // twice.
        if (!m_values.emplace(Trimmed(line.substr(0, comma)), *word).second)
            throw ToolError{kExitFile, m_file + " line " + std::to_string(number) + ": a second value for " +
                                           Trimmed(line.substr(0, comma))};
    }
}

uint32_t Stamp::Take(const std::string& device)
{
    if (m_next) {
        // The counter is 64 bits wide so that it can pass the limit: a start of 0xFFFFFFFF is
        // handed out once, and the next call throws instead of wrapping to 0.
        if (*m_next > UINT32_MAX) throw ToolError{kExitUsage, "the --stamp counter has run past 0xFFFFFFFF"};
        return static_cast<uint32_t>((*m_next)++);
    }
    const auto found = m_values.find(device);
    if (found == m_values.end()) throw ToolError{kExitUsage, m_file + " has no value for " + device};
    return found->second;
}
