#include "tool/action.h"

#include "tool/numbers.h"
#include "tool/output.h"

void Context::StopIfInterrupted() const
{
    if (!io.interrupted()) return;
    std::string text = "interrupted";
    if (tally.written + tally.verified + tally.read == 0) {
        text += " before anything was sent";
    } else {
        text += ": stopped between two calls with";
        if (tally.written + tally.verified != 0)
            text += " " + std::to_string(tally.written) + " bytes written and " + std::to_string(tally.verified) +
                    " verified";
        if (tally.read != 0) text += std::string(tally.written + tally.verified ? "," : "") + " " +
                                     std::to_string(tally.read) + " bytes read";
    }
    throw ToolError{kExitInterrupted,
                    text,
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
    if (address % static_cast<uint32_t>(width / 8) != 0)
        throw ToolError{kExitUsage,
                        "address " + Hex32(address) + " is not aligned for " + std::to_string(width) + "-bit access"};
}
