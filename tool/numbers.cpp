/*
 * Parses command-line numbers into 32-bit values, with ParseDigits doing the work for both public
 * functions. It counts in 64 bits, so a value too large for 32 is refused instead of wrapped. Bad
 * text gives an empty optional and no message; reporting it is up to the caller.
 */
#include "tool/numbers.h"

#include <cctype>

namespace {

std::optional<uint64_t> ParseDigits(const std::string& text)
{
    if (text.empty()) return std::nullopt;
    unsigned base = 10;
    size_t i = 0;
    // A bare "0x" is too short for the prefix and fails as decimal at the x; "010" is ten, not
    // octal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int c = static_cast<unsigned char>(text[i]);
        unsigned digit;
        if (std::isdigit(c))
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && std::isxdigit(c))
            digit = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        else
            return std::nullopt;
        value = value * base + digit;
        // Checking after each digit keeps the next multiplication within 64 bits, however long the
        // text.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<uint32_t> ParseNumber(const std::string& text)
{
    auto value = ParseDigits(text);
    if (!value) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

std::optional<uint32_t> ParseSize(const std::string& text)
{
    if (text.empty()) return std::nullopt;
    uint64_t scale = 1;
    std::string digits = text;
    const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
    // "0x1K" would be ambiguous with a hex digit only for B..F; K and M are not hex digits.
    if (last == 'K' || last == 'M') {
        scale = last == 'K' ? 1024 : 1024 * 1024;
        digits.pop_back();
    }
    auto value = ParseDigits(digits);
    // 4095M fits, while 4096M is exactly 2^32 and is refused; a lone "K" leaves no digits and
    // fails too.
    if (!value || *value * scale > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(*value * scale);
}
