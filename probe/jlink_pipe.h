#pragma once
#include <cstdint>

#include "automation/pipe.h"
#include "base/scoped_override.h"
#include "probe/jlink_api.h"
#include "probe/jlink_chips.h"
#include "probe/library_loader.h"

// Kind 2: a J-Link probe reached through the probe library.
class CJlinkPipe final : public CPipe {
public:
    CJlinkPipe();
    // Releases the names only: the library stays loaded after a scan.
    virtual ~CJlinkPipe();

    // No byte stream on this link.
    uint16_t Read(uint8_t* buffer, int32_t count) override;
    uint16_t Write(const uint8_t* buffer, int32_t count) override;
    uint16_t Flush() override;
    bool HoldsLink() const override { return IsBound(); }
    // Keeps the slot that the serial pipes use for their own reads.
    virtual uint16_t Spare();

    // Loads the library (one reference, which Disconnect releases) and fills
    // the entry-point table; a bound pipe keeps its binding. 0 or 0x8000.
    uint16_t BindLibrary();
    // Fills g_jlinkCount and g_jlinkSerial with at most kMaxListedProbes
    // probes; 0 or 0x8000.
    uint16_t GetEmulatorList();
    // Selects probe g_jlinkIndex, connects, identifies and prepares the
    // target; 0 or 0x8000. Raises CERRORTarget for an ARM9 or Cortex-A5
    // core without coprocessor 15.
    uint16_t ConnectTarget();
    // Leaves the target halted, closes the connection, releases one
    // reference on the library; always 0.
    uint16_t Disconnect();

    // 0, or 0x8000 when the library reports a failed write (a negative
    // result).
    uint16_t WriteMemory(uint32_t address, uint32_t count, const void* source);
    // 0, or 0x8000 when the library reports a failed read.
    uint16_t ReadMemory(uint32_t address, uint32_t count, void* destination);
    // Runs code at `address` until it returns; 0, or 0xD080 on time-out.
    uint16_t RunAt(uint32_t address);
    void SetSpeed(uint32_t speed);

    bool IsBound() const { return m_hDll != nullptr; }

    ProbeLibrary m_hDll = nullptr;
    JlinkEntryPoints m_api;

private:
    // jlink_library.cpp
    void Unbind();

    // jlink_pipe.cpp, beside the run; connecting uses them too.
    // Busy-polls IsHalted; false when the core did not halt within the bound.
    bool WaitHalted();
    void WriteWord(uint32_t address, uint32_t value);
    uint32_t ReadWord(uint32_t address);
    // The wait after JLINKARM_Go; true when the core halted in time.
    bool WaitRunEnd();

    // jlink_connect.cpp
    // Busy-polls a status register until `mask` is set; false at the bound.
    bool WaitFlag(uint32_t address, uint32_t mask);
    uint16_t PrepareCortexM();
    uint16_t PrepareArm();
    void SetFinalSpeed();
};

constexpr int kMaxListedProbes = 12;
extern uint32_t g_jlinkCount;
extern uint32_t g_jlinkSerial[kMaxListedProbes];
extern int32_t g_jlinkIndex;
extern int32_t g_coreFamily;
extern uint8_t g_archId;

// Core families in the library's numbering.
enum : int32_t {
    kFamilyCortexM3 = 3,
    kFamilyArm7 = 7,
    kFamilyArm9 = 9,
    kFamilyCortexM4 = 14,
    kFamilyCortexA5 = 15,
};

// Emulator-list entries of the first query. When more are attached the list
// is asked for again with room for the kMaxListedProbes that are kept.
constexpr int kLocalEmuEntries = 50;

// Bounds of the waits that a real target ends within a few polls (halted
// core, oscillator, master clock): whichever is reached first ends the
// connection with 0x8000.
constexpr uint32_t kWaitPollLimit = 10000;
constexpr uint32_t kWaitMilliseconds = 3000;

// Polls of a run: g_jlinkTimeout * 500 + 9472, in 32 bits, unsigned. A run
// also ends as timed out after kRunMillisecondsMax of real time, so that no
// setting can keep the host waiting for hours.
constexpr uint32_t kRunPollsBase = 9472;
constexpr uint32_t kRunPollsPerUnit = 500;
constexpr uint32_t kRunMillisecondsMax = 10u * 60u * 1000u;
uint32_t RunPollLimit(int32_t timeoutSetting);

#ifndef _WIN32
// Lets native tests reach the real-time bound of a run quickly.
class ScopedRunMillisecondsMax : ScopedOverride<uint32_t> {
public:
    explicit ScopedRunMillisecondsMax(uint32_t milliseconds);
};
#endif
