// The chip table: one row per chip family, at its identifier's place.
#include "probe/jlink_chips.h"

namespace {

// The architecture field of a chip-ID register, and the whole register but
// its five lowest bits (the revision).
constexpr uint32_t kArch = 0x0FF00000;
constexpr uint32_t kWhole = 0xFFFFFFE0;

constexpr uint32_t kCortexStack = 0x20000400;
// Chips whose SRAM starts at 0x20400000.
constexpr uint32_t kCortexStackHigh = 0x20400400;

constexpr ChipRegisters kNoArmRegisters = {0, 0};

constexpr ChipRow kChips[kChipIdentifiers] = {
    // 0: no known chip. Its Cortex-M registers are address 0, and they are
    // written all the same.
    {{}, {0, 0}, {0xFFFFFD00, 0xFFFFFD44}, {true, true, true, false, kCortexStack}},
    // 1
    {{{kArch, 0x08000000}, {kArch, 0x08100000}, {kWhole, 0x819A05A0}, {kWhole, 0x819A07A0}, {kWhole, 0x8A5C07C0}},
     {0x400E1200, 0x400E1254},
     {0xFFFFFE00, 0xFFFFFE44},
     {true, true, true, false, kCortexStack}},
    // 2: no Cortex-M reset
    {{{kArch, 0x09300000}, {kArch, 0x09400000}, {kArch, 0x09500000}, {kWhole, 0x019607A0}},
     {0x400E1400, 0x400E1454},
     {0xFFFFFD00, 0xFFFFFD44},
     {false, true, true, false, kCortexStack}},
    // 3: no ARM registers, no ARM reset or clock set-up
    {{{kArch, 0x08800000},
      {kArch, 0x08900000},
      {kArch, 0x08A00000},
      {kArch, 0x09800000},
      {kArch, 0x09900000},
      {kArch, 0x09A00000},
      {kArch, 0x07300000}},
     {0x400E1400, 0x400E1454},
     kNoArmRegisters,
     {true, false, false, false, kCortexStack}},
    // 4
    {{{kArch, 0x08400000}, {kArch, 0x08500000}, {kArch, 0x08600000}},
     {0x400E1A00, 0x400E1A54},
     kNoArmRegisters,
     {true, false, true, false, kCortexStack}},
    // 5
    {{{kArch, 0x03C00000}}, {0x400E1800, 0x400E1854}, kNoArmRegisters, {true, false, true, false, kCortexStack}},
    // 6: the automatic speed at the end; SRAM at 0x20400000
    {{{kArch, 0x01000000}, {kArch, 0x01100000}, {kArch, 0x01200000}, {kArch, 0x01300000}},
     {0x400E1800, 0x400E1854},
     kNoArmRegisters,
     {true, false, true, true, kCortexStackHigh}},
};

// An identifier beyond the table: no ARM registers to write through.
constexpr ChipRow kOutsideTheTable = {{}, {0, 0}, kNoArmRegisters, {true, false, true, false, kCortexStack}};

constexpr bool Matches(const ChipIdentity& identity, uint32_t value)
{
    return identity.mask != 0 && (value & identity.mask) == identity.value;
}

// Some register value shows both identities.
constexpr bool Overlap(const ChipIdentity& a, const ChipIdentity& b)
{
    return a.mask != 0 && b.mask != 0 && (a.value & b.mask) == (b.value & a.mask);
}

// Every identity names one row only, so the rows may be tried in any order.
constexpr bool IdentitiesAreApart()
{
    for (int r = 0; r < kChipIdentifiers; ++r) {
        for (const ChipIdentity& a : kChips[r].identities) {
            if ((a.value & ~a.mask) != 0) return false;
            for (int s = r; s < kChipIdentifiers; ++s) {
                for (const ChipIdentity& b : kChips[s].identities) {
                    if (&a != &b && Overlap(a, b)) return false;
                }
            }
        }
    }
    return true;
}
static_assert(IdentitiesAreApart(), "a chip-ID value would name two rows");

}  // namespace

uint8_t ClassifyChipId(uint32_t value)
{
    for (uint8_t id = 0; id < kChipIdentifiers; ++id) {
        for (const ChipIdentity& identity : kChips[id].identities) {
            if (Matches(identity, value)) return id;
        }
    }
    return kChipUnknown;
}

const ChipRow& ChipOf(uint8_t id) { return id < kChipIdentifiers ? kChips[id] : kOutsideTheTable; }
