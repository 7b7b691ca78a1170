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

#include "emulated_run.h"
#include "scenario.h"
#include "sparse_memory.h"

#ifdef _WIN32
#include <windows.h>
#define PSIM_EXPORT extern "C"
#define PSIM_CALL __cdecl
#else
#include <fcntl.h>
#include <unistd.h>
#define PSIM_EXPORT extern "C" __attribute__((visibility("default")))
#define PSIM_CALL
#endif

using namespace probesim;

namespace {

// ---- platform ---------------------------------------------------------------

bool GetEnv(const char* name, std::string& out) {
#ifdef _WIN32
    // The process environment block, not the C runtime's copy of it, so that
    // a host that sets the variable with SetEnvironmentVariable is seen.
    char small[1024];
    DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
    if (n == 0) return false;
    if (n < sizeof small) {
        out.assign(small, n);
        return true;
    }
    std::string big(n, '\0');
    n = GetEnvironmentVariableA(name, &big[0], n);
    big.resize(n);
    out = big;
    return true;
#else
    const char* v = std::getenv(name);
    if (!v) return false;
    out = v;
    return true;
#endif
}

// Under Wine the tests hand us Unix paths; drive Z: is the Unix root.
std::string NativePath(const std::string& path) {
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') {
        std::string p = "Z:" + path;
        for (char& c : p)
            if (c == '/') c = '\\';
        return p;
    }
#endif
    return path;
}

bool ReadWholeFile(const std::string& path, std::string& text) {
    FILE* f = std::fopen(NativePath(path).c_str(), "rb");
    if (!f) return false;
    text.clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return true;
}

// One open, one write and one close per line: a test may append its own
// lines to the same file, or truncate it, between any two calls.
void AppendLine(const std::string& path, const std::string& line) {
    std::string native = NativePath(path);
#ifdef _WIN32
    HANDLE h = CreateFileA(native.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(h, line.data(), DWORD(line.size()), &written, nullptr);
    CloseHandle(h);
#else
    int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t r = ::write(fd, line.data(), line.size());
    (void)r;
    ::close(fd);
#endif
}

// ---- text helpers -------------------------------------------------------------

std::string Hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", unsigned(v));
    return b;
}

uint32_t Crc32(const uint8_t* p, uint32_t n) {
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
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
    uint32_t shown = n <= kShown ? n : kShown;
    std::string s;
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

// ---- simulated target ---------------------------------------------------------

constexpr uint32_t kMcfr = 0xFFFFFC24;   // bit 16: main clock ready
constexpr uint32_t kPmcSr = 0xFFFFFC68;  // bit 0: oscillator stable, bit 3: master clock ready

bool Overlaps(uint32_t address, uint32_t count, const AddressRange& r) {
    if (count == 0) return false;
    uint64_t first = address;
    uint64_t last = first + count - 1;
    if (last <= 0xFFFFFFFFull) return first <= r.last && r.first <= last;
    // The block wraps past the top of the address space.
    return r.last >= first || r.first <= uint32_t(last);
}

bool AnyOverlap(uint32_t address, uint32_t count, const std::vector<AddressRange>& ranges) {
    for (const AddressRange& r : ranges)
        if (Overlaps(address, count, r)) return true;
    return false;
}

bool ReadyAfter(int64_t after, uint64_t earlierReads) { return after != kNever && earlierReads >= uint64_t(after); }

// The library's register numbers and the core's registers, in the order in
// which a run sets them (the mode first, the stack pointer last).
struct RegisterNumber {
    int index;
    armcore::Reg reg;
};
using R = armcore::Reg;
const RegisterNumber kCortexMRegisters[] = {
    {16, R::Psr}, {17, R::Msp}, {18, R::Psp}, {0, R::R0},  {1, R::R1},  {2, R::R2}, {3, R::R3},
    {4, R::R4},   {5, R::R5},   {6, R::R6},   {7, R::R7},  {8, R::R8},  {9, R::R9}, {10, R::R10},
    {11, R::R11}, {12, R::R12}, {14, R::Lr},  {15, R::Pc}, {13, R::Sp},
};
const RegisterNumber kArmRegisters[] = {
    {8, R::Psr},     {0, R::R0},       {1, R::R1},      {2, R::R2},      {3, R::R3},       {4, R::R4},
    {5, R::R5},      {6, R::R6},       {7, R::R7},      {9, R::Pc},      {10, R::R8Usr},   {11, R::R9Usr},
    {12, R::R10Usr}, {13, R::R11Usr},  {14, R::R12Usr}, {15, R::SpUsr},  {16, R::LrUsr},   {17, R::SpsrFiq},
    {18, R::R8Fiq},  {19, R::R9Fiq},   {20, R::R10Fiq}, {21, R::R11Fiq}, {22, R::R12Fiq},  {23, R::SpFiq},
    {24, R::LrFiq},  {25, R::SpsrSvc}, {26, R::SpSvc},  {27, R::LrSvc},  {28, R::SpsrAbt}, {29, R::SpAbt},
    {30, R::LrAbt},  {31, R::SpsrIrq}, {32, R::SpIrq},  {33, R::LrIrq},  {34, R::SpsrUnd}, {35, R::SpUnd},
    {36, R::LrUnd},
};

// The target's memory as the emulated core sees it.
class CoreMemory : public armcore::Memory {
public:
    explicit CoreMemory(SparseMemory& m) : m_mem(m) {}
    bool Load(uint32_t base, uint8_t* out) override {
        m_mem.Read(base, kChunk, out);
        return m_mem.AnyPage(base, kChunk);
    }
    void Store(uint32_t address, const uint8_t* in, uint32_t count) override { m_mem.Write(address, count, in); }

private:
    SparseMemory& m_mem;
};

std::string StopText(const armcore::Outcome& o) {
    switch (o.stop) {
        case armcore::Stop::Breakpoint:
            return "breakpoint at pc " + Hex8(o.pc);
        case armcore::Stop::Bkpt:
            return "BKPT at pc " + Hex8(o.pc);
        case armcore::Stop::Fault:
            return "fault at pc " + Hex8(o.pc) + ": " + o.what;
        case armcore::Stop::Budget:
            return "instruction budget used up at pc " + Hex8(o.pc);
        case armcore::Stop::WallClock:
            return "time limit passed at pc " + Hex8(o.pc);
        default:
            return "stopped at pc " + Hex8(o.pc);
    }
}

void Log(const std::string& text);

struct Target {
    explicit Target(const ProbeConfig& c) : cfg(c), mem(c.fill), coreMemory(mem) {
        for (const InitialWords& iw : c.memory)
            for (size_t i = 0; i < iw.words.size(); ++i) mem.WriteWord(iw.address + uint32_t(4 * i), iw.words[i]);
        cp15[Cp15Key(1, 0, 0, 0)] = c.cp15Control;
    }

    static uint32_t Cp15Key(unsigned crn, unsigned crm, unsigned op1, unsigned op2) {
        return (crn & 0xFF) << 24 | (crm & 0xFF) << 16 | (op1 & 0xFF) << 8 | (op2 & 0xFF);
    }

    bool ArmFamily() const { return cfg.family == 7 || cfg.family == 9 || cfg.family == 15; }
    int PcRegister() const { return ArmFamily() ? 9 : 15; }

    template <typename F>
    void EachRegister(F f) const {
        if (ArmFamily())
            for (const RegisterNumber& r : kArmRegisters) f(r);
        else
            for (const RegisterNumber& r : kCortexMRegisters) f(r);
    }

    // A new connection finds the core running and the clock counters fresh;
    // memory, coprocessor and breakpoint state belong to the target and stay.
    void OnOpen() {
        halted = false;
        countdown = kNever;
        mcfrReads = 0;
        pmcReads = 0;
    }

    void Halt() {
        if (halted) return;
        int64_t h = cfg.haltAfter;
        if (countdown == kNever || (h != kNever && h < countdown)) countdown = h;
    }

    // A Halt's count, then the run: each poll moves the core on by a fixed
    // number of instructions, so that time is counted in polls.
    bool PollHalted() {
        if (halted) return true;
        if (countdown != kNever) {
            if (countdown == 0) {
                EndRun();
                halted = true;
                return true;
            }
            --countdown;
        }
        if (!run || runaway) return false;
        armcore::Outcome o = run->Step(cfg.instructionsPerPoll);
        switch (o.stop) {
            case armcore::Stop::Running:
                return false;
            case armcore::Stop::Budget:
            case armcore::Stop::WallClock:
            case armcore::Stop::Cancelled:
                // The core goes on as far as the host can tell; it just stops costing.
                runaway = true;
                Log("# probesim: runaway: " + StopText(o) + "; the core keeps running until halted");
                return false;
            default:
                Log("# probesim: run halted: " + StopText(o));
                EndRun();
                halted = true;
                return true;
        }
    }

    // Starts the core; the text of a note for the log when it cannot.
    std::string Go() {
        if (!halted) return "";
        halted = false;
        if (cfg.goReturnSet) {
            countdown = cfg.goReturnAfter;
            return "";
        }
        countdown = kNever;
        RunStart start;
        start.family = cfg.family;
        start.limits = {cfg.runBudget, cfg.runMs};
        EachRegister([&](const RegisterNumber& r) {
            auto it = regs.find(r.index);
            if (it != regs.end()) start.regs.emplace_back(r.reg, it->second);
        });
        for (const auto& b : bps) start.breakpoints.push_back(b.second);
        for (const auto& b : bpEx) start.breakpoints.push_back(b.second.first);
        std::string why;
        run = StartRun(start, coreMemory, why);
        if (run) return "";
        countdown = 0;
        return "# probesim: no emulated core (" + why + "): the run returns at once";
    }

    // The core's registers and memory writes become the target's.
    void EndRun() {
        if (!run) return;
        run->Flush();
        EachRegister([&](const RegisterNumber& r) { regs[r.index] = run->Get(r.reg); });
        run.reset();
        runaway = false;
    }

    // Host accesses while code runs see what the core did, and it sees theirs.
    void BeforeHostRead() {
        if (run) run->Flush();
    }
    void AfterHostWrite(uint32_t address, uint32_t count) {
        if (run) run->Reload(address, count);
    }

    void ApplyClockFlags(uint32_t address, uint32_t count, uint8_t* data) {
        auto setBit = [&](uint32_t reg, int bit, bool on) {
            uint32_t offset = reg + uint32_t(bit / 8) - address;
            if (offset >= count) return;
            uint8_t mask = uint8_t(1u << (bit % 8));
            data[offset] = on ? uint8_t(data[offset] | mask) : uint8_t(data[offset] & ~mask);
        };
        if (Overlaps(address, count, {kMcfr, kMcfr + 3})) {
            setBit(kMcfr, 16, ReadyAfter(cfg.mainrdyAfter, mcfrReads));
            ++mcfrReads;
        }
        if (Overlaps(address, count, {kPmcSr, kPmcSr + 3})) {
            setBit(kPmcSr, 0, ReadyAfter(cfg.moscsAfter, pmcReads));
            setBit(kPmcSr, 3, ReadyAfter(cfg.mckrdyAfter, pmcReads));
            ++pmcReads;
        }
    }

    ProbeConfig cfg;
    SparseMemory mem;
    CoreMemory coreMemory;
    std::unique_ptr<EmulatedRun> run;
    bool runaway = false;
    std::map<uint32_t, uint32_t> cp15;
    std::map<int, uint32_t> regs;
    std::map<unsigned, uint32_t> bps;
    std::map<int, std::pair<uint32_t, uint32_t>> bpEx;
    int nextBpHandle = 1;
    bool halted = false;
    int64_t countdown = kNever;
    uint64_t mcfrReads = 0;
    uint64_t pmcReads = 0;
};

// ---- library state --------------------------------------------------------------

struct Sim {
    bool loaded = false;
    bool haveScenario = false;
    std::string scenarioPath;
    std::string scenarioText;
    Scenario sc;
    std::map<uint32_t, std::unique_ptr<Target>> targets;  // by serial, made at first use
    bool selected = false;
    uint32_t selectedSerial = 0;
    Target* connected = nullptr;
};

std::mutex g_lock;
Sim g_sim;

std::string LogPath() {
    std::string p;
    if (GetEnv("KORVO_PROBE_LOG", p) && !p.empty()) return p;
    return g_sim.sc.logPath;
}

void Log(const std::string& text) {
    std::string path = LogPath();
    if (!path.empty()) AppendLine(path, text + "\n");
}

void ScenarioError(const std::string& path, const std::string& why) {
    std::string text = "# probesim: scenario " + path + ": " + why;
    std::fprintf(stderr, "%s\n", text.c_str());
    Log(text);
}

// Loads the scenario at the first call, and again at a listing when the
// variable or the file's text has changed, so that one test process can run
// several scenarios while the library stays loaded.
void Reload() {
    std::string path, text;
    bool have = GetEnv("KORVO_PROBE_SCENARIO", path) && !path.empty();
    bool readable = have && ReadWholeFile(path, text);
    if (g_sim.loaded && have == g_sim.haveScenario && path == g_sim.scenarioPath && text == g_sim.scenarioText) return;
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
    Scenario sc;
    if (!ParseScenario(text, sc, error)) {
        ScenarioError(path, error);
        return;
    }
    g_sim.sc = std::move(sc);
}

void EnsureLoaded() {
    if (!g_sim.loaded) Reload();
}

// List position of an attached probe with this serial number, or -1.
int64_t FindAttached(uint32_t serial) {
    int64_t attached = g_sim.sc.AttachedCount();
    int64_t listed = int64_t(g_sim.sc.probes.size());
    for (int64_t i = 0; i < attached && i < listed; ++i)
        if (g_sim.sc.probes[size_t(i)].serial == serial) return i;
    if (attached > listed) {
        uint32_t base = g_sim.sc.extraSerialBase;
        uint64_t k = uint32_t(serial - base);
        if (int64_t(k) < attached - listed) return listed + int64_t(k);
    }
    return -1;
}

Target& TargetAt(int64_t position) {
    ProbeConfig cfg = g_sim.sc.ProbeAt(position);
    std::unique_ptr<Target>& t = g_sim.targets[cfg.serial];
    if (!t) t.reset(new Target(cfg));
    return *t;
}

std::string Result(const std::string& head, long long r) { return head + " -> " + std::to_string(r); }

}  // namespace

// ---- exports --------------------------------------------------------------------

PSIM_EXPORT int PSIM_CALL JLINKARM_EMU_GetList(int hostIfs, void* entries, int maxEntries) {
    std::lock_guard<std::mutex> hold(g_lock);
    Reload();
    const size_t kEntrySize = 264;
    int64_t count = (hostIfs & 1) ? g_sim.sc.AttachedCount() : 0;
    uint8_t* out = static_cast<uint8_t*>(entries);
    for (int64_t i = 0; out && i < count && i < maxEntries; ++i) {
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
    g_sim.connected = nullptr;
    int r = -1;
    int64_t position = -1;
    if (g_sim.selected)
        position = FindAttached(g_sim.selectedSerial);
    else if (g_sim.sc.AttachedCount() > 0)
        position = 0;  // nothing selected: the first probe listed
    if (position >= 0) {
        Target& t = TargetAt(position);
        if (!t.cfg.openFails) {
            t.OnOpen();
            g_sim.connected = &t;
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
    if (g_sim.connected) g_sim.connected->Halt();
    Log("JLINKARM_Halt");
    return g_sim.connected ? 0 : 1;
}

PSIM_EXPORT char PSIM_CALL JLINKARM_IsHalted(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    // Without a connection: an error, which is non-zero like the real one.
    int r = g_sim.connected ? (g_sim.connected->PollHalted() ? 1 : 0) : -1;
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
    if (!t || (!out && numBytes) || AnyOverlap(addr, numBytes, t->cfg.failRead)) {
        Log(Result(head, -1));
        return -1;
    }
    t->BeforeHostRead();
    t->mem.Read(addr, numBytes, out);
    t->ApplyClockFlags(addr, numBytes, out);
    Log(Result(head, 0) + " data=" + DataText(numBytes ? out : reinterpret_cast<const uint8_t*>(""), numBytes));
    return 0;
}

PSIM_EXPORT int PSIM_CALL JLINKARM_WriteMem(uint32_t addr, uint32_t numBytes, const void* data) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    Target* t = g_sim.connected;
    const uint8_t* in = static_cast<const uint8_t*>(data);
    std::string line = "JLINKARM_WriteMem addr=" + Hex8(addr) + " n=" + std::to_string(numBytes) +
                       " data=" + DataText(numBytes ? in : reinterpret_cast<const uint8_t*>(""), numBytes);
    if (!t || (!in && numBytes) || AnyOverlap(addr, numBytes, t->cfg.failWrite)) {
        Log(Result(line, -1));
        return -1;
    }
    t->mem.Write(addr, numBytes, in);
    t->AfterHostWrite(addr, numBytes);
    Log(line);
    return int(numBytes);
}

PSIM_EXPORT char PSIM_CALL JLINKARM_WriteReg(int regIndex, uint32_t value) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    if (g_sim.connected) g_sim.connected->regs[regIndex] = value;
    Log("JLINKARM_WriteReg reg=" + std::to_string(regIndex) + " value=" + Hex8(value));
    return g_sim.connected ? 0 : 1;
}

PSIM_EXPORT uint32_t PSIM_CALL JLINKARM_ReadReg(int regIndex) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    uint32_t value = 0;
    if (g_sim.connected) {
        auto it = g_sim.connected->regs.find(regIndex);
        if (it != g_sim.connected->regs.end()) value = it->second;
    }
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
    if (!t || !t->cfg.Cp15Present() || !data) {
        Log(Result(head, -1));
        return -1;
    }
    auto it = t->cp15.find(Target::Cp15Key(CRn, CRm, op1, op2));
    *data = it == t->cp15.end() ? 0 : it->second;
    Log(Result(head, 0) + " value=" + Hex8(*data));
    return 0;
}

PSIM_EXPORT int PSIM_CALL JLINKARM_CP15_WriteEx(uint8_t CRn, uint8_t CRm, uint8_t op1, uint8_t op2, uint32_t data) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    Target* t = g_sim.connected;
    std::string line = "JLINKARM_CP15_WriteEx " + Cp15Args(CRn, CRm, op1, op2) + " value=" + Hex8(data);
    if (!t || !t->cfg.Cp15Present()) {
        Log(Result(line, -1));
        return -1;
    }
    t->cp15[Target::Cp15Key(CRn, CRm, op1, op2)] = data;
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
    auto pc = t->regs.find(t->PcRegister());
    std::string line = "JLINKARM_Go pc=" + Hex8(pc == t->regs.end() ? 0 : pc->second);
    std::string note = t->Go();
    Log(line);
    if (!note.empty()) Log(note);
}

PSIM_EXPORT void PSIM_CALL JLINKARM_ClrBP(unsigned index) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    if (g_sim.connected) g_sim.connected->bps.erase(index);
    Log("JLINKARM_ClrBP " + std::to_string(index));
}

PSIM_EXPORT void PSIM_CALL JLINKARM_SetBP(unsigned index, uint32_t addr) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    if (g_sim.connected) g_sim.connected->bps[index] = addr;
    Log("JLINKARM_SetBP index=" + std::to_string(index) + " addr=" + Hex8(addr));
}

PSIM_EXPORT int PSIM_CALL JLINKARM_SetBPEx(uint32_t addr, uint32_t mode) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    Target* t = g_sim.connected;
    int handle = 0;
    if (t) {
        handle = t->nextBpHandle++;
        t->bpEx[handle] = {addr, mode};
    }
    Log(Result("JLINKARM_SetBPEx addr=" + Hex8(addr) + " mode=" + Hex8(mode), handle));
    return handle;
}

PSIM_EXPORT int PSIM_CALL JLINKARM_ClrBPEx(int handle) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    Target* t = g_sim.connected;
    int r = (t && t->bpEx.erase(handle)) ? 0 : -1;
    Log(Result("JLINKARM_ClrBPEx " + std::to_string(handle), r));
    return r;
}

PSIM_EXPORT void PSIM_CALL JLINKARM_Close(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    EnsureLoaded();
    g_sim.connected = nullptr;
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
