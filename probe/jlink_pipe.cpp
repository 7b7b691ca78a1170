#include "probe/jlink_pipe.h"

#include <chrono>
#include <new>

#include "automation/errors.h"
#include "base/pause.h"
#include "automation/settings.h"
#include "base/trace.h"

uint32_t g_jlinkCount = 0;
uint32_t g_jlinkSerial[kMaxListedProbes] = {};
int32_t g_jlinkIndex = 0;
int32_t g_coreFamily = 0;
uint8_t g_archId = 0;

namespace {

const char kLibraryName[] = "JLinkARM.dll";

// Chip-ID registers, then reset-controller and watchdog registers by
// architecture identifier. Identifier 0 has no Cortex-M registers.
const uint32_t TargetRegTable[25] = {
    0xFFFFF240, 0xFFFFEE40,                                                  // ARM chip ID
    0x400E0640, 0x400E0740, 0x400E0940,                                      // Cortex-M chip ID
    0,          0x400E1200, 0x400E1400, 0x400E1400, 0x400E1A00, 0x400E1800, 0x400E1800,  // Cortex-M RSTC_CR
    0,          0x400E1254, 0x400E1454, 0x400E1454, 0x400E1A54, 0x400E1854, 0x400E1854,  // Cortex-M WDT_MR
    0xFFFFFD00, 0xFFFFFE00, 0xFFFFFD00,                                      // ARM RSTC_CR
    0xFFFFFD44, 0xFFFFFE44, 0xFFFFFD44,                                      // ARM WDT_MR
};
constexpr int kArmChipIdFirst = 0;
constexpr int kCortexChipIdFirst = 2;
constexpr int kCortexResetFirst = 5;
constexpr int kCortexWatchdogFirst = 12;
constexpr int kArmResetFirst = 19;
constexpr int kArmWatchdogFirst = 22;
// Identifiers with ARM reset and watchdog registers.
constexpr uint8_t kArmRegisterIds = 3;

constexpr uint32_t kResetCorePeripherals = 0xA5000005;
constexpr uint32_t kWatchdogDisable = 0x00008000;
constexpr uint32_t kMpuControl = 0xE000ED94;
constexpr uint32_t kPmcMainOscillator = 0xFFFFFC20;
constexpr uint32_t kPmcMainClockFrequency = 0xFFFFFC24;
constexpr uint32_t kPmcMasterClock = 0xFFFFFC30;
constexpr uint32_t kPmcStatus = 0xFFFFFC68;
constexpr uint32_t kMainReady = 1u << 16;
constexpr uint32_t kOscillatorStable = 1u << 0;
constexpr uint32_t kMasterClockReady = 1u << 3;
constexpr int kMainReadyRereads = 50;

constexpr uint32_t kSpeedStart = 5;
constexpr uint32_t kSpeedFixed = 3000;
constexpr uint32_t kSpeedAuto = 0;
constexpr uint32_t kSpeedAdaptive = 0xFFFF;

constexpr int kRegArmCpsr = 8;
constexpr int kRegArmPc = 9;
constexpr int kRegArmSvcLr = 27;
constexpr int kRegCortexSp = 13;
constexpr int kRegCortexLr = 14;
constexpr int kRegCortexPc = 15;
constexpr uint32_t kSupervisorNoInterrupts = 0xD3;
// CP15 control register: MMU, D-cache, S, I-cache and V bits cleared.
constexpr uint32_t kCp15ControlKeep = 0xFFFFCEFA;

constexpr uint32_t kCortexStack = 0x20000400;
constexpr uint32_t kCortexStackId6 = 0x20400400;
constexpr uint32_t kCortexReturnBreak = 1;
constexpr uint32_t kCortexBreakMode = 0xFFFFFFF2;

uint32_t g_runMillisecondsMax = kRunMillisecondsMax;

using Clock = std::chrono::steady_clock;

bool Elapsed(Clock::time_point start, uint32_t milliseconds)
{
    return Clock::now() - start >= std::chrono::milliseconds(milliseconds);
}

bool IsArmFamily(int32_t family)
{
    return family == kFamilyArm7 || family == kFamilyArm9 || family == kFamilyCortexA5;
}

}  // namespace

#ifndef _WIN32
ScopedRunMillisecondsMax::ScopedRunMillisecondsMax(uint32_t milliseconds)
    : ScopedOverride(g_runMillisecondsMax, milliseconds)
{
}
#endif

uint32_t RunPollLimit(int32_t timeoutSetting)
{
    return static_cast<uint32_t>(timeoutSetting) * kRunPollsPerUnit + kRunPollsBase;
}

uint8_t ClassifyChipId(uint32_t value)
{
    switch (value & 0x0FF00000u) {
    case 0x08000000: case 0x08100000:
        return 1;
    case 0x03C00000:
        return 5;
    case 0x09300000: case 0x09400000: case 0x09500000:
        return 2;
    case 0x08800000: case 0x08900000: case 0x08A00000:
    case 0x09800000: case 0x09900000: case 0x09A00000:
        return 3;
    case 0x01000000: case 0x01100000: case 0x01200000: case 0x01300000:
        return 6;
    case 0x08400000: case 0x08500000: case 0x08600000:
        return 4;
    default:
        break;
    }
    switch (value & 0xFFFFFFE0u) {
    case 0x819A05A0: case 0x819A07A0: case 0x8A5C07C0:
        return 1;
    case 0x019607A0:
        return 2;
    default:
        break;
    }
    return (value & 0x0FF00000u) == 0x07300000u ? 3 : 0;
}

CJlinkPipe::CJlinkPipe() : CPipe(kPipeProbe) {}

CJlinkPipe::~CJlinkPipe() = default;

uint16_t CJlinkPipe::Read(uint8_t*, int32_t) { return 0; }
uint16_t CJlinkPipe::Write(const uint8_t*, int32_t) { return 0; }
uint16_t CJlinkPipe::Flush() { return 0; }
uint16_t CJlinkPipe::Spare() { return 0; }

void CJlinkPipe::Unbind()
{
    m_hDll = nullptr;
    m_api = JlinkEntryPoints();
}

uint16_t CJlinkPipe::BindLibrary()
{
    ProbeLibrary library = LoadProbeLibrary(kLibraryName);
    if (library == nullptr) {
        Unbind();
        return kStatusNotOpen;
    }
    JlinkEntryPoints api;
    const char* missing = nullptr;
#define KORVO_JLINK_RESOLVE(name, type) \
    api.name = reinterpret_cast<type>(ResolveProbeEntry(library, "JLINKARM_" #name));
#define KORVO_JLINK_REQUIRE(name, type) \
    KORVO_JLINK_RESOLVE(name, type)     \
    if (api.name == nullptr && missing == nullptr) missing = "JLINKARM_" #name;
    KORVO_JLINK_CALLED(KORVO_JLINK_REQUIRE)
    KORVO_JLINK_UNCALLED(KORVO_JLINK_RESOLVE)
#undef KORVO_JLINK_REQUIRE
#undef KORVO_JLINK_RESOLVE
    if (missing != nullptr) {
        // Not a library we can drive: never call through a null entry.
        char line[96];
        TraceFormatted(line, sizeof line, "JLinkARM.dll lacks %s", missing);
        ReleaseProbeLibrary(library);
        Unbind();
        return kStatusNotOpen;
    }
    m_hDll = library;
    m_api = api;
    return kStatusOk;
}

uint16_t CJlinkPipe::GetEmulatorList()
{
    if (BindLibrary() != 0) {
        g_jlinkCount = 0;
        return kStatusNotOpen;
    }
    JlinkEmuEntry local[kLocalEmuEntries];
    const JlinkEmuEntry* filled = local;
    int capacity = kLocalEmuEntries;
    JlinkEmuEntry* allocated = nullptr;
    int count = m_api.EMU_GetList(kJlinkHostUsb, local, kLocalEmuEntries);
    if (count < 0) count = 0;
    if (count > kLocalEmuEntries) {
        allocated = new (std::nothrow) JlinkEmuEntry[static_cast<size_t>(count)];
        if (allocated == nullptr) {
            g_jlinkCount = 0;
            return kStatusNotOpen;
        }
        capacity = count;
        count = m_api.EMU_GetList(kJlinkHostUsb, allocated, capacity);
        if (count < 0) count = 0;
        filled = allocated;
    }
    // A probe plugged in between the two queries has no entry to read.
    uint32_t found = static_cast<uint32_t>(count < capacity ? count : capacity);
    if (found > static_cast<uint32_t>(kMaxListedProbes)) {
        char line[80];
        TraceFormatted(line, sizeof line, "%u J-Link probes attached, only the first %d are listed", found,
                       kMaxListedProbes);
        found = kMaxListedProbes;
    }
    for (uint32_t i = 0; i < found; ++i) g_jlinkSerial[i] = filled[i].serialNumber;
    g_jlinkCount = found;
    delete[] allocated;
    return kStatusOk;
}

void CJlinkPipe::WriteWord(uint32_t address, uint32_t value)
{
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
    const Clock::time_point start = Clock::now();
    for (uint32_t polls = 0; polls < kWaitPollLimit && !Elapsed(start, kWaitMilliseconds); ++polls) {
        if (m_api.IsHalted() != 0) return true;
    }
    Trace("Core does not halt");
    return false;
}

bool CJlinkPipe::WaitFlag(uint32_t address, uint32_t mask)
{
    const Clock::time_point start = Clock::now();
    for (uint32_t polls = 0; polls < kWaitPollLimit && !Elapsed(start, kWaitMilliseconds); ++polls) {
        if ((ReadWord(address) & mask) != 0) return true;
    }
    return false;
}

uint16_t CJlinkPipe::ConnectTarget()
{
    if (BindLibrary() != 0) return kStatusNotOpen;
    if (g_jlinkIndex < 0 || g_jlinkIndex >= kMaxListedProbes) return kStatusNotOpen;
    m_api.EMU_SelectByUSBSN(g_jlinkSerial[g_jlinkIndex]);
    m_api.SetSpeed(kSpeedStart);
    if (m_api.Open() != 0) return kStatusNotOpen;
    if (g_jlinkInterface == 1) {
        Trace("Try SWD \n\r");
        if (m_api.TIF_Select(kJlinkInterfaceSwd) != 0) {
            Trace("SWD is not supported by connected emulator.\n");
            return kStatusNotOpen;
        }
        Trace("SWD interface selected. \n ");
    }
    m_api.Halt();
    if (!WaitHalted()) return kStatusNotOpen;

    g_coreFamily = m_api.GetDeviceFamily();
    uint16_t status = kStatusOk;
    switch (g_coreFamily) {
    case kFamilyCortexM3:
        Trace("CORE JLINKARM_DEV_FAMILY_CM3");
        status = PrepareCortexM();
        break;
    case kFamilyCortexM4:
        Trace("CORE JLINKARM_DEV_FAMILY_CM4");
        status = PrepareCortexM();
        break;
    case kFamilyArm7:
        Trace("CORE JLINKARM_DEV_FAMILY_ARM7");
        status = PrepareArm();
        break;
    case kFamilyArm9:
        Trace("CORE JLINKARM_DEV_FAMILY_ARM9");
        status = PrepareArm();
        break;
    case kFamilyCortexA5:
        Trace("CORE JLINKARM_DEV_FAMILY_CORTEX_A5");
        status = PrepareArm();
        break;
    default:
        Trace("Core not suppout");
        break;
    }
    if (status != 0) return status;
    SetFinalSpeed();
    return kStatusOk;
}

uint16_t CJlinkPipe::PrepareCortexM()
{
    g_archId = 0;
    for (int i = 0; i < 3 && g_archId == 0; ++i) g_archId = ClassifyChipId(ReadWord(TargetRegTable[kCortexChipIdFirst + i]));
    if (g_archId != 2) {
        const uint32_t reset = TargetRegTable[kCortexResetFirst + g_archId];
        char line[64];
        TraceFormatted(line, sizeof line, "RSTC_RESET_CORE_PERI %x ", reset);
        WriteWord(reset, kResetCorePeripherals);
        Pause(10);
        WriteWord(kMpuControl, 0);
    }
    WriteWord(TargetRegTable[kCortexWatchdogFirst + g_archId], kWatchdogDisable);
    m_api.Halt();
    return WaitHalted() ? kStatusOk : kStatusNotOpen;
}

uint16_t CJlinkPipe::PrepareArm()
{
    m_api.WriteReg(kRegArmCpsr, kSupervisorNoInterrupts);
    if (g_coreFamily == kFamilyArm9 || g_coreFamily == kFamilyCortexA5) {
        if (m_api.CP15_IsPresent() == 0) throw CERRORTarget();
        uint32_t control = 0;
        m_api.CP15_ReadEx(1, 0, 0, 0, &control);
        m_api.CP15_WriteEx(1, 0, 0, 0, control & kCp15ControlKeep);
    }
    for (int i = 0; i < 2; ++i) {
        const uint32_t address = TargetRegTable[kArmChipIdFirst + i];
        const uint32_t word = ReadWord(address);
        if (word == 0) continue;
        g_archId = ClassifyChipId(word);
        char line[80];
        TraceFormatted(line, sizeof line, "CHIPID 0x%x = 0x%x, ID %d\n\r", address, word, g_archId);
    }
    // Chips of identifiers 3 to 6 have no ARM reset or watchdog register
    // that we know: nothing is written for them.
    const bool registersKnown = g_archId < kArmRegisterIds;
    Trace("Disable Watchdog");
    if (registersKnown) WriteWord(TargetRegTable[kArmWatchdogFirst + g_archId], kWatchdogDisable);
    if (g_archId != 3 && g_coreFamily != kFamilyCortexA5) {
        Trace("Send PROCNRST command");
        if (g_coreFamily == kFamilyArm9) {
            Trace(" JLINKARM_SetSpeed JLINKARM_SPEED_ADAPTIVE ");
            m_api.SetSpeed(kSpeedAdaptive);
        }
        if (registersKnown) WriteWord(TargetRegTable[kArmResetFirst + g_archId], kResetCorePeripherals);
        Pause(10);
        m_api.Halt();
        if (!WaitHalted()) return kStatusNotOpen;
        Trace("Disable Watchdog");
        if (registersKnown) WriteWord(TargetRegTable[kArmWatchdogFirst + g_archId], kWatchdogDisable);

        Trace("Switch MCK to slow clock");
        WriteWord(kPmcMasterClock, 0);
        Trace("Force put in bypass");
        WriteWord(kPmcMainOscillator, 2);
        Trace("Wait for MAINRDY flag in PMC_MCFR");
        bool ready = (ReadWord(kPmcMainClockFrequency) & kMainReady) != 0;
        for (int reread = 1; !ready && reread <= kMainReadyRereads; ++reread) {
            const bool seen = (ReadWord(kPmcMainClockFrequency) & kMainReady) != 0;
            // The last of the rereads is taken but does not count.
            if (seen && reread == kMainReadyRereads) break;
            ready = seen;
        }
        if (!ready) {
            WriteWord(kPmcMainOscillator, 0xFF01);
            Trace("Wait Main OSC is ready");
            if (!WaitFlag(kPmcStatus, kOscillatorStable)) {
                Trace("Main OSC does not start");
                return kStatusNotOpen;
            }
        }
        WriteWord(kPmcMasterClock, 1);
        Trace("Wait Master Clock is ready");
        if (!WaitFlag(kPmcStatus, kMasterClockReady)) {
            Trace("Master Clock is not ready");
            return kStatusNotOpen;
        }
    }
    Trace(" Let's target boot!! ");
    Pause(10);
    return kStatusOk;
}

void CJlinkPipe::SetFinalSpeed()
{
    if (g_archId == 6) {
        Trace(" JLINKARM_SetSpeed JLINKARM_SPEED_AUTO ");
        m_api.SetSpeed(kSpeedAuto);
    } else if (g_coreFamily == kFamilyCortexM3 || g_coreFamily == kFamilyArm7 || g_coreFamily == kFamilyCortexM4 ||
               g_coreFamily == kFamilyCortexA5) {
        Trace(" JLINKARM_SetSpeed(3000)! ");
        m_api.SetSpeed(kSpeedFixed);
    } else {
        Trace(" JLINKARM_SetSpeed JLINKARM_SPEED_ADAPTIVE ");
        m_api.SetSpeed(kSpeedAdaptive);
    }
}

uint16_t CJlinkPipe::Disconnect()
{
    if (!IsBound()) return kStatusOk;
    m_api.Halt();
    // The connection is given up whether or not the core halts.
    WaitHalted();
    m_api.Close();
    ReleaseProbeLibrary(m_hDll);
    Unbind();
    return kStatusOk;
}

uint16_t CJlinkPipe::WriteMemory(uint32_t address, uint32_t count, const void* source)
{
    if (!IsBound()) return kStatusNotOpen;
    m_api.WriteMem(address, count, source);
    return kStatusOk;
}

uint16_t CJlinkPipe::ReadMemory(uint32_t address, uint32_t count, void* destination)
{
    if (!IsBound()) return kStatusNotOpen;
    return m_api.ReadMem(address, count, destination) == 0 ? kStatusOk : kStatusNotOpen;
}

bool CJlinkPipe::WaitRunEnd()
{
    if (m_api.IsHalted() != 0) return true;
    const uint32_t limit = RunPollLimit(g_jlinkTimeout);
    const Clock::time_point start = Clock::now();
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
    if (!WaitHalted()) return kStatusNotOpen;
    if (!IsArmFamily(g_coreFamily)) {
        m_api.WriteReg(kRegCortexSp, g_archId == 6 ? kCortexStackId6 : kCortexStack);
        m_api.WriteReg(kRegCortexLr, 1);
        const uint32_t entry = ReadWord(address + 4);
        m_api.WriteReg(kRegCortexPc, entry & ~1u);
        const int breakpoint = m_api.SetBPEx(kCortexReturnBreak, kCortexBreakMode);
        m_api.Go();
        const bool returned = WaitRunEnd();
        m_api.ClrBPEx(breakpoint);
        if (!returned) {
            Trace("TIMEOUTMAX");
            return kStatusRunTimeout;
        }
        return kStatusOk;
    }
    m_api.ClrBP(0);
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
