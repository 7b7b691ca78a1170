/*
 * Erases, programs, verifies and blank-checks flash by way of the runner. Flash() first works out
 * on the host what each touched sector or page is to hold, reading back what an erase would
 * destroy, then erases, programs and verifies from that plan. An image or range is checked before
 * anything is sent, and the runner is loaded once. Erase and program phases sit between Init and
 * UnInit, with Begin and End framing their progress. When one of these fails, a ToolError ends the
 * job and the UnInit that would follow is not sent.
 */
#include "tool/flash_sequence.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "firmware/flash_algo.h"
#include "tool/messages.h"
#include "tool/transfer.h"

namespace {

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string Range(uint32_t address, uint64_t end) { return Hex(address) + "-" + Hex(static_cast<uint32_t>(end - 1)); }

// Half-open ranges, so ones that only touch do not overlap: 0x0 to 0x1000 and 0x1000 to 0x2000
// give false. The ends are 64-bit lest address plus size wrap.
bool Overlaps(uint32_t a, uint64_t aEnd, uint32_t b, uint64_t bEnd) { return a < bEnd && b < aEnd; }

bool AllErased(const uint8_t* data, size_t size, uint8_t erased)
{
    return std::all_of(data, data + size, [erased](uint8_t b) { return b == erased; });
}

// Consecutive sectors into runs of equal size, so that one runner call erases a run.
std::vector<std::vector<const FlashSector*>> Runs(const std::vector<const FlashSector*>& sectors)
{
    // Each sector is compared with the last of the current run only, so the input has to ascend.
    // Three 4 KiB sectors from 0x0 and a 64 KiB one at 0x10000 make two runs, for a runner call
    // has a single step.
    std::vector<std::vector<const FlashSector*>> runs;
    for (const FlashSector* s : sectors) {
        if (!runs.empty() && runs.back().back()->End() == s->address && runs.back().back()->size == s->size)
            runs.back().push_back(s);
        else
            runs.push_back({s});
    }
    return runs;
}

// Adds bytes to a list of ascending segments, joining touching ones.
void Append(std::vector<Segment>& runs, uint32_t address, const uint8_t* data, uint32_t size)
{
    // Looks at the last segment only: bytes have to come in ascending address order, which Flash
    // gets from its sorted map.
    if (!runs.empty() && runs.back().End() == address)
        runs.back().data.insert(runs.back().data.end(), data, data + size);
    else
        runs.push_back(Segment{address, std::vector<uint8_t>(data, data + size)});
}

}  // namespace

// The common reflected CRC-32 (polynomial 0xEDB88320, all ones in, inverted out), one table lookup
// per byte; the ASCII digits 123456789 give 0xCBF43926. The runner's CRC has to agree with it,
// since VerifyRanges and BlankCheck compare the two for equality.
uint32_t HostCrc32(const uint8_t* data, size_t size)
{
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void CheckFlashImage(const Image& image, const FlashAlgorithm& a, const RamWindow& ram)
{
    if (image.segments.empty()) throw ToolError{kExitUsage, "the image holds no bytes to flash"};
    for (const Segment& s : image.segments) {
        if (Overlaps(s.address, uint64_t{s.address} + s.data.size(), ram.address, uint64_t{ram.address} + ram.size)) {
            const uint32_t at = std::max(s.address, ram.address);
            throw ToolError{kExitUsage, "the image's bytes at " + Hex(at) + " overlap the RAM that flashing needs (" +
                                            Range(ram.address, uint64_t{ram.address} + ram.size) +
                                            "); nothing was sent",
                            {{"address", at}}};
        }
        uint32_t outside = 0;
        bool bad = false;
        if (s.address < a.base) {
            outside = s.address, bad = true;
        } else if (uint64_t{s.address} + s.data.size() > a.End()) {
            // The first byte that falls outside: with flash up to 0x7FFFF, 0x200 bytes from
            // 0x7FF00 report 0x80000, while a segment that starts at 0x90000 reports 0x90000.
            outside = std::max(s.address, a.End()), bad = true;
        }
        if (bad)
            throw ToolError{kExitUsage, "the image's bytes at " + Hex(outside) + " lie outside the flash (" +
                                            Range(a.base, a.End()) + ", " + a.deviceName + "); nothing was sent",
                            {{"address", outside}}};
    }
}

void CheckFlashRange(uint32_t address, uint32_t length, const FlashAlgorithm& a)
{
    if (length == 0) throw ToolError{kExitUsage, "the length must not be 0"};
    // The sum is taken in 64 bits so that a huge length cannot wrap back inside. If the start is
    // inside, the address reported is the first one past the flash, otherwise the start itself.
    if (!a.Contains(address) || uint64_t{address} + length > a.End())
        throw ToolError{kExitUsage, Range(address, uint64_t{address} + length) + " is not inside the flash (" +
                                        Range(a.base, a.End()) + ", " + a.deviceName + ")",
                        {{"address", a.Contains(address) ? a.End() : address}}};
}

// Keeps references to the link, the algorithm and the reporter, so they have to outlive the
// Flasher. The runner is built here too, so a missing runner image throws before this class has
// sent anything.
Flasher::Flasher(FlashLink& link, const FlashAlgorithm& algorithm, const RamPlan& ram, CoreKind core,
                 FlashReporter& reporter)
    : m_link(link),
      m_algorithm(algorithm),
      m_ram(ram),
      m_reporter(reporter),
      m_runner(link, algorithm, ram, core, RunnerImage(core))
{
}

void Flasher::Load()
{
    // One load serves all jobs of this Flasher. The flag is set after the writes, so a load that
    // throws is tried again by the next job.
    if (m_loaded) return;
    m_reporter.Note("loading the runner at " + Hex(m_ram.runner) + " and the algorithm at " + Hex(m_ram.algorithm) +
                    "; buffer of " + std::to_string(m_ram.bufferSize) + " bytes at " + Hex(m_ram.buffer));
    m_runner.Load();
    m_loaded = true;
}

void Flasher::Begin(const std::string& phase, uint64_t total) { m_reporter.Begin(phase, total); }

TransferFigures Flasher::End() { return m_reporter.End(); }

// Calls that fit the link's wait for one run, each allowed `timeoutMs`.
uint32_t Flasher::PerCall(uint32_t timeoutMs) const
{
    // A zero time-out counts as 1 ms to keep the division defined. A wait of 400 ms at 100 ms per
    // call gives 4 calls; 1000 ms per call gives 0, raised to 1 as a single call cannot be split.
    const uint32_t each = timeoutMs == 0 ? 1 : timeoutMs;
    return std::max<uint32_t>(1, m_link.RunLimitMs() / each);
}

std::string Flasher::SectorName(uint32_t address) const
{
    const FlashSector* s = m_algorithm.SectorAt(address);
    if (s == nullptr) return "address " + Hex(address);
    const size_t index = static_cast<size_t>(s - m_algorithm.sectors.data());
    return "sector " + std::to_string(index) + " (" + Range(s->address, s->End()) + ")";
}

void Flasher::Init(uint32_t function)
{
    ++m_report.calls;
    // The function code tells the algorithm which kind of work follows, so erase and program each
    // get their own Init. The erase time-out serves as the wait, as FlashAlgorithm holds none for
    // Init.
    const auto out = m_runner.Call("Init", m_algorithm.functions.init, {m_algorithm.base, 0, function, 0}, 1, 0,
                                   m_algorithm.eraseTimeoutMs);
    if (out.result != 0) {
        char text[200];
        std::snprintf(text, sizeof text, "Init(%s, 0, %u) returned %u: the algorithm did not start (%s)",
                      Hex(m_algorithm.base).c_str(), function, out.result, m_algorithm.origin.c_str());
        throw ToolError{kExitTransfer, text, {{"result", out.result}}};
    }
}

void Flasher::UnInit(uint32_t function)
{
    ++m_report.calls;
    const auto out =
        m_runner.Call("UnInit", m_algorithm.functions.uninit, {function, 0, 0, 0}, 1, 0, m_algorithm.eraseTimeoutMs);
    if (out.result != 0)
        throw ToolError{kExitTransfer, "UnInit(" + std::to_string(function) + ") returned " + std::to_string(out.result),
                        {{"result", out.result}}};
}

void Flasher::EraseSectors(const std::vector<const FlashSector*>& sectors)
{
    const uint32_t most = PerCall(m_algorithm.eraseTimeoutMs);
    for (const auto& run : Runs(sectors)) {
        for (size_t i = 0; i < run.size();) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(most, run.size() - i));
            const FlashSector& first = *run[i];
            ++m_report.calls;
            const auto out = m_runner.Call("EraseSector(" + Hex(first.address) + ")", m_algorithm.functions.eraseSector,
                                           {first.address, 0, 0, 0}, n, first.size, m_algorithm.eraseTimeoutMs);
            // The runner stops at the first nonzero return and counts that call, so the sectors
            // done are one fewer: failing on the third of 4 gives calls 3 and done 2, and r0 names
            // the third sector.
            const uint32_t done = out.result == 0 ? n : out.calls - 1;
            m_report.sectorsErased += done;
            m_reporter.Advance(uint64_t{done} * first.size);
            if (out.result != 0)
                throw ToolError{kExitTransfer,
                                "EraseSector(" + Hex(out.r0) + ") returned " + std::to_string(out.result) + ": " +
                                    SectorName(out.r0) + " was not erased (locked or failed)",
                                {{"address", out.r0}, {"result", out.result}}};
            i += n;
        }
    }
}

void Flasher::Program(const std::vector<Segment>& runs)
{
    // Fills the RAM buffer, then programs from it in batches of pages. With pages of 1024, a
    // 4096-byte buffer and 3 calls per batch, 10240 bytes go in chunks of 4096, 4096 and 2048, the
    // first as 3 pages and then 1.
    const uint32_t page = m_algorithm.pageSize;
    const uint32_t most = PerCall(m_algorithm.programTimeoutMs);
    for (const Segment& run : runs) {
        const uint32_t size = static_cast<uint32_t>(run.data.size());
        for (uint32_t done = 0; done < size;) {
            // The buffer size and each run's length have to be whole pages. A rest shorter than a
            // page would give 0 pages below, and `at` would not move on.
            const uint32_t chunk = std::min(m_ram.bufferSize, size - done);
            for (uint32_t sent = 0; sent < chunk;) {
                const uint32_t n = std::min(kTransferChunk, chunk - sent);
                m_link.Write(m_ram.buffer + sent, run.data.data() + done + sent, n);
                sent += n;
                m_reporter.Advance(n);
            }
            for (uint32_t at = 0; at < chunk;) {
                const uint32_t pages = std::min(most, (chunk - at) / page);
                const uint32_t address = run.address + done + at;
                ++m_report.calls;
                // r0 and r2 advance together by a page, so flash address and buffer address stay
                // in step; r1, the page size, stays as it is.
                const auto out =
                    m_runner.Call("ProgramPage(" + Hex(address) + ")", m_algorithm.functions.programPage,
                                  {address, page, m_ram.buffer + at, 0}, pages, page, m_algorithm.programTimeoutMs);
                const uint32_t ok = out.result == 0 ? pages : out.calls - 1;
                m_report.pagesProgrammed += ok;
                if (out.result != 0)
                    throw ToolError{kExitTransfer,
                                    "ProgramPage(" + Hex(out.r0) + ", " + std::to_string(page) + ") returned " +
                                        std::to_string(out.result) + ": the page in " + SectorName(out.r0) +
                                        " was not programmed (locked or failed)",
                                    {{"address", out.r0}, {"result", out.result}}};
                at += pages * page;
            }
            done += chunk;
        }
    }
}

std::optional<uint32_t> Flasher::FirstDifference(uint32_t address, const uint8_t* expected, uint32_t size)
{
    std::vector<uint8_t> back(kTransferChunk);
    for (uint32_t done = 0; done < size;) {
        const uint32_t n = std::min(kTransferChunk, size - done);
        m_link.Read(address + done, back.data(), n);
        for (uint32_t i = 0; i < n; ++i)
            if (back[i] != expected[done + i]) return address + done + i;
        done += n;
    }
    return std::nullopt;
}

void Flasher::VerifyRanges(const std::vector<Segment>& expected, VerifyMode mode)
{
    for (const Segment& s : expected) {
        const uint32_t size = static_cast<uint32_t>(s.data.size());
        // A CRC piece is as long as one run's wait allows, so a 524288-byte segment on a 400 ms
        // link takes two, of 350000 and 174288 bytes. Otherwise the bytes are read back, a
        // transfer chunk at a time.
        const uint32_t piece = mode == VerifyMode::Crc ? m_runner.CrcPieceLimit() : kTransferChunk;
        for (uint32_t done = 0; done < size;) {
            const uint32_t n = std::min(piece, size - done);
            const uint32_t at = s.address + done;
            const uint8_t* want = s.data.data() + done;
            std::optional<uint32_t> bad;
            std::string how;
            if (mode == VerifyMode::Crc) {
                ++m_report.calls;
                const uint32_t target = m_runner.Crc32(at, n), host = HostCrc32(want, n);
                if (target != host) {
                    char text[120];
                    std::snprintf(text, sizeof text, " (CRC-32 of %s: 0x%08X on the target, 0x%08X expected)",
                                  Range(at, uint64_t{at} + n).c_str(), target, host);
                    how = text;
                    // A CRC tells that a piece differs but not where, so the bytes are read back
                    // to find the place.
                    bad = FirstDifference(at, want, n);
                    if (!bad) bad = at;  // it changed between the CRC and the read
                }
            } else {
                bad = FirstDifference(at, want, n);
            }
            if (bad) {
                std::vector<uint8_t> one(1);
                m_link.Read(*bad, one.data(), 1);
                char text[160];
                std::snprintf(text, sizeof text, "verify failed at %s: expected 0x%02X, the flash holds 0x%02X",
                              Hex(*bad).c_str(), want[*bad - at], one[0]);
                throw ToolError{kExitVerify, text + how,
                                {{"address", *bad}, {"expected", want[*bad - at]}, {"actual", one[0]}}};
            }
            done += n;
            m_reporter.Advance(n);
        }
    }
}

// EraseChip where the algorithm has it, else every sector.
void Flasher::WholeChip()
{
    if (m_algorithm.functions.eraseChip) {
        ++m_report.calls;
        // One call erases all sectors, so it gets their time-outs added up, in 64 bits and then
        // capped: 23 sectors of 400 ms make 9200 ms.
        const uint64_t ms = uint64_t{m_algorithm.eraseTimeoutMs} * m_algorithm.sectors.size();
        const auto out = m_runner.Call("EraseChip", *m_algorithm.functions.eraseChip, {0, 0, 0, 0}, 1, 0,
                                       static_cast<uint32_t>(std::min<uint64_t>(ms, 0xFFFFFFFFu)));
        if (out.result != 0)
            throw ToolError{kExitTransfer,
                            "EraseChip() returned " + std::to_string(out.result) +
                                ": the chip was not erased (a sector is locked, or the erase failed)",
                            {{"result", out.result}}};
        m_report.sectorsErased = static_cast<uint32_t>(m_algorithm.sectors.size());
        m_reporter.Advance(m_algorithm.size);
    } else {
        std::vector<const FlashSector*> all;
        for (const FlashSector& s : m_algorithm.sectors) all.push_back(&s);
        EraseSectors(all);
    }
    m_report.chipErased = true;
}

FlashReport Flasher::Flash(const Image& image, EraseMode erase, VerifyMode verify)
{
    CheckFlashImage(image, m_algorithm, m_ram.window);
    m_report = FlashReport{};
    const uint32_t page = m_algorithm.pageSize;
    const uint8_t empty = m_algorithm.erased;

    // What each touched sector (auto) or page (chip, none) is to hold.
    std::map<uint32_t, std::vector<uint8_t>> blocks;
    std::vector<const FlashSector*> touched, kept;
    for (const Segment& s : image.segments) {
        for (uint32_t at = s.address; at < s.End();) {
            // Not null: CheckFlashImage has refused bytes outside the device, which the sectors
            // cover exactly.
            const FlashSector* sector = m_algorithm.SectorAt(at);
            touched.push_back(sector);
            at = std::min<uint64_t>(sector->End(), s.End());
        }
    }
    // Two segments in one sector list it twice in a row. unique drops only neighbours, so this
    // relies on the segments ascending by address.
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    // A sector is covered when the segments' shares add up to its size, as 0x000-0x7FF and
    // 0x800-0xFFF do in a 4 KiB sector. Segments must not overlap, or bytes would count twice.
    auto covered = [&](const FlashSector* sector) {
        uint64_t bytes = 0;
        for (const Segment& s : image.segments)
            if (Overlaps(s.address, s.End(), sector->address, sector->End()))
                bytes += std::min<uint64_t>(s.End(), sector->End()) - std::max(s.address, sector->address);
        return bytes == sector->size;
    };
    const bool whole = erase == EraseMode::Auto;
    // Only the sector-wise erase preserves what surrounds the image; a chip erase loses it, and
    // without an erase there is nothing to put back.
    if (whole)
        for (const FlashSector* sector : touched)
            if (!covered(sector)) kept.push_back(sector);

    Load();
    // Has to come before the erase, while the flash still holds these bytes.
    if (!kept.empty()) {
        uint64_t total = 0;
        for (const FlashSector* s : kept) total += s->size;
        Begin("read", total);
        for (const FlashSector* s : kept) {
            std::vector<uint8_t>& block = blocks[s->address];
            block.resize(s->size);
            for (uint32_t done = 0; done < s->size;) {
                const uint32_t n = std::min(kTransferChunk, s->size - done);
                m_link.Read(s->address + done, block.data() + done, n);
                done += n;
                m_reporter.Advance(n);
            }
        }
        m_report.read = End();
    }
    // Finds or makes the block that holds an address. Blocks read back keep their content; new
    // ones start filled with the erased value. With base 0 and pages of 0x400, 0x1234 belongs to
    // the block at 0x1000. Map entries do not move when others are added, so the pointer stays
    // good.
    auto blockOf = [&](uint32_t at) -> std::pair<uint32_t, std::vector<uint8_t>*> {
        const uint32_t start = whole ? m_algorithm.SectorAt(at)->address : at - (at - m_algorithm.base) % page;
        const uint32_t size = whole ? m_algorithm.SectorAt(at)->size : page;
        auto& block = blocks[start];
        if (block.empty()) block.assign(size, empty);
        return {start, &block};
    };
    for (const Segment& s : image.segments) {
        for (uint32_t i = 0; i < s.data.size();) {
            auto [start, block] = blockOf(s.address + i);
            const uint32_t offset = s.address + i - start;
            // Cut at the block's end: with pages of 0x100, 0x20 bytes from 0x1F0 go as 0x10 into
            // the block at 0x100 and 0x10 into the one at 0x200.
            const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(block->size()) - offset,
                                                  static_cast<uint32_t>(s.data.size()) - i);
            std::copy(s.data.begin() + i, s.data.begin() + i + n, block->begin() + offset);
            i += n;
        }
    }

    if (erase != EraseMode::None) {
        Init(FLASH_ERASE);
        if (erase == EraseMode::Chip) {
            Begin("erase", m_algorithm.size);
            WholeChip();
        } else {
            uint64_t total = 0;
            for (const FlashSector* s : touched) total += s->size;
            Begin("erase", total);
            EraseSectors(touched);
        }
        m_report.erase = End();
        UnInit(FLASH_ERASE);
    }

    // Pages that hold only the erased value need no programming.
    std::vector<Segment> runs, expected;
    for (const auto& [start, block] : blocks) {
        // Needs block sizes that are multiples of the page, as each step looks at a full page.
        for (uint32_t at = 0; at < block.size(); at += page)
            if (!AllErased(block.data() + at, page, empty)) Append(runs, start + at, block.data() + at, page);
        if (whole) Append(expected, start, block.data(), static_cast<uint32_t>(block.size()));
    }
    // Here only the image's own bytes are verified, because the fill that completes a page is the
    // host's, and without an erase the flash may hold something else there.
    if (!whole) expected = image.segments;
    uint64_t total = 0;
    for (const Segment& r : runs) total += r.data.size();
    Init(FLASH_PROGRAM);
    Begin("program", total);
    Program(runs);
    m_report.program = End();
    UnInit(FLASH_PROGRAM);

    if (verify != VerifyMode::None) {
        total = 0;
        for (const Segment& e : expected) total += e.data.size();
        Begin("verify", total);
        VerifyRanges(expected, verify);
        m_report.verify = End();
    }
    return m_report;
}

FlashReport Flasher::Erase(uint32_t address, uint32_t length)
{
    CheckFlashRange(address, length, m_algorithm);
    m_report = FlashReport{};
    std::vector<const FlashSector*> sectors;
    uint64_t total = 0;
    // Sectors go whole, so more than the range may be erased: 0x1000 bytes from 0x1800 over 4 KiB
    // sectors clear 0x1000-0x2FFF.
    for (const FlashSector& s : m_algorithm.sectors)
        if (Overlaps(s.address, s.End(), address, uint64_t{address} + length)) sectors.push_back(&s), total += s.size;
    Load();
    Init(FLASH_ERASE);
    Begin("erase", total);
    EraseSectors(sectors);
    m_report.erase = End();
    UnInit(FLASH_ERASE);
    return m_report;
}

FlashReport Flasher::EraseChip()
{
    m_report = FlashReport{};
    Load();
    Init(FLASH_ERASE);
    Begin("erase", m_algorithm.size);
    WholeChip();
    m_report.erase = End();
    UnInit(FLASH_ERASE);
    return m_report;
}

std::optional<uint32_t> Flasher::BlankCheck(uint32_t address, uint32_t length)
{
    CheckFlashRange(address, length, m_algorithm);
    m_report = FlashReport{};
    Load();
    // The host's picture of the blank range. All its bytes are equal, so its first n bytes serve
    // for a piece at any offset.
    const std::vector<uint8_t> blank(length, m_algorithm.erased);
    Begin("blank-check", length);
    bool clean = true;
    if (m_algorithm.functions.blankCheck) {
        Init(FLASH_VERIFY);
        ++m_report.calls;
        // A nonzero result means not blank and is no error, so UnInit still follows.
        const auto out = m_runner.Call("BlankCheck(" + Hex(address) + ")", *m_algorithm.functions.blankCheck,
                                       {address, length, m_algorithm.erased, 0}, 1, 0, CrcTimeoutMs(length));
        UnInit(FLASH_VERIFY);
        clean = out.result == 0;
    } else {
        const uint32_t piece = m_runner.CrcPieceLimit();
        for (uint32_t done = 0; done < length && clean; done += piece) {
            const uint32_t n = std::min(piece, length - done);
            ++m_report.calls;
            clean = m_runner.Crc32(address + done, n) == HostCrc32(blank.data(), n);
        }
    }
    std::optional<uint32_t> first;
    if (!clean) {
        // Both ways tell only that the range is not blank; this read finds the address. If it
        // finds none, the start of the range stands in, so that the result still says not blank.
        first = FirstDifference(address, blank.data(), length);
        if (!first) first = address;
    }
    m_reporter.Advance(length);
    m_report.verify = End();
    return first;
}
