#include <gtest/gtest.h>

#include <cstdio>

#include "probe/jlink_pipe.h"

namespace {

struct ChipCase {
    uint32_t value;
    uint8_t expected;
};

// The architecture field decides first, then the whole value without its
// five lowest bits, then the field 0x073.
const ChipCase kChipCases[] = {
    {0x08000000, 1},
    {0x28100960, 1},
    {0xF3C00000, 5},
    {0x09300000, 2},
    {0x29400000, 2},
    {0x09500FFF, 2},
    {0x08800000, 3},
    {0x08900000, 3},
    {0x08A00000, 3},
    {0x09800000, 3},
    {0x09900000, 3},
    {0x39A00000, 3},
    {0x01000000, 6},
    {0x01100000, 6},
    {0x01200000, 6},
    {0x01300000, 6},
    {0x08400000, 4},
    {0x08500000, 4},
    {0x08600000, 4},
    // whole value: any of the five lowest bits
    {0x819A05A0, 1},
    {0x819A05BF, 1},
    {0x819A07A5, 1},
    {0x8A5C07C0, 1},
    {0x8A5C07DF, 1},
    {0x019607A0, 2},
    {0x019607BF, 2},
    // bit 5 belongs to the compared part
    {0x819A05E0, 0},
    {0x019607E0, 0},
    // the upper nibble takes no part in the architecture field
    {0x07300000, 3},
    {0xF7312345, 3},
    {0x17300000, 3},
    // a near miss of a whole-value rule
    {0x805C07C0, 0},
    // nothing known
    {0, 0},
    {0xFFFFFFFF, 0},
    {0x07200000, 0},
    {0x08300000, 0},
    {0x01400000, 0},
    {0x03B00000, 0},
};

TEST(ClassifyChipId, FollowsTheRulesInOrder)
{
    for (const ChipCase& c : kChipCases) {
        char label[32];
        std::snprintf(label, sizeof label, "0x%08X", c.value);
        EXPECT_EQ(ClassifyChipId(c.value), c.expected) << label;
    }
}

}  // namespace
