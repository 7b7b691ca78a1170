#pragma once
// What the probe link knows of the chips it connects to: how a chip-ID
// register names the chip's identifier, and what the identifier selects.
#include <cstdint>

// A chip-ID register names the chip when (register & mask) == value.
struct ChipIdentity {
    uint32_t mask;
    uint32_t value;
};

// A reset controller's control register and the watchdog's mode register.
struct ChipRegisters {
    uint32_t reset;
    uint32_t watchdog;
};

struct ChipRules {
    bool cortexReset;         // Cortex-M: core and peripherals reset before the watchdog write
    bool armRegisters;        // ARM: reset and watchdog registers known
    bool armResetAndClock;    // ARM but Cortex-A5: reset, then the clock set-up
    bool automaticSpeed;      // final speed automatic, whatever the family
    uint32_t cortexRunStack;  // stack pointer of a Cortex-M run
};

constexpr int kMaxChipIdentities = 7;

// One chip family: the values its chip-ID register shows, its registers
// and its rules.
struct ChipRow {
    ChipIdentity identities[kMaxChipIdentities];  // unused ones have mask 0
    ChipRegisters cortex;
    ChipRegisters arm;  // only where rules.armRegisters
    ChipRules rules;
};

// Identifiers 0 to 6: a row each. 0 is no known chip.
constexpr uint8_t kChipUnknown = 0;
constexpr uint8_t kChipIdentifiers = 7;

// Where the chip-ID register may be, tried in this order.
constexpr uint32_t kCortexChipIdRegisters[] = {0x400E0640, 0x400E0740, 0x400E0940};
constexpr uint32_t kArmChipIdRegisters[] = {0xFFFFF240, 0xFFFFEE40};

// The identifier of the row that names the value, or kChipUnknown.
uint8_t ClassifyChipId(uint32_t value);
// The identifier's row; one without ARM registers beyond the table.
const ChipRow& ChipOf(uint8_t id);
