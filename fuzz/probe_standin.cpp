// A stand-in probe library whose every result comes from a fuzz input that
// the target hands it first. It exports the names that the product binds,
// checks that every buffer the product passes holds what the call says, and
// stops the run when an entry point that is bound but never called is.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe/jlink_api.h"

// C linkage keeps the names unmangled for lookup by name, and default visibility exports them even
// when the library is built with hidden symbols.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The input is borrowed, not copied: the feeder's buffer must stay alive until the last call into
// the library.
const uint8_t* g_data = nullptr;
size_t g_size = 0;
size_t g_at = 0;
long g_calls = 0;

bool Fed() { return g_at < g_size; }
// Past the end this gives 0 and the position stays put, so callers that want another default must
// ask Fed first.
uint8_t Next() { return Fed() ? g_data[g_at++] : 0; }
uint32_t Next32()
{
    // The first byte is the lowest: 78 56 34 12 gives 0x12345678. Bytes missing at the end count
    // as zero.
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(Next()) << (8 * i);
    return value;
}

// A result: once the input is used up, `usual`; otherwise mostly `usual`
// too, then the failure, then any 32-bit value.
int Result(int usual, int failure)
{
    ++g_calls;
    if (!Fed()) return usual;
    const uint8_t pick = Next();
    // Of the 256 picks, 192 give the usual result, 48 the failure and 16 any value: F0 05 00 00 00
    // returns 5.
    if (pick < 0xC0) return usual;
    if (pick < 0xF0) return failure;
    return static_cast<int>(Next32());
}

void Fill(void* destination, uint32_t count)
{
    auto* bytes = static_cast<uint8_t*>(destination);
    // The input may run out midway, and the index then takes over: with AA BB left and a count of
    // 4, the buffer gets AA BB 02 03.
    for (uint32_t i = 0; i < count; ++i) bytes[i] = Fed() ? Next() : static_cast<uint8_t>(i);
}

void Touch(const void* source, uint32_t count)
{
    uint8_t sink = 0;
    for (uint32_t i = 0; i < count; ++i) sink ^= static_cast<const uint8_t*>(source)[i];
    // The empty asm statement takes the sum as an input, so the compiler cannot drop the loop and
    // with it the reads that a sanitizer checks.
    asm volatile("" : : "r"(sink));
}
}  // namespace

// Must run before each input's first library call; it rewinds the position and the call count,
// which would otherwise carry over from the previous input.
STANDIN_EXPORT void KorvoFuzzProbeFeed(const uint8_t* data, size_t size)
{
    g_data = data;
    g_size = size;
    g_at = 0;
    g_calls = 0;
}

STANDIN_EXPORT long KorvoFuzzProbeCalls() { return g_calls; }

STANDIN_EXPORT int JLINKARM_EMU_GetList(int, JlinkEmuEntry* list, int capacity)
{
    ++g_calls;
    uint32_t count = 1;
    if (Fed()) {
        const uint8_t pick = Next();
        // Most picks list 0 to 15 probes, so 0x25 gives 5; the top sixteen give any count,
        // negative ones included.
        count = pick < 0xF0 ? pick % 16 : Next32();
    }
    // Entries are written only within the caller's capacity, and none for a negative count.
    const int written = static_cast<int>(count) < 0 ? 0 : static_cast<int>(count) < capacity ? static_cast<int>(count) : capacity;
    for (int i = 0; i < written; ++i) {
        Fill(&list[i], sizeof(JlinkEmuEntry));
    }
    // The count is returned as drawn, not as written, so the caller must limit it before walking
    // its table.
    return static_cast<int>(count);
}

STANDIN_EXPORT int JLINKARM_EMU_SelectByUSBSN(uint32_t) { return Result(0, -1); }
STANDIN_EXPORT void JLINKARM_SetSpeed(uint32_t) { ++g_calls; }
STANDIN_EXPORT int JLINKARM_Open(void) { return Result(0, -1); }
STANDIN_EXPORT int JLINKARM_TIF_Select(int) { return Result(0, -1); }
STANDIN_EXPORT void JLINKARM_Halt(void) { ++g_calls; }
// The cast keeps the low byte only, so a drawn 0x100 reads as not halted.
STANDIN_EXPORT uint8_t JLINKARM_IsHalted(void) { return static_cast<uint8_t>(Result(1, 0)); }

STANDIN_EXPORT int JLINKARM_GetDeviceFamily(void)
{
    static const int kFamilies[] = {3, 7, 9, 14, 15};
    ++g_calls;
    if (!Fed()) return 3;
    const uint8_t pick = Next();
    // Picks below 250 choose evenly from the table (7 gives index 2, family 9); the last six give
    // any number.
    return pick < 250 ? kFamilies[pick % 5] : static_cast<int>(Next32());
}

STANDIN_EXPORT int JLINKARM_ReadMem(uint32_t, uint32_t count, void* destination)
{
    // The result is drawn before the data, so the order of these two steps fixes how an input is
    // read.
    const int result = Result(0, -1);
    // Also on failure: a library may write its whole count, so the room must be there.
    Fill(destination, count);
    return result;
}

STANDIN_EXPORT int JLINKARM_WriteMem(uint32_t, uint32_t count, const void* source)
{
    // The source is read in full before the result is drawn, so a short buffer shows up even when
    // the write is to fail.
    Touch(source, count);
    return Result(static_cast<int>(count), -1);
}

STANDIN_EXPORT void JLINKARM_WriteReg(int, uint32_t) { ++g_calls; }
STANDIN_EXPORT int JLINKARM_CP15_IsPresent(void) { return Result(1, 0); }

STANDIN_EXPORT int JLINKARM_CP15_ReadEx(uint8_t, uint8_t, uint8_t, uint8_t, uint32_t* value)
{
    const int result = Result(0, -1);
    *value = Next32();
    // The value is stored whatever the result, and is 0 once the input is used up.
    return result;
}

STANDIN_EXPORT int JLINKARM_CP15_WriteEx(uint8_t, uint8_t, uint8_t, uint8_t, uint32_t) { return Result(0, -1); }
STANDIN_EXPORT void JLINKARM_Go(void) { ++g_calls; }
STANDIN_EXPORT void JLINKARM_ClrBP(unsigned) { ++g_calls; }
STANDIN_EXPORT void JLINKARM_SetBP(unsigned, uint32_t) { ++g_calls; }
// Here 1 is the usual result and 0 the failure, unlike the calls that use 0 and -1.
STANDIN_EXPORT int JLINKARM_SetBPEx(uint32_t, uint32_t) { return Result(1, 0); }
STANDIN_EXPORT int JLINKARM_ClrBPEx(int) { return Result(0, -1); }
STANDIN_EXPORT void JLINKARM_Close(void) { ++g_calls; }

// The name is used twice: pasted into the function's name and quoted into the message. Parameters
// can be left out because the body reads none and never returns.
#define STANDIN_UNCALLED(name)                                                      \
    STANDIN_EXPORT void JLINKARM_##name(void)                                       \
    {                                                                               \
        std::fprintf(stderr, "finding: JLINKARM_" #name " is bound, never to be called, and was\n"); \
        std::abort();                                                               \
    }
// An entry point that the product starts to call needs a real definition above and must leave this
// list, since both would define the same name.
STANDIN_UNCALLED(Reset)
STANDIN_UNCALLED(ResetPullsRESET)
STANDIN_UNCALLED(SetResetDelay)
STANDIN_UNCALLED(GetSpeed)
STANDIN_UNCALLED(GetId)
STANDIN_UNCALLED(SelectDeviceFamily)
STANDIN_UNCALLED(ExecCommand)
STANDIN_UNCALLED(ReadMemU8)
STANDIN_UNCALLED(ReadMemU16)
STANDIN_UNCALLED(ReadMemU32)
STANDIN_UNCALLED(WriteU8)
STANDIN_UNCALLED(WriteU16)
STANDIN_UNCALLED(WriteU32)
STANDIN_UNCALLED(ReadReg)
STANDIN_UNCALLED(WaitDCCRead)
STANDIN_UNCALLED(ReadDCC)
STANDIN_UNCALLED(ReadDCCFast)
STANDIN_UNCALLED(WriteDCC)
STANDIN_UNCALLED(WriteDCCFast)
STANDIN_UNCALLED(CP15_ReadReg)
STANDIN_UNCALLED(CP15_WriteReg)
