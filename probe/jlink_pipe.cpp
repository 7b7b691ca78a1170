// The probe pipe itself, and what a connected pipe does: memory access,
// the memory words and the halt wait, and running code. Calls down to the
// chip table only; connecting (jlink_connect.cpp) builds on this file.
#include "probe/jlink_pipe.h"

#include "automation/errors.h"
#include "automation/settings.h"
#include "base/trace.h"
#include "probe/poll_clock.h"

// RunAt reads both: the family picks the launch sequence, and the arch id picks the row whose
// stack pointer a Cortex-M run starts with. The initial 0 is not an ARM family.
int32_t g_coreFamily = 0;
uint8_t g_archId = 0;

namespace {

constexpr int kRegArmPc = 9;
constexpr int kRegArmSvcLr = 27;
constexpr int kRegCortexSp = 13;
constexpr int kRegCortexLr = 14;
constexpr int kRegCortexPc = 15;

constexpr uint32_t kCortexReturnBreak = 1;
constexpr uint32_t kCortexBreakMode = 0xFFFFFFF2;

uint32_t g_runMillisecondsMax = kRunMillisecondsMax;

bool IsArmFamily(int32_t family) { return family == kFamilyArm7 || family == kFamilyArm9 || family == kFamilyCortexA5; }

}  // namespace

#ifndef _WIN32
ScopedRunMillisecondsMax::ScopedRunMillisecondsMax(uint32_t milliseconds)
    : ScopedOverride(g_runMillisecondsMax, milliseconds)
{
}
#endif

uint32_t RunPollLimit(int32_t timeoutSetting)
{
    // The cast makes the sum wrap instead of overflowing: 10 gives 14472, -1 gives 8972, and -19
    // gives 4294967268, where the real-time bound is what ends the wait.
    return static_cast<uint32_t>(timeoutSetting) * kRunPollsPerUnit + kRunPollsBase;
}

CJlinkPipe::CJlinkPipe() : CPipe(kPipeProbe) {}

CJlinkPipe::~CJlinkPipe() = default;

uint16_t CJlinkPipe::Read(uint8_t*, int32_t) { return 0; }
uint16_t CJlinkPipe::Write(const uint8_t*, int32_t) { return 0; }
uint16_t CJlinkPipe::Flush() { return 0; }
uint16_t CJlinkPipe::Spare() { return 0; }

uint16_t CJlinkPipe::WriteMemory(uint32_t address, uint32_t count, const void* source)
{
    if (!IsBound()) return kStatusNotOpen;
    // The library gives the bytes written, or a negative value when it wrote
    // nothing it could vouch for.
    return m_api.WriteMem(address, count, source) < 0 ? kStatusNotOpen : kStatusOk;
}

uint16_t CJlinkPipe::ReadMemory(uint32_t address, uint32_t count, void* destination)
{
    if (!IsBound()) return kStatusNotOpen;
    // Here only 0 means success, unlike WriteMem, where any non-negative result does.
    return m_api.ReadMem(address, count, destination) == 0 ? kStatusOk : kStatusNotOpen;
}

// Neither word helper checks the binding, so callers must have a bound pipe. The write's result is
// dropped.
void CJlinkPipe::WriteWord(uint32_t address, uint32_t value)
{
    // Split by shifts, so the target gets little-endian bytes whatever the host's order:
    // 0x12345678 goes out as 78 56 34 12.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    m_api.WriteMem(address, 4, bytes);
}

uint32_t CJlinkPipe::ReadWord(uint32_t address)
{
    // A failed read leaves 0, which classifies as no known chip.
    uint8_t bytes[4] = {0, 0, 0, 0};
    m_api.ReadMem(address, 4, bytes);
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool CJlinkPipe::WaitHalted()
{
    const PollClock::time_point start = PollClock::now();
    for (uint32_t polls = 0; polls < kWaitPollLimit && !Elapsed(start, kWaitMilliseconds); ++polls) {
        if (m_api.IsHalted() != 0) return true;
    }
    Trace("Core does not halt");
    return false;
}

bool CJlinkPipe::WaitRunEnd()
{
    // Polled before the limit is looked at, so a run that has already ended succeeds under any
    // setting. With limit 9472 this poll and 9471 in the loop make 9472.
    if (m_api.IsHalted() != 0) return true;
    const uint32_t limit = RunPollLimit(g_jlinkTimeout);
    const PollClock::time_point start = PollClock::now();
    for (uint32_t counter = 0;;) {
        ++counter;
        if (counter >= limit) return false;
        if (m_api.IsHalted() != 0) return true;
        if (Elapsed(start, g_runMillisecondsMax)) return false;
    }
}

uint16_t CJlinkPipe::RunAt(uint32_t address)
{
    if (!IsBound()) return kStatusNotOpen;
    m_api.Halt();
    // The registers are written only once the core is known to have halted.
    if (!WaitHalted()) return kStatusNotOpen;
    // Outside the ARM families `address` is a vector table, whose second word is the entry point.
    // For the ARM ones it is the first instruction itself.
    if (!IsArmFamily(g_coreFamily)) {
        m_api.WriteReg(kRegCortexSp, ChipOf(g_archId).rules.cortexRunStack);
        // The code returns to this address, where the breakpoint below waits; bit 0 keeps the core
        // in Thumb state.
        m_api.WriteReg(kRegCortexLr, 1);
        const uint32_t entry = ReadWord(address + 4);
        // Bit 0 of a vector marks Thumb and is no part of the address: 0x20000101 starts at
        // 0x20000100.
        m_api.WriteReg(kRegCortexPc, entry & ~1u);
        const int breakpoint = m_api.SetBPEx(kCortexReturnBreak, kCortexBreakMode);
        m_api.Go();
        const bool returned = WaitRunEnd();
        // Cleared before the result is looked at, so that a timed-out run leaves no breakpoint
        // either.
        m_api.ClrBPEx(breakpoint);
        if (!returned) {
            Trace("TIMEOUTMAX");
            return kStatusRunTimeout;
        }
        return kStatusOk;
    }
    // This branch leaves its breakpoint set after a run, so the next run clears it before setting
    // it again.
    m_api.ClrBP(0);
    // Returning to 0 runs into the breakpoint set at 0 below, which is how the end of the run
    // shows as a halt.
    m_api.WriteReg(kRegArmSvcLr, 0);
    m_api.WriteReg(kRegArmPc, address);
    m_api.SetBP(0, 0);
    m_api.Go();
    if (!WaitRunEnd()) {
        Trace("JLINKARM_Go_TIMEOUTMAX");
        return kStatusRunTimeout;
    }
    return kStatusOk;
}

void CJlinkPipe::SetSpeed(uint32_t speed)
{
    if (!IsBound()) return;
    m_api.SetSpeed(speed);
    char line[32];
    TraceFormatted(line, sizeof line, "SetSpeed %d ", static_cast<int>(speed));
}
