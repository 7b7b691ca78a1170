// A tiny routine that programs through the flash controller and polls its
// BUSY bit, hand-assembled, for the tests of the flash and of both
// simulators. It reads its parameters from a block P and writes its results
// there: P+0 controller base, +4 ADDR, +8 SRC, +12 LEN, +16 CMD; out:
// +20 the STATUS it ended on, +24 how many times it read STATUS.
#pragma once
#include <cstdint>
#include <vector>

namespace flashtest {

// Thumb (any Cortex-M), starting at +0; P's address is the word at +0x24.
//   ldr r7,=P; ldr r0..r4,[r7,#0..16]; movs r6,#0
//   str r1,[r0,#0xC]; str r2,[r0,#0x10]; str r3,[r0,#0x14]; str r4,[r0,#8]
//   1: ldr r5,[r0,#4]; adds r6,#1; lsls r3,r5,#31; bmi 1b
//   str r5,[r7,#20]; str r6,[r7,#24]; bx lr
inline std::vector<uint32_t> ThumbRoutine(uint32_t params) {
    return {0x68384F08, 0x68BA6879, 0x693C68FB, 0x60C12600, 0x61436102,
            0x68456084, 0x07EB3601, 0x617DD4FB, 0x477061BE, params};
}

// The same in ARM state (ARM7, ARM9, Cortex-A5); P's address at +0x48.
inline std::vector<uint32_t> ArmRoutine(uint32_t params) {
    return {0xE59F7040, 0xE5970000, 0xE5971004, 0xE5972008, 0xE597300C, 0xE5974010, 0xE3A06000,
            0xE580100C, 0xE5802010, 0xE5803014, 0xE5804008, 0xE5905004, 0xE2866001, 0xE3150001,
            0x1AFFFFFB, 0xE5875014, 0xE5876018, 0xE12FFF1E, params};
}

}  // namespace flashtest
