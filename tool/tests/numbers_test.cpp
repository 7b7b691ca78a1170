/*
 * Runs ParseNumber and ParseSize over one table of texts, so that each row shows where the two
 * agree and where only a size is accepted.
 */
#include <gtest/gtest.h>

#include "tool/numbers.h"

namespace {

// An empty optional means that the function must refuse the text.
struct Case {
    const char* text;
    std::optional<uint32_t> number;
    std::optional<uint32_t> size;
};

// A suffix multiplies by 1024 or 1024 * 1024 after either notation: 0x10K is 16 * 1024 = 16384.
// 4096M comes to 2^32, one more than 32 bits hold.
TEST(Numbers, DecimalHexAndSizeSuffixes)
{
    const Case cases[] = {
        {"0", 0u, 0u},
        {"4096", 4096u, 4096u},
        {"0x20000000", 0x20000000u, 0x20000000u},
        {"0XfFfFfFfF", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"4294967295", 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"4294967296", std::nullopt, std::nullopt},  // past 32 bits
        {"0x100000000", std::nullopt, std::nullopt},
        {"64K", std::nullopt, 65536u},
        {"64k", std::nullopt, 65536u},
        {"0x10K", std::nullopt, 16384u},
        {"2M", std::nullopt, 2u * 1024 * 1024},
        {"4096M", std::nullopt, std::nullopt},  // 4 GiB does not fit
        {"", std::nullopt, std::nullopt},
        {"0x", std::nullopt, std::nullopt},
        {"K", std::nullopt, std::nullopt},
        {"12abc", std::nullopt, std::nullopt},
        {"0x2000_0000", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1.5K", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseNumber(c.text), c.number) << c.text;
        EXPECT_EQ(ParseSize(c.text), c.size) << c.text;
    }
}

}  // namespace
