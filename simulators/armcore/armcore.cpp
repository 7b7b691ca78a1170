/*
 * Runs ARM code in the Unicorn engine against a memory that the simulator owns. Memory is copied
 * into the engine in chunks when the code first touches it, and Flush writes changed pages back.
 * Step cuts a run into slices; in each the hooks report breakpoints, exceptions and bad accesses
 * through Hold, and Slice turns that, an engine error or a used-up limit into an Outcome. An
 * outcome other than Running is final for the core. Step does the work on one thread, while Renew
 * and Cancel only set atomic flags or stop the engine.
 */
#include "armcore.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

namespace armcore {

namespace {

// Unicorn keeps every mapping as a section of its own and aborts past about
// a thousand of them; chunks of 64 KiB and this cap keep a wild run far below.
constexpr size_t kMaxChunks = 512;

// Exception numbers that Unicorn reports for ARM cores.
constexpr uint32_t kExcUndefined = 1;
constexpr uint32_t kExcSwi = 2;
constexpr uint32_t kExcPrefetchAbort = 3;
constexpr uint32_t kExcDataAbort = 4;
constexpr uint32_t kExcBkpt = 7;

// Internal memories and peripherals of the two kinds of chips the product
// serves; all of it reads and writes like RAM.
const std::vector<Region> kCortexMMap = {
    {0x00000000, 0x1FFFFFFF, "code (flash, ROM, SRAM alias)"},
    {0x20000000, 0x3FFFFFFF, "SRAM"},
    {0x40000000, 0x5FFFFFFF, "peripherals"},
    {0x60000000, 0x9FFFFFFF, "external RAM"},
    {0xE0000000, 0xE00FFFFF, "private peripheral bus"},
};
// Addresses between the regions, such as 0x90000000 to 0xEFFFFFFF here, belong to no memory, and
// an access there ends the run as a bus fault.
const std::vector<Region> kArmMap = {
    {0x00000000, 0x0FFFFFFF, "internal memories (ROM, SRAM, flash)"},
    {0x10000000, 0x8FFFFFFF, "external bus (SDRAM)"},
    {0xF0000000, 0xFFFFFFFF, "peripherals"},
};

const char* ExceptionName(uint32_t n) {
    switch (n) {
        case kExcUndefined:
            return "undefined instruction";
        case kExcSwi:
            return "supervisor call";
        case kExcPrefetchAbort:
            return "prefetch abort";
        case kExcDataAbort:
            return "data abort";
        default:
            return "exception";
    }
}

std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", unsigned(v));
    return b;
}

// Maps a register of the current mode to Unicorn's number. Banked registers and Psr do not come
// here; Get and Set deal with them first.
int UcReg(Reg r) {
    switch (r) {
        case Reg::Sp:
            return UC_ARM_REG_SP;
        case Reg::Lr:
            return UC_ARM_REG_LR;
        case Reg::Pc:
            return UC_ARM_REG_PC;
        case Reg::Msp:
            return UC_ARM_REG_MSP;
        case Reg::Psp:
            return UC_ARM_REG_PSP;
        default:
            break;
    }
    // Relies on R0 to R12 being consecutive both in Reg and in Unicorn's list.
    int i = int(r) - int(Reg::R0);
    if (i >= 0 && i <= 12) return UC_ARM_REG_R0 + i;
    return UC_ARM_REG_INVALID;
}

// A banked register: the mode it belongs to and the register within it.
struct Banked {
    Reg reg;
    uint32_t mode;
    int ucReg;
};
const Banked kBanked[] = {
    {Reg::R8Usr, 0x1F, UC_ARM_REG_R8},   {Reg::R9Usr, 0x1F, UC_ARM_REG_R9},   {Reg::R10Usr, 0x1F, UC_ARM_REG_R10},
    {Reg::R11Usr, 0x1F, UC_ARM_REG_R11}, {Reg::R12Usr, 0x1F, UC_ARM_REG_R12}, {Reg::SpUsr, 0x1F, UC_ARM_REG_SP},
    {Reg::LrUsr, 0x1F, UC_ARM_REG_LR},   {Reg::R8Fiq, 0x11, UC_ARM_REG_R8},   {Reg::R9Fiq, 0x11, UC_ARM_REG_R9},
    {Reg::R10Fiq, 0x11, UC_ARM_REG_R10}, {Reg::R11Fiq, 0x11, UC_ARM_REG_R11}, {Reg::R12Fiq, 0x11, UC_ARM_REG_R12},
    {Reg::SpFiq, 0x11, UC_ARM_REG_SP},   {Reg::LrFiq, 0x11, UC_ARM_REG_LR},   {Reg::SpsrFiq, 0x11, UC_ARM_REG_SPSR},
    {Reg::SpSvc, 0x13, UC_ARM_REG_SP},   {Reg::LrSvc, 0x13, UC_ARM_REG_LR},   {Reg::SpsrSvc, 0x13, UC_ARM_REG_SPSR},
    {Reg::SpAbt, 0x17, UC_ARM_REG_SP},   {Reg::LrAbt, 0x17, UC_ARM_REG_LR},   {Reg::SpsrAbt, 0x17, UC_ARM_REG_SPSR},
    {Reg::SpIrq, 0x12, UC_ARM_REG_SP},   {Reg::LrIrq, 0x12, UC_ARM_REG_LR},   {Reg::SpsrIrq, 0x12, UC_ARM_REG_SPSR},
    {Reg::SpUnd, 0x1B, UC_ARM_REG_SP},   {Reg::LrUnd, 0x1B, UC_ARM_REG_LR},   {Reg::SpsrUnd, 0x1B, UC_ARM_REG_SPSR},
};

// Null means the register is not banked and can be read in the current mode.
const Banked* FindBanked(Reg r) {
    for (const Banked& b : kBanked)
        if (b.reg == r) return &b;
    return nullptr;
}

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPage = 4096;  // Unicorn's mapping granule; windows are aligned to it
// 16 pages for a chunk of 64 KiB, which must stay within the 32 bits of Chunk::devicePages.
constexpr uint32_t kPagesPerChunk = Memory::kChunk / kPage;

bool InWindows(const std::vector<Window>& ws, uint32_t address) {
    // The unsigned difference checks both ends at once. For a window at 0x40000000 of size 0x1000,
    // address 0x40000FFF gives 0xFFF and is inside, while 0x3FFFFFFF wraps to 0xFFFFFFFF and is
    // outside.
    for (const Window& w : ws)
        if (address - w.first < w.size) return true;
    return false;
}

}  // namespace

// A family number without a case of its own gets the Cortex-M4.
CoreKind KindForFamily(int family) {
    switch (family) {
        case 7:
            return {"arm7tdmi", Isa::Arm, UC_CPU_ARM_TI925T};  // ARMv4T as the ARM7TDMI
        case 9:
            return {"arm926", Isa::Arm, UC_CPU_ARM_926};
        case 15:
            return {"cortex-a5", Isa::Arm, UC_CPU_ARM_CORTEX_A9};  // ARMv7-A with MP, as the A5
        case 3:
            return {"cortex-m3", Isa::CortexM, UC_CPU_ARM_CORTEX_M3};
        case 6:
            return {"cortex-m0", Isa::CortexM, UC_CPU_ARM_CORTEX_M0};
        default:
            return {"cortex-m4", Isa::CortexM, UC_CPU_ARM_CORTEX_M4};
    }
}

bool KindByName(const std::string& name, CoreKind& out) {
    // 14 has no case in KindForFamily and so reaches its default, the Cortex-M4.
    static const std::pair<const char*, int> kNames[] = {
        {"cortex-m", 14}, {"cortex-m4", 14}, {"cortex-m3", 3},  {"cortex-m0", 6},
        {"arm7", 7},      {"arm9", 9},       {"cortex-a5", 15},
    };
    for (const auto& n : kNames)
        if (name == n.first) {
            out = KindForFamily(n.second);
            return true;
        }
    return false;
}

const std::vector<Region>& MemoryMap(Isa isa) { return isa == Isa::CortexM ? kCortexMMap : kArmMap; }

// Both ends are inclusive, which lets a region reach 0xFFFFFFFF without its end overflowing.
bool InMemoryMap(Isa isa, uint32_t address) {
    for (const Region& r : MemoryMap(isa))
        if (address >= r.first && address <= r.last) return true;
    return false;
}

const char* StopName(Stop s) {
    switch (s) {
        case Stop::Running:
            return "running";
        case Stop::Breakpoint:
            return "breakpoint";
        case Stop::Bkpt:
            return "BKPT";
        case Stop::Fault:
            return "fault";
        case Stop::Budget:
            return "instruction budget used up";
        case Stop::WallClock:
            return "time limit passed";
        case Stop::Cancelled:
            return "cancelled";
    }
    return "?";
}

// The state of one core, and the object that the engine's hooks get as their user pointer. Its
// address must therefore not change while the engine is open.
struct Core::Impl : DeviceAccess {
    CoreKind kind;
    Memory& memory;
    Limits limits;
    uc_engine* uc = nullptr;
    std::string error;
    struct Chunk {
        // Flush compares against this copy, so it must be updated whenever a page is brought in
        // line with the simulator.
        std::vector<uint8_t> was;  // what the simulator's memory held
        uint32_t devicePages = 0;  // bit per 4 KiB page: a register window, not mapped as memory
    };
    std::map<uint32_t, Chunk> chunks;  // by base
    std::vector<Window> registers, readOnly;
    std::map<uint32_t, uc_hook> breakpoints;
    uc_hook hookUnmapped = 0, hookIntr = 0, hookProt = 0;
    // Counts instructions of slices that ran to their full count; Slice does not add one that a
    // stop cut short.
    uint64_t executed = 0;
    // Time spent inside the engine only; pauses between steps do not count against the time limit.
    Clock::duration spent{};
    // Where the limits count from: moved up by Renew().
    uint64_t budgetFrom = 0;
    Clock::duration spentFrom{};
    std::atomic<bool> renew{false};
    bool started = false;
    // Lets the run pass the breakpoint it starts on: armed in the first Slice, used up by
    // OnBreakpoint.
    bool skipArmed = false;
    uint32_t skipAt = 0;
    // Set by Hold inside a hook and read by Slice once the engine has returned.
    bool pending = false;
    Outcome pendingOutcome;
    bool finished = false;
    Outcome final;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> stepping{false};  // a Step is under way on some thread

    Impl(const CoreKind& k, Memory& m, Limits l) : kind(k), memory(m), limits(l) {}

    // Cortex-M knows only Thumb code; on the other cores bit 5 of the CPSR tells the current
    // state.
    bool Thumb() const {
        if (kind.isa == Isa::CortexM) return true;
        uint32_t cpsr = 0;
        uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
        return (cpsr & 0x20) != 0;
    }

    uint32_t Pc() const {
        uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        return pc;
    }

    // With a budget of 1000, renewed at 400 and 900 executed, 500 are used and 500 left. The
    // comparison keeps an overrun from wrapping to a huge rest.
    uint64_t BudgetLeft() const {
        const uint64_t used = executed - budgetFrom;
        return limits.budget > used ? limits.budget - used : 0;
    }
    void TakeRenewal() {
        // Reads and clears the request in one step, so a Renew that arrives just then is not lost.
        if (!renew.exchange(false)) return;
        budgetFrom = executed;
        spentFrom = spent;
    }

    // Bit 0 is dropped because breakpoints are stored under even addresses, while a Thumb return
    // address has it set.
    bool IsBreakpoint(uint32_t pc) const { return breakpoints.count(pc & ~1u) != 0; }

    // The first reason wins: a hook that fires while the engine is still coming to a halt does not
    // replace it.
    void Hold(Stop stop, uint32_t pc, uint32_t address, const std::string& what) {
        if (pending) return;
        pending = true;
        pendingOutcome = {stop, pc, address, what};
        uc_emu_stop(uc);
    }

    // The pages of a chunk, each mapped with the protection its windows
    // give it: none (a register window), read and execute, or all.
    uint32_t PageProt(uint32_t address) const {
        // A register window takes precedence where it overlaps a read-only one.
        if (InWindows(registers, address)) return UC_PROT_NONE;
        return InWindows(readOnly, address) ? UC_PROT_READ | UC_PROT_EXEC : UC_PROT_ALL;
    }

    // Empty means that code was to be fetched where Load found nothing; Full means that the cap is
    // reached or the engine refused a mapping.
    enum class Mapped { Yes, Empty, Full };
    // Brings in the whole chunk around the address: with 64 KiB chunks, 0x20012345 maps from
    // 0x20010000.
    Mapped MapChunk(uint32_t address, bool fetch) {
        uint32_t base = address & ~(Memory::kChunk - 1);
        if (chunks.size() >= kMaxChunks) return Mapped::Full;
        Chunk c;
        c.was.resize(Memory::kChunk);
        // Only a fetch is turned away here. A data access maps the chunk even if nothing was
        // loaded into it, so the code can use fresh RAM.
        if (!memory.Load(base, c.was.data()) && fetch) return Mapped::Empty;
        // Joins neighbouring pages of equal protection into one mapping. If only page 4 of 16 is a
        // register window, pages 0 to 3 are mapped when i is 4, page 4 is passed over when i is 5,
        // and pages 5 to 15 are mapped when i reaches 16.
        for (uint32_t i = 0, run = 0; i <= kPagesPerChunk; ++i) {
            // No page has the protection ~0u; it only fills the extra round that closes the last
            // run.
            const uint32_t prot = i < kPagesPerChunk ? PageProt(base + i * kPage) : ~0u;
            if (i > run && (i == kPagesPerChunk || prot != PageProt(base + run * kPage))) {
                const uint32_t first = base + run * kPage, size = (i - run) * kPage;
                const uint32_t p = PageProt(first);
                if (p != UC_PROT_NONE) {
                    if (uc_mem_map(uc, first, size, p) != UC_ERR_OK) return Mapped::Full;
                    uc_mem_write(uc, first, c.was.data() + run * kPage, size);
                }
                run = i;
            }
            // Noted for Read, Show, Flush and Reload, which must not treat the page as memory:
            // copying it would call the register handlers.
            if (i < kPagesPerChunk && prot == UC_PROT_NONE) c.devicePages |= 1u << i;
        }
        chunks.emplace(base, std::move(c));
        return Mapped::Yes;
    }

    bool IsMemoryPage(const Chunk& c, uint32_t offset) const { return (c.devicePages & (1u << (offset / kPage))) == 0; }

    // DeviceAccess: the code's view, taken from the simulator where the
    // code never touched it.
    void Read(uint32_t address, uint8_t* out, uint32_t count) override {
        // Used only for chunks that are not mapped. They are loaded aside, so looking at them does
        // not use up the chunk cap.
        std::vector<uint8_t> fresh;
        while (count) {
            const uint32_t base = address & ~(Memory::kChunk - 1), off = address - base;
            // Goes page by page, since memory and register pages can lie side by side in a chunk:
            // 32 bytes at 0x20000FF0 become 16 and 16.
            const uint32_t n = std::min(count, kPage - (off % kPage));
            auto it = chunks.find(base);
            if (it == chunks.end()) {
                fresh.resize(Memory::kChunk);
                memory.Load(base, fresh.data());
                std::memcpy(out, fresh.data() + off, n);
            } else if (!IsMemoryPage(it->second, off) || uc_mem_read(uc, address, out, n) != UC_ERR_OK) {
                // Register pages and failed reads come out as zeros, without calling a register
                // handler.
                std::memset(out, 0, n);
            }
            out += n, address += n, count -= n;
        }
    }
    void Show(uint32_t address, const uint8_t* in, uint32_t count) override {
        const uint32_t first = address;
        const uint32_t total = count;
        while (count) {
            const uint32_t base = address & ~(Memory::kChunk - 1), off = address - base;
            const uint32_t n = std::min(count, kPage - (off % kPage));
            auto it = chunks.find(base);
            // Pages the engine does not hold as memory are passed over.
            if (it != chunks.end() && IsMemoryPage(it->second, off)) {
                uc_mem_write(uc, address, in, n);
                // Updating the copy as well keeps Flush from taking the shown bytes for a change
                // made by the code.
                std::memcpy(it->second.was.data() + off, in, n);
            }
            in += n, address += n, count -= n;
        }
        // The engine keeps translated code; dropping it for this range makes changed instructions
        // take effect.
        uc_ctl_remove_cache(uc, first, uint64_t(first) + total);
    }

    static uint64_t OnRegisterRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
        // The engine passes an offset into the window, and the pair supplies the window's start to
        // make it an address again.
        auto* w = static_cast<std::pair<Impl*, uint32_t>*>(user);
        return w->first->memory.RegisterRead(w->second + uint32_t(offset), size, *w->first);
    }
    static void OnRegisterWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto* w = static_cast<std::pair<Impl*, uint32_t>*>(user);
        w->first->memory.RegisterWrite(w->second + uint32_t(offset), size, uint32_t(value), *w->first);
    }
    // Each pair is allocated on its own because the engine keeps its raw address, which growth of
    // the vector must not move.
    std::vector<std::unique_ptr<std::pair<Impl*, uint32_t>>> windowUsers;

    // A store into a read-only window changes nothing; the code goes on.
    static bool OnWriteProt(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
        Impl& self = *static_cast<Impl*>(user);
        self.memory.StoreRefused(uint32_t(address), unsigned(size), self.Pc());
        return true;
    }

    // Called when an access finds no mapping. True makes the engine try the access again, now on
    // the mapped chunk; false ends the run, with the reason left by Hold.
    static bool OnUnmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
        Impl& self = *static_cast<Impl*>(user);
        uint32_t a = uint32_t(address);
        bool fetch = type == UC_MEM_FETCH_UNMAPPED;
        Mapped m = InMemoryMap(self.kind.isa, a) ? self.MapChunk(a, fetch) : Mapped::Empty;
        if (m == Mapped::Yes) return true;
        // A breakpoint where no code is (a probe's return address 1) still halts.
        if (fetch && self.IsBreakpoint(a)) {
            // For a fetch the target address is reported as the pc, since that is where execution
            // was going.
            self.Hold(Stop::Breakpoint, a, 0, "");
            return false;
        }
        if (m == Mapped::Full) {
            self.Hold(Stop::Fault, self.Pc(), a, "more memory touched than a run may map, at " + Hex(a));
            return false;
        }
        // The address belongs to the chip but holds no code, which gets a message of its own
        // instead of a bus fault.
        if (fetch && InMemoryMap(self.kind.isa, a)) {
            self.Hold(Stop::Fault, a, a, "instruction fetch at " + Hex(a) + " where nothing was ever loaded");
            return false;
        }
        const char* kind = fetch ? "instruction fetch" : type == UC_MEM_WRITE_UNMAPPED ? "write" : "read";
        self.Hold(Stop::Fault, fetch ? a : self.Pc(), a,
                  std::string("bus fault: ") + kind + " of " + std::to_string(size) + " byte(s) at " + Hex(a) +
                      " (no memory there)");
        return false;
    }

    static void OnInterrupt(uc_engine*, uint32_t number, void* user) {
        Impl& self = *static_cast<Impl*>(user);
        uint32_t pc = self.Pc();
        // A breakpoint at this address counts before the exception, so the caller sees the halt it
        // asked for.
        if (self.IsBreakpoint(pc))
            self.Hold(Stop::Breakpoint, pc, 0, "");
        else if (number == kExcBkpt)
            self.Hold(Stop::Bkpt, pc, 0, "");
        else
            self.Hold(Stop::Fault, pc, 0,
                      std::string(ExceptionName(number)) + " (exception " + std::to_string(number) + ")");
    }

    static void OnBreakpoint(uc_engine*, uint64_t address, uint32_t, void* user) {
        Impl& self = *static_cast<Impl*>(user);
        uint32_t a = uint32_t(address);
        // Passes once and only at the start address; if the code comes back there, it halts.
        if (self.skipArmed && a == self.skipAt) {
            self.skipArmed = false;
            return;
        }
        self.Hold(Stop::Breakpoint, a, 0, "");
    }
};

// Opens the engine and sets it up in a chain where each step runs only if those before it
// succeeded. A failure closes the engine and leaves uc null: the register and breakpoint calls
// then do nothing, and Slice returns a fault with the error text.
Core::Core(const CoreKind& kind, Memory& memory, Limits limits) : m_impl(new Impl(kind, memory, limits)) {
    Impl& m = *m_impl;
    uc_mode mode = kind.isa == Isa::CortexM ? uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS) : UC_MODE_ARM;
    uc_err e = uc_open(UC_ARCH_ARM, mode, &m.uc);
    if (e == UC_ERR_OK) e = uc_ctl_set_cpu_model(m.uc, kind.ucModel);
    // Exits instead of an "until" address: no address ends a run by itself.
    if (e == UC_ERR_OK) e = uc_ctl_exits_enable(m.uc);
    // A range from 1 to 0, with the start above the end, makes a hook apply to all addresses.
    if (e == UC_ERR_OK)
        e = uc_hook_add(m.uc, &m.hookUnmapped, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&Impl::OnUnmapped), &m, 1,
                        0);
    if (e == UC_ERR_OK)
        e = uc_hook_add(m.uc, &m.hookIntr, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::OnInterrupt), &m, 1, 0);
    if (e == UC_ERR_OK)
        e = uc_hook_add(m.uc, &m.hookProt, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&Impl::OnWriteProt), &m, 1,
                        0);
    m.registers = memory.Registers();
    m.readOnly = memory.ReadOnly();
    // Register windows are mapped once here; MapChunk leaves their pages out, since they would
    // overlap.
    for (const Window& w : m.registers) {
        if (e != UC_ERR_OK) break;
        m.windowUsers.emplace_back(new std::pair<Impl*, uint32_t>(&m, w.first));
        e = uc_mmio_map(m.uc, w.first, w.size, &Impl::OnRegisterRead, m.windowUsers.back().get(),
                        &Impl::OnRegisterWrite, m.windowUsers.back().get());
    }
    if (e != UC_ERR_OK) {
        m.error = std::string("emulator: ") + uc_strerror(e);
        if (m.uc) uc_close(m.uc);
        m.uc = nullptr;
    }
}

Core::~Core() {
    if (m_impl->uc) uc_close(m_impl->uc);
}

const std::string& Core::Error() const { return m_impl->error; }
Isa Core::GetIsa() const { return m_impl->kind.isa; }

uint32_t Core::Get(Reg r) const {
    Impl& m = *m_impl;
    uint32_t v = 0;
    if (!m.uc) return 0;
    if (r == Reg::Psr) {
        uc_reg_read(m.uc, m.kind.isa == Isa::CortexM ? UC_ARM_REG_XPSR : UC_ARM_REG_CPSR, &v);
        return v;
    }
    // A banked register is visible only in its own mode, so the mode bits are switched for the
    // access and put back. For SpIrq a CPSR of 0x600000D3 becomes 0x600000D2, SP is read, and
    // 0x600000D3 is restored.
    if (const Banked* b = FindBanked(r)) {
        if (m.kind.isa == Isa::CortexM) return 0;
        uint32_t cpsr = 0;
        uc_reg_read(m.uc, UC_ARM_REG_CPSR, &cpsr);
        uint32_t other = (cpsr & ~0x1Fu) | b->mode;
        uc_reg_write(m.uc, UC_ARM_REG_CPSR, &other);
        uc_reg_read(m.uc, b->ucReg, &v);
        uc_reg_write(m.uc, UC_ARM_REG_CPSR, &cpsr);
        return v;
    }
    // These two stack pointers exist only on Cortex-M; elsewhere they read as 0 and Set ignores
    // them.
    if (m.kind.isa == Isa::Arm && (r == Reg::Msp || r == Reg::Psp)) return 0;
    uc_reg_read(m.uc, UcReg(r), &v);
    return v;
}

void Core::Set(Reg r, uint32_t value) {
    Impl& m = *m_impl;
    if (!m.uc) return;
    if (r == Reg::Psr) {
        uc_reg_write(m.uc, m.kind.isa == Isa::CortexM ? UC_ARM_REG_XPSR : UC_ARM_REG_CPSR, &value);
        return;
    }
    if (const Banked* b = FindBanked(r)) {
        if (m.kind.isa == Isa::CortexM) return;
        uint32_t cpsr = 0;
        uc_reg_read(m.uc, UC_ARM_REG_CPSR, &cpsr);
        uint32_t other = (cpsr & ~0x1Fu) | b->mode;
        uc_reg_write(m.uc, UC_ARM_REG_CPSR, &other);
        // Must stand between the two mode switches, or the value would land in the current mode's
        // register.
        uc_reg_write(m.uc, b->ucReg, &value);
        uc_reg_write(m.uc, UC_ARM_REG_CPSR, &cpsr);
        return;
    }
    if (m.kind.isa == Isa::Arm && (r == Reg::Msp || r == Reg::Psp)) return;
    // The Thumb bit of a Cortex-M pc is the start's business, not the register's.
    if (r == Reg::Pc && m.kind.isa == Isa::CortexM) value &= ~1u;
    uc_reg_write(m.uc, UcReg(r), &value);
}

void Core::AddBreakpoint(uint32_t address) {
    Impl& m = *m_impl;
    // Thumb addresses with and without bit 0 mean the same breakpoint, and adding one twice keeps
    // the first hook.
    uint32_t a = address & ~1u;
    if (!m.uc || m.breakpoints.count(a)) return;
    uc_hook h = 0;
    if (uc_hook_add(m.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::OnBreakpoint), &m, a, a) == UC_ERR_OK)
        m.breakpoints[a] = h;
}

void Core::RemoveBreakpoint(uint32_t address) {
    Impl& m = *m_impl;
    auto it = m.breakpoints.find(address & ~1u);
    if (it == m.breakpoints.end()) return;
    // The hook goes before the entry, which holds the only handle to it.
    uc_hook_del(m.uc, it->second);
    m.breakpoints.erase(it);
}

// A memory with a clock sees the step in slices of its tick, each told to
// it as it ends.
Outcome Core::Step(uint64_t maxInstructions) {
    Impl& m = *m_impl;
    m.stepping = true;
    // Clears the flag on every way out of the step; Cancel waits for that.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{m.stepping};
    const uint64_t tick = m.memory.Tick();
    // Without a clock, or when there is nothing left to run, a single slice does the whole step.
    if (tick == 0 || m.finished || !m.uc) return Slice(maxInstructions);
    uint64_t count = maxInstructions;  // 0: until the run ends
    for (;;) {
        m.TakeRenewal();
        // A tick of 1000 and a count of 2500 give slices of 1000, 1000 and 500. The lower bound of
        // 1 matters when the budget is used up: 0 would mean no limit to Slice, which checks the
        // budget itself.
        const uint64_t n = std::max<uint64_t>(1, std::min({tick, count ? count : tick, m.BudgetLeft()}));
        Outcome o = Slice(n);
        m.memory.Elapsed(n, m);
        if (o.stop != Stop::Running) return o;
        if (count) {
            // Compared before subtracting, so the count cannot reach 0, which would turn the rest
            // into an endless step.
            if (count <= n) return o;
            count -= n;
        }
    }
}

// Runs the engine once, for at most the given count or, with 0, for the rest of the budget, and
// names the reason it came back.
Outcome Core::Slice(uint64_t maxInstructions) {
    Impl& m = *m_impl;
    // A finished core does not run again; each further call gets the same outcome.
    if (m.finished) return m.final;
    auto finish = [&](Outcome o) {
        if (o.stop != Stop::Running) {
            m.finished = true;
            m.final = o;
        }
        return o;
    };
    if (!m.uc) return finish({Stop::Fault, 0, 0, m.error});
    if (m.cancelled) return finish({Stop::Cancelled, m.Pc(), 0, ""});
    m.TakeRenewal();
    const uint64_t left = m.BudgetLeft();
    // A renewal moves the limit along: with 2000 ms allowed and a renewal at 1500 ms spent, the
    // run ends at 3500 ms.
    const auto limit = std::chrono::milliseconds(m.limits.wallClockMs) + m.spentFrom;
    if (left == 0) return finish({Stop::Budget, m.Pc(), 0, ""});
    if (m.spent >= limit) return finish({Stop::WallClock, m.Pc(), 0, ""});
    const uint64_t count = maxInstructions == 0 ? left : std::min(maxInstructions, left);
    // Unicorn watches a time-out with a thread of its own per start: worth
    // it for a long step, not for a probe's poll, which cannot take long.
    constexpr uint64_t kWatchedSteps = 10000000;
    // 0 starts the engine without a time-out; a short slice is checked against the limit only
    // after it has ended.
    const uint64_t timeoutUs =
        count < kWatchedSteps
            ? 0
            : std::max<uint64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(limit - m.spent).count());

    uint32_t pc = m.Pc();
    if (!m.started) {
        // Started at a breakpoint, the core leaves it first, as a probe does.
        m.started = true;
        // Only the first slice arms this, so a breakpoint reached at the end of one slice halts at
        // the start of the next.
        m.skipArmed = m.IsBreakpoint(pc);
        m.skipAt = pc & ~1u;
    }
    m.pending = false;
    const Clock::time_point t0 = Clock::now();
    // Bit 0 of the start address selects Thumb state.
    uc_err e = uc_emu_start(m.uc, pc | (m.Thumb() ? 1u : 0u), 0, timeoutUs, count);
    const Clock::duration took = Clock::now() - t0;
    m.spent += took;
    // Disarmed even if the start address was not hit, so that the pass does not carry over into a
    // later slice.
    m.skipArmed = false;

    // The order matters: a cancel outranks what a hook reported, and a hook's report outranks the
    // engine's error, because a refused access causes both and the hook knows the address.
    if (m.cancelled) return finish({Stop::Cancelled, m.Pc(), 0, ""});
    if (m.pending) return finish(m.pendingOutcome);
    if (e != UC_ERR_OK) {
        return finish(
            {Stop::Fault, m.Pc(), 0, std::string(e == UC_ERR_INSN_INVALID ? "undefined instruction" : uc_strerror(e))});
    }
    // The engine returns no error when its time-out strikes, so this is told from the time taken.
    if (timeoutUs && took >= std::chrono::microseconds(timeoutUs)) return finish({Stop::WallClock, m.Pc(), 0, ""});
    m.executed += count;
    if (m.spent >= limit) return finish({Stop::WallClock, m.Pc(), 0, ""});
    if (m.BudgetLeft() == 0) return finish({Stop::Budget, m.Pc(), 0, ""});
    return {Stop::Running, m.Pc(), 0, ""};
}

uint64_t Core::Executed() const { return m_impl->executed; }

// Hands the code's writes back to the simulator, a page at a time and only where the bytes differ
// from the copy. The copy is then updated, so a second Flush without new writes stores nothing.
void Core::Flush() {
    Impl& m = *m_impl;
    if (!m.uc) return;
    std::vector<uint8_t> now(kPage);
    for (auto& [base, c] : m.chunks) {
        for (uint32_t off = 0; off < Memory::kChunk; off += kPage) {
            // Read-only pages change only through Show(), which keeps them.
            if (!m.IsMemoryPage(c, off) || InWindows(m.readOnly, base + off)) continue;
            if (uc_mem_read(m.uc, base + off, now.data(), kPage) != UC_ERR_OK) continue;
            if (std::memcmp(now.data(), c.was.data() + off, kPage) == 0) continue;
            m.memory.Store(base + off, now.data(), kPage);
            std::memcpy(c.was.data() + off, now.data(), kPage);
        }
    }
}

void Core::Reload(uint32_t address, uint32_t count) {
    Impl& m = *m_impl;
    if (!m.uc || count == 0) return;
    // The code's own writes must reach the simulator first; the load below would overwrite them in
    // the copy and in the engine.
    Flush();
    // 64 bits, so a range up to the top of the address space ends at 0x100000000 instead of
    // wrapping to 0.
    uint64_t end = uint64_t(address) + count;
    for (auto& [base, c] : m.chunks) {
        // Chunks the engine does not hold need nothing: they are loaded when first touched. One
        // that overlaps the range is loaded whole.
        if (base + uint64_t(Memory::kChunk) <= address || base >= end) continue;
        m.memory.Load(base, c.was.data());
        for (uint32_t off = 0; off < Memory::kChunk; off += kPage)
            if (m.IsMemoryPage(c, off)) uc_mem_write(m.uc, base + off, c.was.data() + off, kPage);
    }
    uc_ctl_remove_cache(m.uc, address, uint64_t(address) + count);
}

// Only leaves a request. The stepping thread takes it up before its next slice, so the counters
// are changed by that thread alone.
void Core::Renew() { m_impl->renew = true; }

// The engine drops a stop that comes before it has started, and a step
// checks the flag only before it starts the engine: until the step is over,
// stop again.
void Core::Cancel() {
    // Returns only when no step is under way, so it must not be called from within one, such as
    // from a Memory callback: it would wait for itself. The flag is not cleared again, so later
    // slices end as cancelled too.
    Impl& m = *m_impl;
    // Set before looking at stepping, while Step sets stepping before Slice looks at this flag:
    // whichever comes second sees the other.
    m.cancelled = true;
    while (m.stepping) {
        if (m.uc) uc_emu_stop(m.uc);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace armcore
