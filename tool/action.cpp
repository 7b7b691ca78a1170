/*
 * Helpers shared by the commands: the progress text and interrupt stop of a running transfer, and
 * the conversion of command-line text into checked values. Failures leave as ToolError, with
 * kExitUsage for bad input and kExitInterrupted for a stop.
 */
#include "tool/action.h"

#include "tool/numbers.h"
#include "tool/output.h"

std::string Context::TallyText() const
{
    std::string text;
    if (tally.written + tally.verified != 0)
        text = std::to_string(tally.written) + " bytes written and " + std::to_string(tally.verified) + " verified";
    // With 8 written, 8 verified and 4 read the text is "8 bytes written and 8 verified, 4 bytes
    // read". All zero leaves it empty, which StopIfInterrupted() relies on.
    if (tally.read != 0) text += (text.empty() ? "" : ", ") + std::to_string(tally.read) + " bytes read";
    return text;
}

void Context::StopIfInterrupted() const
{
    if (!io.interrupted()) return;
    const std::string done = TallyText();
    throw ToolError{kExitInterrupted,
                    done.empty() ? "interrupted before anything was sent"
                                 : "interrupted: stopped between two calls with " + done,
                    {{"written", static_cast<uint32_t>(tally.written)},
                     {"verified", static_cast<uint32_t>(tally.verified)},
                     {"read", static_cast<uint32_t>(tally.read)}}};
}

uint32_t Number(const std::string& text, const std::string& what)
{
    auto value = ParseNumber(text);
    if (!value) throw ToolError{kExitUsage, what + " '" + text + "' is not a number (decimal or 0x hex)"};
    return *value;
}

uint32_t Size(const std::string& text, const std::string& what)
{
    auto value = ParseSize(text);
    if (!value) throw ToolError{kExitUsage, what + " '" + text + "' is not a size (decimal or 0x hex, K or M suffix)"};
    return *value;
}

void CheckAligned(uint32_t address, int width)
{
    // The width is in bits, so 32 asks for multiples of 4: 0x1002 fails, 0x1004 passes.
    if (address % static_cast<uint32_t>(width / 8) != 0)
        throw ToolError{kExitUsage,
                        "address " + Hex32(address) + " is not aligned for " + std::to_string(width) + "-bit access"};
}
