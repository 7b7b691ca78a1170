// Connecting a probe pipe: selecting the probe, identifying core and chip,
// and preparing the target (reset, watchdog, clock, speed); disconnecting.
// Calls down to the pipe's memory words and halt wait, the binding and the
// chip table only.
#include <iterator>

#include "automation/errors.h"
#include "automation/settings.h"
#include "base/pause.h"
#include "base/trace.h"
#include "probe/jlink_pipe.h"
#include "probe/poll_clock.h"

// Position in g_jlinkSerial of the probe to connect to; ConnectTarget checks its range before
// using it.
int32_t g_jlinkIndex = 0;

namespace {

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
// 0xD3 is 0x80 + 0x40 + 0x13: IRQ and FIQ masked, supervisor mode, and the Thumb bit clear.
constexpr uint32_t kSupervisorNoInterrupts = 0xD3;
// CP15 control register: MMU, D-cache, S, I-cache and V bits cleared.
constexpr uint32_t kCp15ControlKeep = 0xFFFFCEFA;

}  // namespace

// Polls until any bit of `mask` is set. The poll count and the elapsed time both bound the wait,
// so a flag that stays clear ends in false rather than a hang.
bool CJlinkPipe::WaitFlag(uint32_t address, uint32_t mask)
{
    const PollClock::time_point start = PollClock::now();
    for (uint32_t polls = 0; polls < kWaitPollLimit && !Elapsed(start, kWaitMilliseconds); ++polls) {
        if ((ReadWord(address) & mask) != 0) return true;
    }
    return false;
}

// Works in a fixed order: bind, select the probe, open it, halt the core, prepare the target by
// its family, then raise the speed. An error status from the preparation skips the final speed.
uint16_t CJlinkPipe::ConnectTarget()
{
    if (BindLibrary() != 0) return kStatusNotOpen;
    if (g_jlinkIndex < 0 || g_jlinkIndex >= kMaxListedProbes) return kStatusNotOpen;
    m_api.EMU_SelectByUSBSN(g_jlinkSerial[g_jlinkIndex]);
    // Starts slowly because the target's clock is not set up yet; SetFinalSpeed replaces this
    // value at the end.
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

    // Kept in a global because PrepareArm and SetFinalSpeed branch on it again.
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
    // Cleared first because the loop runs only while the chip is unknown; an identifier left from
    // an earlier connection would stop it before the first read.
    g_archId = kChipUnknown;
    // Stops at the first register that names a row. A word of 0x289C0CE0, for example, has the
    // architecture field 0x08900000 and gives identifier 3.
    for (size_t i = 0; i < std::size(kCortexChipIdRegisters) && g_archId == kChipUnknown; ++i)
        g_archId = ClassifyChipId(ReadWord(kCortexChipIdRegisters[i]));
    const ChipRow& chip = ChipOf(g_archId);
    if (chip.rules.cortexReset) {
        char line[64];
        TraceFormatted(line, sizeof line, "RSTC_RESET_CORE_PERI %x ", chip.cortex.reset);
        // The reset comes before the watchdog write below, as resetting the peripherals could undo
        // an earlier one.
        WriteWord(chip.cortex.reset, kResetCorePeripherals);
        Pause(10);
        WriteWord(kMpuControl, 0);
    }
    WriteWord(chip.cortex.watchdog, kWatchdogDisable);
    // The core may be running again after the reset, so it is halted a second time.
    m_api.Halt();
    return WaitHalted() ? kStatusOk : kStatusNotOpen;
}

// Fails in two ways: a status when a wait runs out, and a CERRORTarget exception, which
// ConnectTarget lets through, when CP15 is absent.
uint16_t CJlinkPipe::PrepareArm()
{
    m_api.WriteReg(kRegArmCpsr, kSupervisorNoInterrupts);
    if (g_coreFamily == kFamilyArm9 || g_coreFamily == kFamilyCortexA5) {
        if (m_api.CP15_IsPresent() == 0) throw CERRORTarget();
        uint32_t control = 0;
        m_api.CP15_ReadEx(1, 0, 0, 0, &control);
        // Changes only the bits outside the mask (0, 2, 8, 12 and 13): 0x00053078 becomes
        // 0x00050078.
        m_api.CP15_WriteEx(1, 0, 0, 0, control & kCp15ControlKeep);
    }
    for (const uint32_t address : kArmChipIdRegisters) {
        const uint32_t word = ReadWord(address);
        // A zero word names no chip and leaves g_archId alone. The loop has no early exit, so a
        // nonzero word at the second address replaces the first one's result.
        if (word == 0) continue;
        g_archId = ClassifyChipId(word);
        char line[80];
        TraceFormatted(line, sizeof line, "CHIPID 0x%x = 0x%x, ID %d\n\r", address, word, g_archId);
    }
    // Chips without ARM registers in the table get no reset or watchdog write.
    const ChipRow& chip = ChipOf(g_archId);
    const ChipRules& rules = chip.rules;
    Trace("Disable Watchdog");
    // The guard matters: rows without ARM registers hold address 0, and the write would land
    // there.
    if (rules.armRegisters) WriteWord(chip.arm.watchdog, kWatchdogDisable);
    if (rules.armResetAndClock && g_coreFamily != kFamilyCortexA5) {
        Trace("Send PROCNRST command");
        if (g_coreFamily == kFamilyArm9) {
            Trace(" JLINKARM_SetSpeed JLINKARM_SPEED_ADAPTIVE ");
            // Adaptive clocking lets the probe follow the core's clock while the steps below
            // change it.
            m_api.SetSpeed(kSpeedAdaptive);
        }
        if (rules.armRegisters) WriteWord(chip.arm.reset, kResetCorePeripherals);
        Pause(10);
        m_api.Halt();
        if (!WaitHalted()) return kStatusNotOpen;
        Trace("Disable Watchdog");
        // Repeated because the reset may have brought the watchdog back.
        if (rules.armRegisters) WriteWord(chip.arm.watchdog, kWatchdogDisable);

        Trace("Switch MCK to slow clock");
        // The master clock leaves the main clock before the oscillator is touched, so the core
        // does not depend on a source that is being switched.
        WriteWord(kPmcMasterClock, kMasterClockSlow);
        Trace("Force put in bypass");
        WriteWord(kPmcMainOscillator, kOscillatorBypass);
        Trace("Wait for MAINRDY flag in PMC_MCFR");
        // One read and up to 50 rereads, of which the first 49 count. A flag first seen on reread
        // 50 is treated as not ready, and the oscillator is started.
        bool ready = (ReadWord(kPmcMainClockFrequency) & kMainReady) != 0;
        for (int reread = 1; !ready && reread <= kMainReadyRereads; ++reread) {
            const bool seen = (ReadWord(kPmcMainClockFrequency) & kMainReady) != 0;
            // The last of the rereads is taken but does not count.
            if (seen && reread == kMainReadyRereads) break;
            ready = seen;
        }
        if (!ready) {
            // Replaces the bypass setting: no main clock was seen with it, so the chip's own
            // oscillator is tried.
            WriteWord(kPmcMainOscillator, kOscillatorStart);
            Trace("Wait Main OSC is ready");
            if (!WaitFlag(kPmcStatus, kOscillatorStable)) {
                Trace("Main OSC does not start");
                return kStatusNotOpen;
            }
        }
        // Reached only with a main clock that was reported ready or an oscillator that was
        // reported stable.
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

// The chip's rule goes before the family's: a Cortex-M4 with identifier 6 gets automatic speed,
// one with identifier 1 gets 3000. ARM9 falls through to adaptive.
void CJlinkPipe::SetFinalSpeed()
{
    if (ChipOf(g_archId).rules.automaticSpeed) {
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

// Does nothing when no library is bound, so a repeated call after Unbind is meant to be harmless.
uint16_t CJlinkPipe::Disconnect()
{
    if (!IsBound()) return kStatusOk;
    m_api.Halt();
    // The connection is given up whether or not the core halts.
    WaitHalted();
    // Has to precede the release, since the entry points in m_api lie inside the library.
    m_api.Close();
    ReleaseProbeLibrary(m_hDll);
    Unbind();
    return kStatusOk;
}
