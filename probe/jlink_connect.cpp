// Connecting a probe pipe: selecting the probe, identifying core and chip,
// and preparing the target (reset, watchdog, clock, speed); disconnecting.
#include "automation/errors.h"
#include "automation/settings.h"
#include "base/pause.h"
#include "base/trace.h"
#include "probe/jlink_pipe.h"
#include "probe/poll_clock.h"

int32_t g_jlinkIndex = 0;
int32_t g_coreFamily = 0;
uint8_t g_archId = 0;

namespace {

// Chip-ID registers, then reset-controller and watchdog registers by
// architecture identifier. Identifier 0 has no Cortex-M registers.
const uint32_t TargetRegTable[25] = {
    0xFFFFF240, 0xFFFFEE40,                                                              // ARM chip ID
    0x400E0640, 0x400E0740, 0x400E0940,                                                  // Cortex-M chip ID
    0,          0x400E1200, 0x400E1400, 0x400E1400, 0x400E1A00, 0x400E1800, 0x400E1800,  // Cortex-M RSTC_CR
    0,          0x400E1254, 0x400E1454, 0x400E1454, 0x400E1A54, 0x400E1854, 0x400E1854,  // Cortex-M WDT_MR
    0xFFFFFD00, 0xFFFFFE00, 0xFFFFFD00,                                                  // ARM RSTC_CR
    0xFFFFFD44, 0xFFFFFE44, 0xFFFFFD44,                                                  // ARM WDT_MR
};
constexpr int kArmChipIdFirst = 0;
constexpr int kArmChipIds = 2;
constexpr int kCortexChipIdFirst = 2;
constexpr int kCortexChipIds = 3;
constexpr int kCortexResetFirst = 5;
constexpr int kCortexWatchdogFirst = 12;
constexpr int kArmResetFirst = 19;
constexpr int kArmWatchdogFirst = 22;

constexpr uint32_t kCortexStack = 0x20000400;
// Chips whose SRAM starts at 0x20400000.
constexpr uint32_t kCortexStackHigh = 0x20400400;

// What each architecture identifier selects, beside its rows of
// TargetRegTable. Only identifiers below 3 have ARM rows.
constexpr ChipRules kChipRules[kChipIdentifiers] = {
    // Cortex-M reset, ARM registers, ARM reset and clock, automatic speed, Cortex-M run stack
    {true, true, true, false, kCortexStack},      // 0: kChipUnknown
    {true, true, true, false, kCortexStack},      // 1
    {false, true, true, false, kCortexStack},     // 2: kChipNoCortexReset
    {true, false, false, false, kCortexStack},    // 3: kChipNoArmReset
    {true, false, true, false, kCortexStack},     // 4
    {true, false, true, false, kCortexStack},     // 5
    {true, false, true, true, kCortexStackHigh},  // 6: kChipAutomaticSpeed
};
static_assert(!kChipRules[kChipNoCortexReset].cortexReset, "identifier 2 is connected without a Cortex-M reset");
static_assert(!kChipRules[kChipNoArmReset].armResetAndClock, "identifier 3 has no ARM reset or clock set-up");
static_assert(kChipRules[kChipAutomaticSpeed].automaticSpeed, "identifier 6 ends at the automatic speed");
// An identifier beyond the table: no ARM row to write through.
constexpr ChipRules kOutsideTheTable = {true, false, true, false, kCortexStack};

constexpr uint32_t kResetCorePeripherals = 0xA5000005;
constexpr uint32_t kWatchdogDisable = 0x00008000;
constexpr uint32_t kMpuControl = 0xE000ED94;

// Power-management controller of the ARM chips.
constexpr uint32_t kPmcMainOscillator = 0xFFFFFC20;
constexpr uint32_t kPmcMainClockFrequency = 0xFFFFFC24;
constexpr uint32_t kPmcMasterClock = 0xFFFFFC30;
constexpr uint32_t kPmcStatus = 0xFFFFFC68;
// Values of kPmcMainOscillator: bypass, and oscillator on with the longest
// start-up count.
constexpr uint32_t kOscillatorBypass = 2;
constexpr uint32_t kOscillatorStart = 0xFF01;
// Values of kPmcMasterClock.
constexpr uint32_t kMasterClockSlow = 0;
constexpr uint32_t kMasterClockMain = 1;
constexpr uint32_t kMainReady = 1u << 16;
constexpr uint32_t kOscillatorStable = 1u << 0;
constexpr uint32_t kMasterClockReady = 1u << 3;
constexpr int kMainReadyRereads = 50;

constexpr uint32_t kSpeedStart = 5;
constexpr uint32_t kSpeedFixed = 3000;
constexpr uint32_t kSpeedAuto = 0;
constexpr uint32_t kSpeedAdaptive = 0xFFFF;

constexpr int kRegArmCpsr = 8;
constexpr uint32_t kSupervisorNoInterrupts = 0xD3;
// CP15 control register: MMU, D-cache, S, I-cache and V bits cleared.
constexpr uint32_t kCp15ControlKeep = 0xFFFFCEFA;

}  // namespace

uint8_t ClassifyChipId(uint32_t value)
{
    switch (value & 0x0FF00000u) {
        case 0x08000000:
        case 0x08100000:
            return 1;
        case 0x03C00000:
            return 5;
        case 0x09300000:
        case 0x09400000:
        case 0x09500000:
            return kChipNoCortexReset;
        case 0x08800000:
        case 0x08900000:
        case 0x08A00000:
        case 0x09800000:
        case 0x09900000:
        case 0x09A00000:
            return kChipNoArmReset;
        case 0x01000000:
        case 0x01100000:
        case 0x01200000:
        case 0x01300000:
            return kChipAutomaticSpeed;
        case 0x08400000:
        case 0x08500000:
        case 0x08600000:
            return 4;
        default:
            break;
    }
    switch (value & 0xFFFFFFE0u) {
        case 0x819A05A0:
        case 0x819A07A0:
        case 0x8A5C07C0:
            return 1;
        case 0x019607A0:
            return kChipNoCortexReset;
        default:
            break;
    }
    return (value & 0x0FF00000u) == 0x07300000u ? kChipNoArmReset : kChipUnknown;
}

const ChipRules& RulesOfChip(uint8_t id) { return id < kChipIdentifiers ? kChipRules[id] : kOutsideTheTable; }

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
    const PollClock::time_point start = PollClock::now();
    for (uint32_t polls = 0; polls < kWaitPollLimit && !Elapsed(start, kWaitMilliseconds); ++polls) {
        if (m_api.IsHalted() != 0) return true;
    }
    Trace("Core does not halt");
    return false;
}

bool CJlinkPipe::WaitFlag(uint32_t address, uint32_t mask)
{
    const PollClock::time_point start = PollClock::now();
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
    g_archId = kChipUnknown;
    for (int i = 0; i < kCortexChipIds && g_archId == kChipUnknown; ++i)
        g_archId = ClassifyChipId(ReadWord(TargetRegTable[kCortexChipIdFirst + i]));
    if (RulesOfChip(g_archId).cortexReset) {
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
    for (int i = 0; i < kArmChipIds; ++i) {
        const uint32_t address = TargetRegTable[kArmChipIdFirst + i];
        const uint32_t word = ReadWord(address);
        if (word == 0) continue;
        g_archId = ClassifyChipId(word);
        char line[80];
        TraceFormatted(line, sizeof line, "CHIPID 0x%x = 0x%x, ID %d\n\r", address, word, g_archId);
    }
    // Chips without ARM rows in the table get no reset or watchdog write.
    const ChipRules& rules = RulesOfChip(g_archId);
    Trace("Disable Watchdog");
    if (rules.armRegisters) WriteWord(TargetRegTable[kArmWatchdogFirst + g_archId], kWatchdogDisable);
    if (rules.armResetAndClock && g_coreFamily != kFamilyCortexA5) {
        Trace("Send PROCNRST command");
        if (g_coreFamily == kFamilyArm9) {
            Trace(" JLINKARM_SetSpeed JLINKARM_SPEED_ADAPTIVE ");
            m_api.SetSpeed(kSpeedAdaptive);
        }
        if (rules.armRegisters) WriteWord(TargetRegTable[kArmResetFirst + g_archId], kResetCorePeripherals);
        Pause(10);
        m_api.Halt();
        if (!WaitHalted()) return kStatusNotOpen;
        Trace("Disable Watchdog");
        if (rules.armRegisters) WriteWord(TargetRegTable[kArmWatchdogFirst + g_archId], kWatchdogDisable);

        Trace("Switch MCK to slow clock");
        WriteWord(kPmcMasterClock, kMasterClockSlow);
        Trace("Force put in bypass");
        WriteWord(kPmcMainOscillator, kOscillatorBypass);
        Trace("Wait for MAINRDY flag in PMC_MCFR");
        bool ready = (ReadWord(kPmcMainClockFrequency) & kMainReady) != 0;
        for (int reread = 1; !ready && reread <= kMainReadyRereads; ++reread) {
            const bool seen = (ReadWord(kPmcMainClockFrequency) & kMainReady) != 0;
            // The last of the rereads is taken but does not count.
            if (seen && reread == kMainReadyRereads) break;
            ready = seen;
        }
        if (!ready) {
            WriteWord(kPmcMainOscillator, kOscillatorStart);
            Trace("Wait Main OSC is ready");
            if (!WaitFlag(kPmcStatus, kOscillatorStable)) {
                Trace("Main OSC does not start");
                return kStatusNotOpen;
            }
        }
        WriteWord(kPmcMasterClock, kMasterClockMain);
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
    if (RulesOfChip(g_archId).automaticSpeed) {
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
