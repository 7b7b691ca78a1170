/*
 * Formats what the commands report and decides which stream and which options apply to it. A
 * command may store its progress with Partial; a later Error merges those fields into its JSON
 * record, and Emit clears them, so they cannot leak into the next record. Warnings and error
 * messages go to the error stream whatever the options say. The free functions below only build
 * text or JSON from their arguments, apart from HexDump, which writes to the stream it is given.
 */
#include "tool/output.h"

#include <cstdio>

void Output::Emit(json record)
{
    // dump() without an indent stays on one line and escapes line feeds inside strings, which JSON
    // Lines depends on.
    m_io.out << record.dump() << '\n';
    m_partial = json::object();
}

void Output::Error(const std::string& command, const ToolError& error)
{
    m_io.err << "korvo: " << error.message << '\n';
    if (!m_options.json) return;
    json fields{{"exit_code", error.exit}, {"message", error.message}};
    for (const auto& fact : error.facts) fields[fact.first] = fact.second;
    json record{{"command", command}};
    // The ordered JSON type keeps insertion order: the command first, then the partial results,
    // then the error. A partial "command" is skipped so that the name passed in stands.
    for (const auto& item : m_partial.items())
        if (item.key() != "command") record[item.key()] = item.value();
    record["error"] = fields;
    Emit(record);
}

void Output::Summary(const std::string& text, bool toErr)
{
    // JSON mode drops summaries as well, even those meant for the error stream.
    if (m_options.quiet || m_options.json) return;
    (toErr ? m_io.err : m_io.out) << text << '\n';
}

void Output::Verbose(const std::string& text)
{
    if (m_options.verbose) m_io.err << text << '\n';
}

void Output::Warn(const std::string& text) { m_io.err << "korvo: warning: " << text << '\n'; }

std::string Hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string HexValue(uint32_t value, int width)
{
    char text[16];
    // Four bits make one digit, so width 16 pads to four: 5 becomes 0x0005.
    std::snprintf(text, sizeof text, "0x%0*X", width / 4, value);
    return text;
}

void HexDump(std::ostream& out, uint32_t address, const std::vector<uint8_t>& data)
{
    char text[16];
    for (size_t row = 0; row < data.size(); row += 16) {
        std::snprintf(text, sizeof text, "%08X ", static_cast<uint32_t>(address + row));
        std::string line = text;
        std::string ascii;
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) line += ' ';
            if (row + i < data.size()) {
                const uint8_t b = data[row + i];
                std::snprintf(text, sizeof text, " %02X", b);
                line += text;
                ascii += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
            } else {
                // Three spaces stand in for one missing byte, so the text column of a short last
                // row lines up with the rows above: 20 bytes give a second row of 4 bytes and 12
                // gaps.
                line += "   ";
            }
        }
        out << line << "  |" << ascii << "|\n";
    }
}

std::string HexText(const std::vector<uint8_t>& data)
{
    std::string hex;
    char pair[4];
    for (uint8_t b : data) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        hex += pair;
    }
    return hex;
}

std::string TimeText(const TransferFigures& figures)
{
    char text[64];
    // 10240 bytes in 2 seconds give "in 2.00 s (5.0 KiB/s)".
    std::snprintf(text, sizeof text, "in %.2f s (%s)", figures.seconds, Rate(figures.BytesPerSecond()).c_str());
    return text;
}

std::string FiguresText(const TransferFigures& figures)
{
    return std::to_string(figures.bytes) + " bytes " + TimeText(figures);
}

json FiguresJson(const TransferFigures& figures)
{
    return json{{"bytes", figures.bytes}, {"seconds", figures.seconds}, {"bytes_per_second", figures.BytesPerSecond()}};
}
