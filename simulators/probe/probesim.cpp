// Substitute for the J-Link probe library: simulated probes and targets
// configured by a scenario file, every call written to a log. See README.md
// for the scenario and log formats.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform.h"
#include "scenario.h"
#include "state_file.h"
#include "target.h"

#ifdef _WIN32
// C linkage keeps the names undecorated by C++, so that a host can look the functions up by name.
#define PSIM_EXPORT extern "C"
#define PSIM_CALL __cdecl
#else
// Default visibility keeps these functions exported even in a build that hides symbols.
#define PSIM_EXPORT extern "C" __attribute__((visibility("default")))
#define PSIM_CALL
#endif

using namespace probesim;

namespace {

// ---- text helpers -------------------------------------------------------------

uint32_t Crc32(const uint8_t* p, uint32_t n) {
    // Filled at first use. The callers run under g_lock, so the flag needs no guard of its own.
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Eight shift steps make one entry. For i = 128, seven shifts bring c to 1 and the
            // eighth gives 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Bytes in memory order, upper-case hex; long blocks are cut to their first
// 64 bytes and carry a CRC-32 of the whole block instead.
std::string DataText(const uint8_t* p, uint32_t n) {
    static const char digits[] = "0123456789ABCDEF";
    if (!p) return "(null)";
    const uint32_t kShown = 64;
    // 64 bytes are shown in full; of 65, the first 64 are shown and the CRC covers all 65.
    uint32_t shown = n <= kShown ? n : kShown;
    std::string s;
    // Two digits a byte, and room for the tail, which takes 18 characters.
    s.reserve(shown * 2 + 24);
    for (uint32_t i = 0; i < shown; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    if (n > kShown) {
        char b[32];
        std::snprintf(b, sizeof b, "... crc32=%08X", unsigned(Crc32(p, n)));
        s += b;
    }
    return s;
}

// ---- library state --------------------------------------------------------------

struct Sim {
    // All state sits in one object, so that Reload can replace it in one assignment. The first
    // four fields record what the last load saw, for comparison at the next listing.
    bool loaded = false;
    bool haveScenario = false;
    std::string scenarioPath;
    std::string scenarioText;
    Scenario sc;
    Targets targets;  // by serial, made at first use
    StateFile stateFile;
    bool selected = false;
    uint32_t selectedSerial = 0;
    // Points at a target owned by targets, so it must not outlive its entry there. Null while no
    // link is open.
    Target* connected = nullptr;
};

// Held by each export for the whole call, so the helpers use g_sim without locking. It isn't
// recursive: code that runs under it must not call an export.
std::mutex g_lock;
Sim g_sim;

// The variable wins over the scenario's path and is read again for each line, so a host can
// redirect the log between calls.
std::string LogPath() {
    std::string p;
    if (GetEnv("KORVO_PROBE_LOG", p) && !p.empty()) return p;
    return g_sim.sc.logPath;
}

}  // namespace

void probesim::Log(const std::string& text) {
    std::string path = LogPath();
    if (!path.empty()) AppendLine(path, text + "\n");
}

std::string probesim::Hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", unsigned(v));
    return b;
}

namespace {

void ScenarioError(const std::string& path, const std::string& why) {
    std::string text = "# probesim: scenario " + path + ": " + why;
    // stderr gets the text whether or not a log path is known at this point.
    std::fprintf(stderr, "%s\n", text.c_str());
    Log(text);
}

// Loads the scenario at the first call, and again at a listing when the
// variable or the file's text has changed, so that one test process can run
// several scenarios while the library stays loaded.
void Reload() {
    std::string path, text;
    bool have = GetEnv("KORVO_PROBE_SCENARIO", path) && !path.empty();
    // An unreadable file leaves text empty and is compared as such, so its error is reported once
    // and not at each listing.
    bool readable = have && ReadWholeFile(path, text);
    // When nothing has changed, the targets, the selection and an open link survive the listing.
    if (g_sim.loaded && have == g_sim.haveScenario && path == g_sim.scenarioPath && text == g_sim.scenarioText) return;
    // A new object drops the targets together with the pointer into them. It is marked loaded
    // before parsing, so after an error later calls go on with an empty scenario instead of trying
    // again.
    Sim fresh;
    fresh.loaded = true;
    fresh.haveScenario = have;
    fresh.scenarioPath = path;
    fresh.scenarioText = text;
    g_sim = std::move(fresh);
    if (!have) return;
    if (!readable) {
        ScenarioError(path, "cannot be read");
        return;
    }
    std::string error;
    // Parsed into a local, so that a scenario that fails halfway doesn't reach g_sim.
    Scenario sc;
    if (!ParseScenario(text, sc, error)) {
        ScenarioError(path, error);
        return;
    }
    g_sim.sc = std::move(sc);
    std::string state;
    // As with the log, the variable comes before the scenario's own path.
    if (!GetEnv("KORVO_PROBE_STATE", state) || state.empty()) state = g_sim.sc.statePath;
    g_sim.stateFile.Configure(NativePath(state), text);
}

// Used by the exports other than the listing: a scenario changed on disk doesn't take effect
// between, say, an open and a read.
void EnsureLoaded() {
    if (!g_sim.loaded) Reload();
}

// List position of an attached probe with this serial number, or -1.
int64_t FindAttached(uint32_t serial) {
    // The attached count may be smaller or larger than the number of probes listed. Listed ones
    // past the count are not found.
    int64_t attached = g_sim.sc.AttachedCount();
    int64_t listed = int64_t(g_sim.sc.probes.size());
    for (int64_t i = 0; i < attached && i < listed; ++i)
        if (g_sim.sc.probes[size_t(i)].serial == serial) return i;
    if (attached > listed) {
        // Attached probes beyond the list have consecutive serials from the base. With 2 listed, 5
        // attached and a base of 1000, serial 1001 is at position 3, and 1003 is not found.
        uint32_t base = g_sim.sc.extraSerialBase;
        // The 32-bit subtraction wraps: a serial of 999 with a base of 1000 gives 4294967295,
        // which the range check below then turns away.
        uint64_t k = uint32_t(serial - base);
        if (int64_t(k) < attached - listed) return listed + int64_t(k);
    }
    return -1;
}

Target& TargetAt(int64_t position) {
    ProbeConfig cfg = g_sim.sc.ProbeAt(position);
    // Made at first use and then kept, so that a target closed and opened again is the same object
    // with its contents.
    std::unique_ptr<Target>& t = g_sim.targets[cfg.serial];
    if (!t) t.reset(new Target(cfg));
    return *t;
}

// Also handed to the state file's Pull and Push as their way from a serial to a target; null means
// no such probe is attached.
Target* TargetBySerial(uint32_t serial) {
    const int64_t position = FindAttached(serial);
    return position < 0 ? nullptr : &TargetAt(position);
}

// A connection starts from the target as the state file has it and leaves
// its changes there.
void Connect(Target& t) {
    // The pull comes first, so that whatever opening does is applied to the stored state.
    g_sim.stateFile.Pull(g_sim.targets, TargetBySerial);
    t.OnOpen();
    g_sim.connected = &t;
}

void Disconnect() {
    if (g_sim.connected) {
        // Closing comes before the push, so that changes it makes are saved too. With no link
        // nothing is written, which lets Open, Close and the exit call this unconditionally.
        g_sim.connected->OnClose();
        g_sim.stateFile.Push(g_sim.targets, TargetBySerial);
    }
    g_sim.connected = nullptr;
}

// A target whose power failed during the call: the connection is gone with it.
bool PowerFailed() {
    // Call this after the target operation and before using its result. On true the link is closed
    // and saved, and g_sim.connected is null.
    if (!g_sim.connected || !g_sim.connected->TakePowerLoss()) return false;
    Disconnect();
    return true;
}

// A host that ends without closing its link leaves the target as it was.
struct SaveAtExit {
    // The object is defined after g_lock and g_sim and so is destroyed before them, while both can
    // still be used.
    ~SaveAtExit() {
        // Threads may have been ended holding the lock (Windows process exit).
        if (!g_lock.try_lock()) return;
        Disconnect();
        g_lock.unlock();
    }
} g_saveAtExit;

std::string Result(const std::string& head, long long r) { return head + " -> " + std::to_string(r); }

}  // namespace

// ---- exports --------------------------------------------------------------------

PSIM_EXPORT int PSIM_CALL JLINKARM_EMU_GetList(int hostIfs, void* entries, int maxEntries) {
    std::lock_guard<std::mutex> hold(g_lock);
    // A full Reload, where the other exports only make sure that something is loaded.
    Reload();
    const size_t kEntrySize = 264;
    // Without bit 0 in hostIfs the list is empty. The result is the full count even if fewer
    // entries fit: with 5 attached and room for 2, two are written and 5 is returned. A null
    // buffer only counts.
    int64_t count = (hostIfs & 1) ? g_sim.sc.AttachedCount() : 0;
    uint8_t* out = static_cast<uint8_t*>(entries);
    for (int64_t i = 0; out && i < count && i < maxEntries; ++i) {
        // Entries are 264 bytes apart: the third starts at byte 528. The serial fills the first
        // four bytes and the rest is zero.
        uint8_t* e = out + size_t(i) * kEntrySize;
        std::memset(e, 0, kEntrySize);
        uint32_t serial = g_sim.sc.ProbeAt(i).serial;
        std::memcpy(e, &serial, 4);
    }
    Log(Result("JLINKARM_EMU_GetList hostIfs=" + std::to_string(hostIfs) + " max=" + std::to_string(maxEntries),
               count));
    return int(count);
}

PSIM_EXPORT int PSIM_CALL JLINKARM_EMU_SelectByUSBSN(uint32_t serialNo) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    int r = -1;
    if (FindAttached(serialNo) >= 0) {
        g_sim.selected = true;
        g_sim.selectedSerial = serialNo;
        r = 0;
    } else {
        // A failed selection also forgets the earlier one, so the next open takes the first probe
        // listed.
        g_sim.selected = false;
    }
    Log(Result("JLINKARM_EMU_SelectByUSBSN " + std::to_string(serialNo), r));
    return r;
}

PSIM_EXPORT void PSIM_CALL JLINKARM_SetSpeed(uint32_t speed) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    Log("JLINKARM_SetSpeed " + std::to_string(speed));
}

PSIM_EXPORT int PSIM_CALL JLINKARM_Open(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    // Ends and saves an open link before anything is looked up, so even an open that then fails
    // leaves no connection.
    Disconnect();
    int r = -1;
    int64_t position = -1;
    if (g_sim.selected)
        position = FindAttached(g_sim.selectedSerial);
    else if (g_sim.sc.AttachedCount() > 0)
        position = 0;  // nothing selected: the first probe listed
    if (position >= 0) {
        Target& t = TargetAt(position);
        if (!t.cfg.openFails) {
            Connect(t);
            r = 0;
        }
    }
    Log(Result("JLINKARM_Open", r));
    return r;
}

PSIM_EXPORT int PSIM_CALL JLINKARM_TIF_Select(int iface) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    Target* t = g_sim.connected;
    // 0 is JTAG, which every simulated probe has; 1 is SWD.
    int r = (t && (iface == 0 || (iface == 1 && t->cfg.swd))) ? 0 : -1;
    Log(Result("JLINKARM_TIF_Select " + std::to_string(iface), r));
    return r;
}

PSIM_EXPORT char PSIM_CALL JLINKARM_Halt(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    // Without a link this does nothing, and the return value of 1 is the only sign, as the log
    // line is the same.
    if (g_sim.connected) g_sim.connected->Halt();
    Log("JLINKARM_Halt");
    return g_sim.connected ? 0 : 1;
}

PSIM_EXPORT char PSIM_CALL JLINKARM_IsHalted(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    // Without a connection: an error, which is non-zero like the real one.
    int r = g_sim.connected ? (g_sim.connected->PollHalted() ? 1 : 0) : -1;
    // Checked after the poll, which may be the step that loses the power. The poll's answer is
    // then replaced by the error.
    if (PowerFailed()) r = -1;
    Log(Result("JLINKARM_IsHalted", r));
    return char(r);
}

PSIM_EXPORT int PSIM_CALL JLINKARM_GetDeviceFamily(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    int r = g_sim.connected ? g_sim.connected->cfg.family : -1;
    Log(Result("JLINKARM_GetDeviceFamily", r));
    return r;
}

PSIM_EXPORT int PSIM_CALL JLINKARM_ReadMem(uint32_t addr, uint32_t numBytes, void* data) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    Target* t = g_sim.connected;
    uint8_t* out = static_cast<uint8_t*>(data);
    std::string head = "JLINKARM_ReadMem addr=" + Hex8(addr) + " n=" + std::to_string(numBytes);
    const bool read = t && t->HostRead(addr, numBytes, out);
    // PowerFailed has to stand first: if a failed read were tested before it, the || would skip
    // the call and the dead link would stay open.
    if (PowerFailed() || !read) {
        Log(Result(head, -1));
        return -1;
    }
    // DataText writes "(null)" for a null pointer. A read of no bytes passes an empty string
    // instead, so the line ends after "data=".
    Log(Result(head, 0) + " data=" + DataText(numBytes ? out : reinterpret_cast<const uint8_t*>(""), numBytes));
    return 0;
}

PSIM_EXPORT int PSIM_CALL JLINKARM_WriteMem(uint32_t addr, uint32_t numBytes, const void* data) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    Target* t = g_sim.connected;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // Put together before the write, so that a refused write is logged with its data too. Only a
    // failure adds a result to the line.
    std::string line = "JLINKARM_WriteMem addr=" + Hex8(addr) + " n=" + std::to_string(numBytes) +
                       " data=" + DataText(numBytes ? in : reinterpret_cast<const uint8_t*>(""), numBytes);
    const bool written = t && t->HostWrite(addr, numBytes, in);
    if (PowerFailed() || !written) {
        Log(Result(line, -1));
        return -1;
    }
    Log(line);
    // Success is the number of bytes here, where ReadMem returns 0.
    return int(numBytes);
}

PSIM_EXPORT char PSIM_CALL JLINKARM_WriteReg(int regIndex, uint32_t value) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    if (g_sim.connected) g_sim.connected->WriteReg(regIndex, value);
    Log("JLINKARM_WriteReg reg=" + std::to_string(regIndex) + " value=" + Hex8(value));
    return g_sim.connected ? 0 : 1;
}

PSIM_EXPORT uint32_t PSIM_CALL JLINKARM_ReadReg(int regIndex) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    // With no link the value is 0, in the log as well as in the result.
    uint32_t value = g_sim.connected ? g_sim.connected->ReadReg(regIndex) : 0;
    Log("JLINKARM_ReadReg reg=" + std::to_string(regIndex) + " value=" + Hex8(value));
    return value;
}

PSIM_EXPORT int PSIM_CALL JLINKARM_CP15_IsPresent(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    int r = (g_sim.connected && g_sim.connected->cfg.Cp15Present()) ? 1 : 0;
    Log(Result("JLINKARM_CP15_IsPresent", r));
    return r;
}

namespace {
std::string Cp15Args(uint8_t crn, uint8_t crm, uint8_t op1, uint8_t op2) {
    return "CRn=" + std::to_string(crn) + " CRm=" + std::to_string(crm) + " op1=" + std::to_string(op1) +
           " op2=" + std::to_string(op2);
}
}  // namespace

PSIM_EXPORT int PSIM_CALL JLINKARM_CP15_ReadEx(uint8_t CRn, uint8_t CRm, uint8_t op1, uint8_t op2, uint32_t* data) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    Target* t = g_sim.connected;
    std::string head = "JLINKARM_CP15_ReadEx " + Cp15Args(CRn, CRm, op1, op2);
    // The null check on data must come before the call, which is given *data.
    if (!t || !data || !t->ReadCp15(Target::Cp15Key(CRn, CRm, op1, op2), *data)) {
        Log(Result(head, -1));
        return -1;
    }
    Log(Result(head, 0) + " value=" + Hex8(*data));
    return 0;
}

PSIM_EXPORT int PSIM_CALL JLINKARM_CP15_WriteEx(uint8_t CRn, uint8_t CRm, uint8_t op1, uint8_t op2, uint32_t data) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    Target* t = g_sim.connected;
    std::string line = "JLINKARM_CP15_WriteEx " + Cp15Args(CRn, CRm, op1, op2) + " value=" + Hex8(data);
    // Only a missing link or a target without CP15 fails; otherwise the result is 0.
    if (!t || !t->cfg.Cp15Present()) {
        Log(Result(line, -1));
        return -1;
    }
    t->WriteCp15(Target::Cp15Key(CRn, CRm, op1, op2), data);
    Log(line);
    return 0;
}

PSIM_EXPORT void PSIM_CALL JLINKARM_Go(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    Target* t = g_sim.connected;
    if (!t) {
        Log("JLINKARM_Go -> -1");
        return;
    }
    // The pc is read before Go, which may move it, so the line shows where the run starts.
    std::string line = "JLINKARM_Go pc=" + Hex8(t->ReadReg(t->PcRegister()));
    std::string note = t->Go();
    Log(line);
    // Logged after the call's own line, so that the note follows the Go it belongs to.
    if (!note.empty()) Log(note);
}

PSIM_EXPORT void PSIM_CALL JLINKARM_ClrBP(unsigned index) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    if (g_sim.connected) g_sim.connected->ClrBp(index);
    Log("JLINKARM_ClrBP " + std::to_string(index));
}

PSIM_EXPORT void PSIM_CALL JLINKARM_SetBP(unsigned index, uint32_t addr) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    if (g_sim.connected) g_sim.connected->SetBp(index, addr);
    Log("JLINKARM_SetBP index=" + std::to_string(index) + " addr=" + Hex8(addr));
}

PSIM_EXPORT int PSIM_CALL JLINKARM_SetBPEx(uint32_t addr, uint32_t mode) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    Target* t = g_sim.connected;
    // Without a link the handle is 0.
    int handle = t ? t->SetBpEx(addr, mode) : 0;
    Log(Result("JLINKARM_SetBPEx addr=" + Hex8(addr) + " mode=" + Hex8(mode), handle));
    return handle;
}

PSIM_EXPORT int PSIM_CALL JLINKARM_ClrBPEx(int handle) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    Target* t = g_sim.connected;
    // A missing link and a handle that the target turns down give the same -1.
    int r = (t && t->ClrBpEx(handle)) ? 0 : -1;
    Log(Result("JLINKARM_ClrBPEx " + std::to_string(handle), r));
    return r;
}

PSIM_EXPORT void PSIM_CALL JLINKARM_Close(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    // Closing with no link open is allowed: nothing is saved and the call is still logged.
    Disconnect();
    Log("JLINKARM_Close");
}

// Entry points that the product binds but never calls: each logs its name.
#define PSIM_UNUSED(name)                         \
    PSIM_EXPORT int PSIM_CALL name(void) {        \
        std::lock_guard<std::mutex> hold(g_lock); \
        EnsureLoaded();                           \
        Log(#name);                               \
        return 0;                                 \
    }

// The name serves both as the exported symbol and as the log text: a call here logs
// "JLINKARM_Reset", returns 0 and leaves the target as it was.
PSIM_UNUSED(JLINKARM_Reset)
PSIM_UNUSED(JLINKARM_ResetPullsRESET)
PSIM_UNUSED(JLINKARM_SetResetDelay)
PSIM_UNUSED(JLINKARM_GetSpeed)
PSIM_UNUSED(JLINKARM_GetId)
PSIM_UNUSED(JLINKARM_SelectDeviceFamily)
PSIM_UNUSED(JLINKARM_ExecCommand)
PSIM_UNUSED(JLINKARM_ReadMemU8)
PSIM_UNUSED(JLINKARM_ReadMemU16)
PSIM_UNUSED(JLINKARM_ReadMemU32)
PSIM_UNUSED(JLINKARM_WriteU8)
PSIM_UNUSED(JLINKARM_WriteU16)
PSIM_UNUSED(JLINKARM_WriteU32)
PSIM_UNUSED(JLINKARM_WaitDCCRead)
PSIM_UNUSED(JLINKARM_ReadDCC)
PSIM_UNUSED(JLINKARM_ReadDCCFast)
PSIM_UNUSED(JLINKARM_WriteDCC)
PSIM_UNUSED(JLINKARM_WriteDCCFast)
PSIM_UNUSED(JLINKARM_CP15_ReadReg)
PSIM_UNUSED(JLINKARM_CP15_WriteReg)
