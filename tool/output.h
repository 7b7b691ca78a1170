#pragma once
// What the tool prints: results on standard output (text, or one JSON
// document per line), messages and summaries as the options ask.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tool/action.h"
#include "tool/progress.h"

using json = nlohmann::ordered_json;

class Output {
public:
    Output(ToolIo& io, const CommonOptions& options) : m_io(io), m_options(options) {}

    // One JSON document on one line (JSON Lines), for the command under way.
    void Emit(json record);
    // What a command has done before it failed: the fields go into the
    // error's record, so that a failing step does not hide the ones before.
    void Partial(json fields) { m_partial = std::move(fields); }
    void Error(const std::string& command, const ToolError& error);
    void StartCommand() { m_partial = json::object(); }

    // A summary line: not with --quiet or --json.
    void Summary(const std::string& text, bool toErr = false);
    void Verbose(const std::string& text);
    void Warn(const std::string& text);

private:
    ToolIo& m_io;
    const CommonOptions& m_options;
    json m_partial = json::object();
};

std::string Hex32(uint32_t value);
std::string HexValue(uint32_t value, int width);
void HexDump(std::ostream& out, uint32_t address, const std::vector<uint8_t>& data);
std::string HexText(const std::vector<uint8_t>& data);

// "in 1.20 s (10.0 KiB/s)", and with the bytes before it.
std::string TimeText(const TransferFigures& figures);
std::string FiguresText(const TransferFigures& figures);
json FiguresJson(const TransferFigures& figures);
