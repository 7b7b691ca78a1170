/*
 * Emulates flash memory that changes only through the registers of its controller. Code sets ADDR,
 * SRC and LEN and then writes CMD; Command checks the request, copies the data and leaves a
 * pending operation, which Elapsed counts down in instructions until Finish changes the cells.
 * WithFlash lays the flash over the core's memory for one run. Outside a run, host accesses and
 * saves complete pending work first, while during a run they see it as busy. Stuck bits are forced
 * again after each change of the cells, and refused stores are gathered into one log line that
 * goes out before the next one.
 */
#include "flash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace flashsim {

namespace {

constexpr uint32_t kGranule = 4096;  // the emulated core maps memory in such pages

const char* BitName(Status bit) {
    switch (bit) {
        case kElock:
            return "ELOCK";
        case kEerase:
            return "EERASE";
        case kEprog:
            return "EPROG";
        default:
            return "ECMD";
    }
}

// One unsigned comparison tests both ends: an address below first wraps to a huge value, as 0x0FFF
// - 0x1000 = 0xFFFFFFFF. A size of 0 matches nothing.
bool Within(uint32_t address, uint32_t first, uint32_t size) { return address - first < size; }

// The host's view of a program's source: its own memory, nothing to show.
class PlainAccess : public armcore::DeviceAccess {
public:
    explicit PlainAccess(const Flash::PlainRead& read) : m_read(read) {}
    void Read(uint32_t address, uint8_t* out, uint32_t count) override { m_read(address, out, count); }
    void Show(uint32_t, const uint8_t*, uint32_t) override {}

private:
    // Held by reference, so the caller's function must outlive this object.
    const Flash::PlainRead& m_read;
};

bool RenameOver(const std::string& from, const std::string& to) {
#ifdef _WIN32
    // The plain rename on Windows fails when the target exists, so replacing is asked for here.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

int ProcessId() {
#ifdef _WIN32
    return _getpid();
#else
    return int(::getpid());
#endif
}

}  // namespace

std::string Hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", unsigned(v));
    return b;
}

uint32_t Region::Size() const {
    uint64_t n = 0;
    for (const SectorRun& s : sectors) n += uint64_t(s.size) * s.count;
    // Summed in 64 bits. A total of 4 GiB or more does not fit and becomes 0, which makes the
    // region match no address.
    return n > 0xFFFFFFFFull ? 0 : uint32_t(n);
}

uint32_t Region::SectorCount() const {
    uint64_t n = 0;
    for (const SectorRun& s : sectors) n += s.count;
    return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(n);
}

// Covers the registers and the page latch, rounded up to whole 4096-byte pages: a sum of 4097
// would give 8192.
uint32_t Region::RegsSize() const { return (kLatchOffset + page + kGranule - 1) / kGranule * kGranule; }

Region DefaultRegion(bool cortexM, unsigned index) {
    Region r;
    r.base = cortexM ? 0x00000000 : 0x01000000;
    // 16 x 4 KiB and 7 x 64 KiB make 512 KiB in 23 sectors.
    r.sectors = {{4096, 16}, {65536, 7}};
    r.page = 256;
    r.chipId = cortexM ? 0x4B570001 : 0x4B570101;
    // Register blocks are 0x2000 apart: index 1 on a Cortex-M is at 0x40012000.
    r.regs = (cortexM ? 0x40010000 : 0xF0010000) + 0x2000 * index;
    return r;
}

// ---- the flash ------------------------------------------------------------------

Flash::Flash(std::vector<Region> regions) : m_regions(std::move(regions)) {
    for (const Region& r : m_regions) {
        m_cells.emplace_back(r.Size(), 0xFF);
        Controller c;
        c.locks.assign(kLockRegisters, 0);
        // Sector 35 is bit 3 of lock register 1. Numbers beyond the last lock register are
        // skipped.
        for (uint32_t s : r.locked)
            if (s < kLockRegisters * 32) c.locks[s / 32] |= 1u << (s % 32);
        c.latch.assign(r.page, 0xFF);
        m_controllers.push_back(std::move(c));
    }
}

bool Flash::AddFault(const Fault& fault, std::string& why) {
    // A power loss is counted in pages and has no address to check. For the other kinds this check
    // is what lets Stick use Cell without testing for null.
    if (fault.kind != Fault::Kind::PowerLoss && RegionOf(fault.address) < 0) {
        why = "fault address " + Hex8(fault.address) + " is not in the flash";
        return false;
    }
    m_faults.push_back(fault);
    // A stuck bit shows at once; the other kinds wait for an erase or a programmed page.
    if (fault.kind == Fault::Kind::StuckBit) Stick(fault.address, 1);
    return true;
}

int Flash::RegionOf(uint32_t address) const {
    for (size_t i = 0; i < m_regions.size(); ++i)
        if (Within(address, m_regions[i].base, m_regions[i].Size())) return int(i);
    return -1;
}

int Flash::BlockOf(uint32_t address) const {
    for (size_t i = 0; i < m_regions.size(); ++i)
        if (Within(address, m_regions[i].regs, m_regions[i].RegsSize())) return int(i);
    return -1;
}

bool Flash::Claims(uint32_t address) const { return RegionOf(address) >= 0 || BlockOf(address) >= 0; }

// Points into the region's cells, so it may be used only up to the end of that region.
uint8_t* Flash::Cell(uint32_t address) {
    int i = RegionOf(address);
    return i < 0 ? nullptr : &m_cells[size_t(i)][address - m_regions[size_t(i)].base];
}

// Walks the sectors from the base. In the default Cortex-M region, address 0x12345 lies past the
// 16 small sectors, which end at 0x10000, and gives sector 16 with first 0x10000 and size 65536.
// An address past the end returns the sector count and leaves first and size untouched.
uint32_t Flash::SectorOf(const Region& r, uint32_t address, uint32_t* first, uint32_t* size) const {
    uint32_t offset = address - r.base, start = 0, number = 0;
    for (const SectorRun& run : r.sectors) {
        for (uint32_t k = 0; k < run.count; ++k, ++number, start += run.size) {
            if (offset - start < run.size) {
                if (first) *first = r.base + start;
                if (size) *size = run.size;
                return number;
            }
        }
    }
    return number;
}

bool Flash::Locked(unsigned region, uint32_t sector) const {
    const Controller& c = m_controllers[region];
    // A sector beyond the last lock register counts as unlocked.
    return sector / 32 < c.locks.size() && (c.locks[sector / 32] >> (sector % 32) & 1);
}

// Forces the stuck bits that lie in the given range. Loading, erasing and programming each call it
// after changing cells, since otherwise the bit would take the new value.
void Flash::Stick(uint32_t address, uint32_t count) {
    for (const Fault& f : m_faults) {
        if (f.kind != Fault::Kind::StuckBit || !Within(f.address, address, count)) continue;
        uint8_t* cell = Cell(f.address);
        *cell = uint8_t((*cell & ~(1u << f.bit)) | (f.value << f.bit));
    }
}

void Flash::Note(const std::string& line) {
    // Puts out the gathered refusals first, so the log keeps the order of events.
    FlushLog();
    if (log) log(line);
}

void Flash::Refused(bool byCode, uint32_t address, uint32_t count, uint32_t pc) {
    RefusedRun& r = m_refused;
    // Only a store from the same side that starts where the run ended is joined. Byte stores at
    // 0x100, 0x101 and 0x102 become one line of 3 bytes at 0x00000100, with the pc of the first.
    if (r.count && r.byCode == byCode && r.first + r.count == address) {
        r.count += count;
        return;
    }
    FlushLog();
    r = {byCode, address, count, pc};
}

void Flash::FlushLog() {
    RefusedRun& r = m_refused;
    if (!r.count) return;
    const std::string what = r.byCode ? "store of " + std::to_string(r.count) + " byte(s) at " + Hex8(r.first) +
                                            " by the code at pc " + Hex8(r.pc)
                                      : "write of " + std::to_string(r.count) + " byte(s) at " + Hex8(r.first);
    // Cleared before the callback, so a flush from inside it finds nothing to repeat.
    r.count = 0;
    if (log) log("flash: " + what + " ignored: flash changes only through its controller");
}

// ---- files ------------------------------------------------------------------------

bool Flash::LoadFile(const std::string& path, std::string& why) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        // A missing file is a first start, not an error; other failures to open are.
        if (errno == ENOENT) {
            Note("flash: " + path + " does not exist yet: the flash starts erased");
            return true;
        }
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    uint64_t got = 0, total = 0;
    // The file holds the regions one after another in their order. A short file leaves the
    // remaining cells as they were.
    for (std::vector<uint8_t>& cells : m_cells) {
        total += cells.size();
        got += std::fread(cells.data(), 1, cells.size(), f);
    }
    // The regions have taken all they can hold, so one more byte means the file is too long.
    const bool longer = std::fgetc(f) != EOF;
    std::fclose(f);
    if (longer) {
        why = path + " holds more than the flash's " + std::to_string(total) + " bytes";
        return false;
    }
    // The file may disagree with the stuck bits, which win.
    for (size_t i = 0; i < m_regions.size(); ++i) Stick(m_regions[i].base, m_regions[i].Size());
    Note("flash: loaded " + std::to_string(got) + " of " + std::to_string(total) + " byte(s) from " + path);
    return true;
}

bool Flash::SaveFile(const std::string& path, std::string& why) {
    // Outside a run no instructions pass to finish a pending operation, so it is completed here
    // and its result gets into the file.
    if (!m_running) Settle(nullptr);
    // Written under a temporary name and renamed at the end, so a failed save leaves the old file
    // whole. The process id keeps two simulators from sharing the name.
    const std::string tmp = path + ".tmp" + std::to_string(ProcessId());
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        why = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    uint64_t total = 0;
    for (const std::vector<uint8_t>& cells : m_cells) {
        ok = ok && std::fwrite(cells.data(), 1, cells.size(), f) == cells.size();
        total += cells.size();
    }
    // The call stands before ok so that it runs even after an earlier failure; for fclose below,
    // that is what releases the file.
    ok = std::fflush(f) == 0 && ok;
#ifndef _WIN32
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    ok = ::fsync(fileno(f)) == 0 && ok;
#endif
    ok = std::fclose(f) == 0 && ok;
    if (!ok || !RenameOver(tmp, path)) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(tmp.c_str());
        return false;
    }
    Note("flash: saved " + std::to_string(total) + " byte(s) to " + path);
    return true;
}

// ---- the bus ------------------------------------------------------------------------

void Flash::Split(uint32_t address, uint64_t count,
                  const std::function<void(Area, uint32_t, uint32_t, uint64_t)>& part) const {
    // Cuts a range where the kind of memory changes. With flash at 0 to 0x7FFFF, 8 bytes from
    // 0x7FFFC give an array part of 4 and then an outside part of 4 at 0x80000 with offset 4.
    uint64_t offset = 0;
    while (offset < count) {
        const uint32_t at = address + uint32_t(offset);
        Area area = Area::Outside;
        uint64_t room = (1ull << 32) - at;  // to the top of the address space, where addresses wrap
        for (const Region& r : m_regions) {
            const std::pair<uint32_t, uint32_t> spans[] = {{r.base, r.Size()}, {r.regs, r.RegsSize()}};
            for (int k = 0; k < 2; ++k) {
                const uint32_t first = spans[k].first, size = spans[k].second;
                if (Within(at, first, size)) {
                    area = k == 0 ? Area::Array : Area::Registers;
                    room = uint64_t(first) + size - at;
                } else if (first > at && area == Area::Outside) {
                    // Outside the flash, a part ends at the nearest array or register block above
                    // it.
                    room = std::min<uint64_t>(room, first - at);
                }
            }
            // The area is settled, so later regions must not be looked at.
            if (area != Area::Outside) break;
        }
        const uint64_t n = std::min<uint64_t>(room, count - offset);
        part(area, at, uint32_t(std::min<uint64_t>(n, 0xFFFFFFFFull)), offset);
        offset += n;
    }
}

void Flash::HostRead(uint32_t address, uint8_t* out, uint64_t count, const PlainRead& plainRead) {
    // Outside a run the host sees the finished result; during one, the operation keeps its time
    // and BUSY stays visible.
    if (!m_running) Settle(nullptr);
    FlushLog();
    Split(address, count, [&](Area area, uint32_t at, uint32_t n, uint64_t off) {
        if (area == Area::Outside) {
            plainRead(at, out + off, n);
        } else if (area == Area::Array) {
            ArrayRead(at, out + off, n);
        } else {
            // Reading registers has no side effects, so the host may take them byte by byte.
            for (uint32_t i = 0; i < n; ++i) out[off + i] = uint8_t(RegisterRead(at + i, 1));
        }
    });
}

void Flash::HostWrite(uint32_t address, const uint8_t* in, uint64_t count, const PlainRead& plainRead,
                      const PlainWrite& plainWrite) {
    if (!m_running) Settle(nullptr);
    // Lets a program command written by the host fetch its source from the host's view of memory.
    PlainAccess ram(plainRead);
    Split(address, count, [&](Area area, uint32_t at, uint32_t n, uint64_t off) {
        if (area == Area::Outside) {
            plainWrite(at, in + off, n);
            return;
        }
        if (area == Area::Array) {
            Refused(false, at, n, 0);
            return;
        }
        for (uint32_t i = 0; i < n;) {
            const uint8_t* p = in + off + i;
            // The control registers take only aligned words, so bytes are joined where possible. 6
            // bytes at register offset 0x0C become one word there and two single bytes at 0x10,
            // which RegisterWrite ignores with a log line each.
            const unsigned size = (at + i) % 4 == 0 && n - i >= 4 ? 4 : 1;
            const uint32_t v = size == 4 ? p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24 : p[0];
            RegisterWrite(at + i, size, v, ram);
            i += size;
        }
    });
}

void Flash::ArrayRead(uint32_t address, uint8_t* out, uint32_t count) const {
    for (size_t i = 0; i < m_regions.size(); ++i) {
        const Region& r = m_regions[i];
        const uint64_t lo = std::max<uint64_t>(address, r.base);
        // The ends are computed in 64 bits, so a range that touches the top of the address space
        // does not wrap. Bytes of out that are in no region stay as they are.
        const uint64_t hi = std::min<uint64_t>(uint64_t(address) + count, uint64_t(r.base) + r.Size());
        if (lo < hi) std::memcpy(out + (lo - address), m_cells[i].data() + (lo - r.base), size_t(hi - lo));
    }
}

// ---- the controller ----------------------------------------------------------------

uint32_t Flash::RegisterRead(uint32_t address, unsigned size) {
    const int b = BlockOf(address);
    if (b < 0) return 0;
    const uint32_t offset = address - m_regions[size_t(b)].regs;
    // Joins two neighbouring words so that an unaligned read may cross between them: 2 bytes at
    // offset 7 take the words at 4 and 8, shift by 24 bits and keep 16.
    uint64_t v = ReadWord(unsigned(b), offset & ~3u) | uint64_t(ReadWord(unsigned(b), (offset & ~3u) + 4)) << 32;
    v >>= 8 * (offset & 3);
    return size >= 4 ? uint32_t(v) : uint32_t(v & ((1ull << (8 * size)) - 1));
}

uint32_t Flash::ReadWord(unsigned region, uint32_t offset) const {
    const Region& r = m_regions[region];
    const Controller& c = m_controllers[region];
    switch (offset) {
        case 0x00:
            return r.chipId;
        case 0x04:
            // BUSY is never stored but follows the pending operation, so the two cannot disagree.
            return c.status | (c.pending.active ? uint32_t(kBusy) : 0u);
        case 0x0C:
            return c.addr;
        case 0x10:
            return c.src;
        case 0x14:
            return c.len;
        case 0x18:
            return r.page;
        case 0x1C:
            return r.base;
        case 0x20:
            return r.Size();
        default:
            break;
    }
    if (offset >= 0x40 && offset < 0x40 + 4 * kLockRegisters) return c.locks[(offset - 0x40) / 4];
    return 0;  // CMD and the latch read as 0
}

void Flash::RegisterWrite(uint32_t address, unsigned size, uint32_t value, armcore::DeviceAccess& core) {
    const int b = BlockOf(address);
    if (b < 0) return;
    const Region& r = m_regions[size_t(b)];
    const uint32_t offset = address - r.regs;
    // The latch takes any size and alignment, low byte first; bytes past the page are dropped.
    if (offset >= kLatchOffset) {
        for (unsigned i = 0; i < size; ++i)
            if (offset - kLatchOffset + i < r.page) m_controllers[size_t(b)].latch[offset - kLatchOffset + i] = uint8_t(value >> (8 * i));
        return;
    }
    if (size != 4 || offset % 4) {
        Note("flash: " + std::to_string(size) + "-byte write at " + Hex8(address) +
             " ignored: the controller's registers take aligned words");
        return;
    }
    WriteWord(unsigned(b), offset, value, &core);
}

void Flash::WriteWord(unsigned region, uint32_t offset, uint32_t value, armcore::DeviceAccess* core) {
    const Region& r = m_regions[region];
    Controller& c = m_controllers[region];
    switch (offset) {
        case 0x04:
            // Writing 1 clears a status bit. BUSY is masked out because code cannot end an
            // operation this way.
            c.status &= ~(value & ~uint32_t(kBusy));
            return;
        case 0x08:
            // Takes ADDR, SRC and LEN as they stand now, so they have to be written before CMD.
            Command(region, value, core);
            return;
        case 0x0C:
            c.addr = value;
            return;
        case 0x10:
            c.src = value;
            return;
        case 0x14:
            c.len = value;
            return;
        default:
            break;
    }
    if (offset >= 0x40 && offset < 0x40 + 4 * kLockRegisters) {
        const uint32_t n = (offset - 0x40) / 4, sectors = r.SectorCount();
        // Only bits of sectors that exist can be set: with 23 sectors, register 0 keeps the mask
        // 0x007FFFFF and register 1 stays 0.
        const uint32_t have = sectors <= 32 * n ? 0 : std::min<uint32_t>(32, sectors - 32 * n);
        // A full register is a case of its own because shifting a 32-bit value by 32 is undefined.
        c.locks[n] = value & (have == 32 ? ~0u : (1u << have) - 1);
    }
}

// Adds the error bit to the status, where it stays until the code clears it. A pending operation
// is not touched.
void Flash::Refuse(unsigned region, uint32_t value, Status bit, const std::string& why) {
    m_controllers[region].status |= bit;
    Note("flash: command " + Hex8(value) + " refused: " + why + " (" + BitName(bit) + ")");
}

void Flash::Command(unsigned region, uint32_t value, armcore::DeviceAccess* core) {
    const Region& r = m_regions[region];
    Controller& c = m_controllers[region];
    // After a power loss, commands have no effect and leave no trace in status or log.
    if (m_powerLost) return;
    if (c.pending.active) return Refuse(region, value, kEcmd, "the controller is busy");
    if (value >> 24 != kCmdKey) return Refuse(region, value, kEcmd, "no key 0x5A in bits 31-24");
    const uint32_t op = value & 0x00FFFFFF;
    Pending p;
    p.cmd = value;
    const bool inFlash = Within(c.addr, r.base, r.Size());
    uint32_t first = 0, size = 0;
    const uint32_t sector = inFlash ? SectorOf(r, c.addr, &first, &size) : 0;
    const std::string sectorText = "sector " + std::to_string(sector) + " at " + Hex8(first);
    switch (op) {
        // Completes at once, without a busy time.
        case kLatchClear:
            std::fill(c.latch.begin(), c.latch.end(), 0xFF);
            c.status |= kDone;
            return;
        case kEraseSector:
            if (!inFlash) return Refuse(region, value, kEcmd, "ADDR " + Hex8(c.addr) + " is not in the flash");
            if (Locked(region, sector)) return Refuse(region, value, kElock, sectorText + " is locked");
            // The sector's start is kept, so any ADDR inside the sector selects it.
            p.address = first;
            p.left = kTick + uint64_t(r.sectorUs) * kInstructionsPerUs;
            break;
        case kEraseChip:
            // One locked sector refuses the whole chip erase before anything is changed.
            for (uint32_t s = 0; s < r.SectorCount(); ++s)
                if (Locked(region, s)) return Refuse(region, value, kElock, "sector " + std::to_string(s) + " is locked");
            p.address = r.base;
            // The time grows with the number of sectors: 23 sector times for the default region.
            p.left = kTick + uint64_t(r.sectorUs) * kInstructionsPerUs * r.SectorCount();
            break;
        case kProgramLatch:
        case kProgramRam: {
            if (!inFlash) return Refuse(region, value, kEcmd, "ADDR " + Hex8(c.addr) + " is not in the flash");
            // The last test keeps the data within one page. With 256-byte pages, 16 bytes at page
            // offset 0xF0 just fit (240 + 16 = 256), while 32 would reach 272 and are refused.
            if (c.addr % 4 || c.len % 4 || c.len == 0 || c.len > r.page || (c.addr - r.base) % r.page + c.len > r.page)
                return Refuse(region, value, kEcmd,
                              "ADDR " + Hex8(c.addr) + " and LEN " + std::to_string(c.len) +
                                  " must be multiples of 4 within one page of " + std::to_string(r.page));
            if (Locked(region, sector)) return Refuse(region, value, kElock, sectorText + " is locked");
            p.address = c.addr;
            p.data.resize(c.len);
            if (op == kProgramLatch) {
                // Latch bytes keep their place in the page: programming at page offset 16 starts
                // with latch byte 16.
                const uint32_t at = (c.addr - r.base) % r.page;
                std::copy(c.latch.begin() + at, c.latch.begin() + at + c.len, p.data.begin());
            } else {
                p.source = c.src;
                // The source is read now, not at the end, so code that changes it while the
                // controller is busy does not change what is programmed.
                if (core) core->Read(c.src, p.data.data(), c.len);
            }
            p.left = kTick + uint64_t(r.pageUs) * kInstructionsPerUs;
            break;
        }
        default:
            return Refuse(region, value, kEcmd, "unknown operation " + std::to_string(op));
    }
    // The tick the command came in does not count: BUSY lasts the busy
    // time at least, and less than a tick more.
    p.active = true;
    // Only DONE is cleared by a new operation; earlier error bits stay until the code writes 1 to
    // them.
    c.status &= ~uint32_t(kDone);
    c.pending = std::move(p);
}

void Flash::Elapsed(uint64_t instructions, armcore::DeviceAccess& core) {
    for (size_t i = 0; i < m_controllers.size(); ++i) {
        Pending& p = m_controllers[i].pending;
        if (!p.active) continue;
        // Equal counts finish the operation. Instructions beyond its end are not carried over to
        // anything.
        if (p.left > instructions) {
            p.left -= instructions;
        } else {
            Finish(unsigned(i), &core);
        }
    }
}

// The number of instructions until the next pending operation ends, or UINT64_MAX when none is
// pending.
uint64_t Flash::Quiet() const {
    uint64_t quiet = UINT64_MAX;
    for (const Controller& c : m_controllers)
        if (c.pending.active) quiet = std::min(quiet, c.pending.left);
    return quiet;
}

// Finishes pending work whatever time it has left. With a null core the cells change but nothing
// is shown to a core.
void Flash::Settle(armcore::DeviceAccess* core) {
    for (size_t i = 0; i < m_controllers.size(); ++i)
        if (m_controllers[i].pending.active) Finish(unsigned(i), core);
}

void Flash::EraseSector(unsigned region, uint32_t sector, armcore::DeviceAccess* core, bool& failed) {
    const Region& r = m_regions[region];
    uint32_t first = r.base, size = 0, number = 0;
    for (const SectorRun& run : r.sectors) {
        // Goes from number to address, the reverse of SectorOf. Sector 17 of the default region
        // skips the run of 16 small ones (0x10000) and then one of 64 KiB, which gives base +
        // 0x20000.
        if (sector - number < run.count) {
            first += (sector - number) * run.size;
            size = run.size;
            break;
        }
        first += run.size * run.count;
        number += run.count;
    }
    const std::string what = "sector at " + Hex8(first) + " (" + std::to_string(size) + " bytes)";
    for (const Fault& f : m_faults) {
        if (f.kind == Fault::Kind::EraseFails && Within(f.address, first, size)) {
            // Set but never cleared here, so during a chip erase one failure outlasts the sectors
            // that follow. The failing sector keeps its contents.
            failed = true;
            Note("flash: erase of the " + what + " failed (injected fault)");
            return;
        }
    }
    std::memset(Cell(first), 0xFF, size);
    // Before Show, so that the core gets the cells with their stuck bits.
    Stick(first, size);
    if (core) core->Show(first, Cell(first), size);
    Note("flash: erased the " + what);
}

void Flash::Finish(unsigned region, armcore::DeviceAccess* core) {
    const Region& r = m_regions[region];
    Controller& c = m_controllers[region];
    Pending p = std::move(c.pending);
    // The operation is over before its effects are reported, so a callback below that reads the
    // status no longer finds BUSY.
    c.pending = Pending();
    const uint32_t op = p.cmd & 0x00FFFFFF;
    if (op == kEraseSector || op == kEraseChip) {
        bool failed = false;
        if (op == kEraseSector) {
            EraseSector(region, SectorOf(r, p.address, nullptr, nullptr), core, failed);
        } else {
            // A failed sector does not stop the rest; the chip erase then ends with EERASE instead
            // of DONE.
            for (uint32_t s = 0; s < r.SectorCount(); ++s) EraseSector(region, s, core, failed);
        }
        c.status |= failed ? kEerase : kDone;
        return;
    }
    uint8_t* cells = Cell(p.address);
    // Programming can only clear bits: 0xF0 programmed with 0x3C becomes 0x30. Getting ones back
    // takes an erase.
    for (size_t i = 0; i < p.data.size(); ++i) cells[i] &= p.data[i];
    Stick(p.address, uint32_t(p.data.size()));
    if (core) core->Show(p.address, cells, uint32_t(p.data.size()));
    c.status |= kDone;
    ++m_programmed;
    Note("flash: programmed " + std::to_string(p.data.size()) + " byte(s) at " + Hex8(p.address) +
         (op == kProgramLatch ? " from the latch" : " from " + Hex8(p.source)));
    for (const Fault& f : m_faults) {
        // Pages are counted over all regions, and the loss comes after the page that reaches the
        // count has been written. The flag lets it happen only once.
        if (f.kind == Fault::Kind::PowerLoss && f.pages == m_programmed && !m_powerLost) {
            m_powerLost = true;
            Note("flash: power lost after " + std::to_string(m_programmed) + " programmed page(s)");
            if (powerLost) powerLost();
        }
    }
}

void Flash::StoreRefused(uint32_t address, unsigned size, uint32_t pc) { Refused(true, address, size, pc); }

// ---- as the core sees it -------------------------------------------------------------

WithFlash::WithFlash(armcore::Memory& inner, Flash& flash) : m_inner(inner), m_flash(flash) {
    // Work the host started before the run is completed first; from the next line on, host
    // accesses no longer cut an operation short.
    m_flash.Settle(nullptr);
    m_flash.SetRunning(true);
}

WithFlash::~WithFlash() {
    m_flash.SetRunning(false);
    // Puts out refused stores still being gathered, so they are logged by the end of the run. A
    // pending operation stays until the next host access, save or run settles it.
    m_flash.FlushLog();
}

bool WithFlash::Load(uint32_t base, uint8_t* out) {
    // The inner memory fills the chunk first and the flash is laid over it, so the flash wins
    // where both have bytes. One flash byte is enough to report the chunk as held.
    bool held = m_inner.Load(base, out);
    m_flash.Split(base, kChunk, [&](Flash::Area area, uint32_t at, uint32_t n, uint64_t off) {
        if (area != Flash::Area::Array) return;
        m_flash.ArrayRead(at, out + off, n);
        held = true;
    });
    return held;
}

void WithFlash::Store(uint32_t address, const uint8_t* in, uint32_t count) {
    m_flash.Split(address, count, [&](Flash::Area area, uint32_t at, uint32_t n, uint64_t off) {
        // Bytes that fall on the array or the registers are left out, so the inner memory never
        // gets a hidden copy of them.
        if (area == Flash::Area::Outside) m_inner.Store(at, in + off, n);
    });
}

std::vector<armcore::Window> WithFlash::Registers() const {
    std::vector<armcore::Window> w;
    for (const Region& r : m_flash.Regions()) w.push_back({r.regs, r.RegsSize()});
    return w;
}

std::vector<armcore::Window> WithFlash::ReadOnly() const {
    std::vector<armcore::Window> w;
    for (const Region& r : m_flash.Regions()) w.push_back({r.base, r.Size()});
    return w;
}

uint32_t WithFlash::RegisterRead(uint32_t address, unsigned size, armcore::DeviceAccess&) {
    return m_flash.RegisterRead(address, size);
}

void WithFlash::RegisterWrite(uint32_t address, unsigned size, uint32_t value, armcore::DeviceAccess& core) {
    m_flash.RegisterWrite(address, size, value, core);
}

void WithFlash::StoreRefused(uint32_t address, unsigned size, uint32_t pc) { m_flash.StoreRefused(address, size, pc); }

void WithFlash::Elapsed(uint64_t instructions, armcore::DeviceAccess& core) { m_flash.Elapsed(instructions, core); }

}  // namespace flashsim
