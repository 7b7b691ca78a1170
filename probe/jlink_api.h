/*
 * Declares the call signatures of the probe library and a table that holds one pointer per entry
 * point. Two X-macro lists pair each name with its signature, one for the functions the system
 * calls and one for those it merely binds. JlinkEntryPoints expands both lists into its fields, so
 * a new entry point needs a list row and, where no signature fits, a new typedef. Calls go through
 * the fields of the table, which are null until they are bound.
 */
#pragma once
#include <cstdint>

// What the system calls in the probe library: plain C functions with the C
// calling convention and undecorated names, resolved at run time.
#if defined(_WIN32)
#define JLINK_CALL __cdecl
#else
#define JLINK_CALL
#endif

// One entry of the emulator list; only the serial number is used.
struct JlinkEmuEntry {
    uint32_t serialNumber;
    // Pads the entry to the library's stride, 4 + 260 = 264 bytes. With a shorter entry the second
    // record would not start at list[1], and a full list would be written past the end of the
    // array.
    uint8_t rest[260];
};
static_assert(sizeof(JlinkEmuEntry) == 264, "the library writes 264 bytes per probe");

constexpr int kJlinkHostUsb = 1;
constexpr int kJlinkInterfaceSwd = 1;

extern "C" {
typedef int(JLINK_CALL* JlinkEmuGetListFn)(int hostInterfaces, JlinkEmuEntry* list, int capacity);
typedef int(JLINK_CALL* JlinkEmuSelectByUsbSnFn)(uint32_t serialNumber);
// 0 and 0xFFFF are not rates but select automatic and adaptive speed; other values are in
// kilohertz.
typedef void(JLINK_CALL* JlinkSetSpeedFn)(uint32_t speed);
// ConnectTarget takes a nonzero result as failure, for this call and for TIF_Select.
typedef int(JLINK_CALL* JlinkOpenFn)(void);
typedef int(JLINK_CALL* JlinkTifSelectFn)(int interfaceId);
typedef void(JLINK_CALL* JlinkHaltFn)(void);
typedef uint8_t(JLINK_CALL* JlinkIsHaltedFn)(void);
typedef int(JLINK_CALL* JlinkGetDeviceFamilyFn)(void);
typedef int(JLINK_CALL* JlinkReadMemFn)(uint32_t address, uint32_t count, void* destination);
typedef int(JLINK_CALL* JlinkWriteMemFn)(uint32_t address, uint32_t count, const void* source);
// Gives no result, so a caller cannot tell from the call whether the write took effect.
typedef void(JLINK_CALL* JlinkWriteRegFn)(int index, uint32_t value);
typedef int(JLINK_CALL* JlinkCp15IsPresentFn)(void);
// The order is CRn, CRm, op1, op2, unlike the MRC instruction, which puts op1 first. The
// register's content comes back through `value`, not as the result.
typedef int(JLINK_CALL* JlinkCp15ReadExFn)(uint8_t crn, uint8_t crm, uint8_t op1, uint8_t op2, uint32_t* value);
typedef int(JLINK_CALL* JlinkCp15WriteExFn)(uint8_t crn, uint8_t crm, uint8_t op1, uint8_t op2, uint32_t value);
typedef void(JLINK_CALL* JlinkGoFn)(void);
typedef void(JLINK_CALL* JlinkClrBpFn)(unsigned index);
typedef void(JLINK_CALL* JlinkSetBpFn)(unsigned index, uint32_t address);
typedef int(JLINK_CALL* JlinkSetBpExFn)(uint32_t address, uint32_t mode);
typedef int(JLINK_CALL* JlinkClrBpExFn)(int handle);
typedef void(JLINK_CALL* JlinkCloseFn)(void);
// Resolved with the rest but never called.
typedef void(JLINK_CALL* JlinkUnusedFn)(void);
}

// Entry points the system calls: binding fails when one is missing.
#define KORVO_JLINK_CALLED(X)                     \
    X(EMU_GetList, JlinkEmuGetListFn)             \
    X(EMU_SelectByUSBSN, JlinkEmuSelectByUsbSnFn) \
    X(SetSpeed, JlinkSetSpeedFn)                  \
    X(Open, JlinkOpenFn)                          \
    X(TIF_Select, JlinkTifSelectFn)               \
    X(Halt, JlinkHaltFn)                          \
    X(IsHalted, JlinkIsHaltedFn)                  \
    X(GetDeviceFamily, JlinkGetDeviceFamilyFn)    \
    X(ReadMem, JlinkReadMemFn)                    \
    X(WriteMem, JlinkWriteMemFn)                  \
    X(WriteReg, JlinkWriteRegFn)                  \
    X(CP15_IsPresent, JlinkCp15IsPresentFn)       \
    X(CP15_ReadEx, JlinkCp15ReadExFn)             \
    X(CP15_WriteEx, JlinkCp15WriteExFn)           \
    X(Go, JlinkGoFn)                              \
    X(ClrBP, JlinkClrBpFn)                        \
    X(SetBP, JlinkSetBpFn)                        \
    X(SetBPEx, JlinkSetBpExFn)                    \
    X(ClrBPEx, JlinkClrBpExFn)                    \
    X(Close, JlinkCloseFn)

// Entry points bound but never called: a missing one is tolerated.
#define KORVO_JLINK_UNCALLED(X)          \
    X(Reset, JlinkUnusedFn)              \
    X(ResetPullsRESET, JlinkUnusedFn)    \
    X(SetResetDelay, JlinkUnusedFn)      \
    X(GetSpeed, JlinkUnusedFn)           \
    X(GetId, JlinkUnusedFn)              \
    X(SelectDeviceFamily, JlinkUnusedFn) \
    X(ExecCommand, JlinkUnusedFn)        \
    X(ReadMemU8, JlinkUnusedFn)          \
    X(ReadMemU16, JlinkUnusedFn)         \
    X(ReadMemU32, JlinkUnusedFn)         \
    X(WriteU8, JlinkUnusedFn)            \
    X(WriteU16, JlinkUnusedFn)           \
    X(WriteU32, JlinkUnusedFn)           \
    X(ReadReg, JlinkUnusedFn)            \
    X(WaitDCCRead, JlinkUnusedFn)        \
    X(ReadDCC, JlinkUnusedFn)            \
    X(ReadDCCFast, JlinkUnusedFn)        \
    X(WriteDCC, JlinkUnusedFn)           \
    X(WriteDCCFast, JlinkUnusedFn)       \
    X(CP15_ReadReg, JlinkUnusedFn)       \
    X(CP15_WriteReg, JlinkUnusedFn)

// The entry-point table: one pointer per name, JLINKARM_ prefix dropped.
struct JlinkEntryPoints {
// A list row becomes one field: X(Open, JlinkOpenFn) expands to a JlinkOpenFn member named Open.
// The null start value marks an entry point that was not resolved.
#define KORVO_JLINK_FIELD(name, type) type name = nullptr;
    KORVO_JLINK_CALLED(KORVO_JLINK_FIELD)
    KORVO_JLINK_UNCALLED(KORVO_JLINK_FIELD)
#undef KORVO_JLINK_FIELD
};
