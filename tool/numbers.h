#pragma once
// Numbers on the command line: decimal or 0x hex; sizes may end in K or M.
#include <cstdint>
#include <optional>
#include <string>

// The value, or nothing when the text is not a number that fits 32 bits.
std::optional<uint32_t> ParseNumber(const std::string& text);
// As ParseNumber, with a K (1024) or M (1024 * 1024) suffix allowed.
std::optional<uint32_t> ParseSize(const std::string& text);
