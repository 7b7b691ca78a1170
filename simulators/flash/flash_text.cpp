// The text forms of regions and faults, shared by the board simulator's
// options and the probe library's scenario keys.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "flash.h"

namespace flashsim {

namespace {

// An empty string gives no parts at all, while empty pieces between separators are kept, so
// callers see them and can reject them.
std::vector<std::string> SplitOn(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(part);
    // getline yields nothing after a final separator, so the empty last piece is added by hand:
    // "a+" becomes "a" and "". Without it a trailing separator would pass unnoticed.
    if (!s.empty() && s.back() == sep) parts.push_back("");
    return parts;
}

// Decimal or 0x hexadecimal; with `sizes`, an optional K (KiB) or M (MiB).
bool Number(const std::string& text, uint32_t& out, bool sizes = false) {
    std::string t = text;
    uint64_t scale = 1;
    if (sizes && !t.empty() && (t.back() == 'K' || t.back() == 'k' || t.back() == 'M' || t.back() == 'm')) {
        // The suffix is cut off here and applied after parsing, so "64K" ends as 64 * 1024 =
        // 65536.
        scale = (t.back() == 'K' || t.back() == 'k') ? 1024 : 1024 * 1024;
        t.pop_back();
    }
    // A leading zero is refused unless it is the whole number or starts 0x, so "010" is an error
    // instead of being read as octal or as ten.
    if (t.empty() || t[0] == '-' || t[0] == '+' || (t.size() > 1 && t[0] == '0' && t[1] != 'x' && t[1] != 'X'))
        return false;
    const bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    char* end = nullptr;
    const unsigned long long v = std::strtoull(t.c_str(), &end, hex ? 16 : 10);
    // Characters left over after the digits fail the parse, as does a scaled result above 32 bits:
    // "4095M" fits, "4096M" is exactly 2^32 and does not. `out` is written only on success.
    if (*end || v * scale > 0xFFFFFFFFull) return false;
    out = uint32_t(v * scale);
    return true;
}

// Turns "4x16K+1x64K" into the runs {16384, 4} and {65536, 1}, in text order. Empty text fails,
// since a region needs at least one run.
bool Sectors(const std::string& text, std::vector<SectorRun>& out) {
    out.clear();
    for (const std::string& run : SplitOn(text, '+')) {
        // The first x separates count from size, so a count has to be decimal, while a size may be
        // hexadecimal, as in "2x0x1000".
        const size_t x = run.find_first_of("xX");
        SectorRun s{};
        if (x == std::string::npos || !Number(run.substr(0, x), s.count) || !Number(run.substr(x + 1), s.size, true) ||
            s.count == 0 || s.size == 0)
            return false;
        out.push_back(s);
    }
    return !out.empty();
}

// Expands "2-5+9" to 2, 3, 4, 5, 9. Empty text or "none" clears the list, which is how a caller
// drops locks already in the region. Whether the sectors exist is left to CheckRegions.
bool Sectors(const std::string& text, std::vector<uint32_t>& out) {
    out.clear();
    if (text.empty() || text == "none") return true;
    for (const std::string& item : SplitOn(text, '+')) {
        const size_t dash = item.find('-');
        uint32_t a = 0, b = 0;
        if (dash == std::string::npos) {
            if (!Number(item, a)) return false;
            b = a;
        } else if (!Number(item.substr(0, dash), a) || !Number(item.substr(dash + 1), b) || b < a || b - a > 4096) {
            return false;
        }
        // The counter is 64 bits wide because a 32-bit one would wrap and never pass b =
        // 0xFFFFFFFF.
        for (uint64_t s = a; s <= b; ++s) out.push_back(uint32_t(s));
    }
    return true;
}

bool PowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

}  // namespace

bool ParseRegion(const std::string& text, Region& region, std::string& why) {
    // Keys are applied to a copy that is stored only at the end, so a bad item leaves the caller's
    // region untouched, even after earlier items were accepted. A repeated key takes its last
    // value.
    Region r = region;
    if (text == "default") return true;
    for (const std::string& item : SplitOn(text, ',')) {
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        bool ok = eq != std::string::npos;
        // An item without '=' skips the key lookup, so it is reported below as a bad item and not
        // as an unknown key.
        if (!ok) {
        } else if (key == "base") {
            ok = Number(value, r.base);
        } else if (key == "sectors") {
            ok = Sectors(value, r.sectors);
        } else if (key == "page") {
            ok = Number(value, r.page, true);
        } else if (key == "id") {
            ok = Number(value, r.chipId);
        } else if (key == "regs") {
            ok = Number(value, r.regs);
        } else if (key == "lock") {
            ok = Sectors(value, r.locked);
        } else if (key == "page-us") {
            ok = Number(value, r.pageUs);
        } else if (key == "sector-us") {
            ok = Number(value, r.sectorUs);
        } else {
            why = "unknown flash key '" + key + "'";
            return false;
        }
        if (!ok) {
            why = "bad flash item '" + item + "'";
            return false;
        }
    }
    region = r;
    return true;
}

bool CheckRegions(const std::vector<Region>& regions, std::string& why) {
    struct Span {
        uint64_t first, end;
        std::string what;
    };
    std::vector<Span> spans;
    for (size_t i = 0; i < regions.size(); ++i) {
        const Region& r = regions[i];
        const std::string name = "flash region " + std::to_string(i) + " at " + Hex8(r.base);
        uint64_t size = 0, count = 0;
        for (const SectorRun& s : r.sectors) size += uint64_t(s.size) * s.count, count += s.count;
        // This has to come before the sector loop, which divides by the page size; a page of 0
        // stops here.
        if (!PowerOfTwo(r.page) || r.page < 8 || r.page > 4096) {
            why = name + ": the page size must be a power of two from 8 to 4096, not " + std::to_string(r.page);
            return false;
        }
        for (const SectorRun& s : r.sectors) {
            if (s.size % r.page) {
                why = name + ": sector size " + std::to_string(s.size) + " is not a multiple of the page size";
                return false;
            }
        }
        // The sum is 64-bit, so a region may end exactly at 2^32: base 0xFFFFF000 with size 0x1000
        // is accepted.
        if (size == 0 || r.base % 4096 || size % 4096 || r.base + size > (1ull << 32)) {
            why = name + ": base and size must be multiples of 4 KiB inside the address space";
            return false;
        }
        // The limit is 32 sectors for each lock register, 32 * 16 = 512.
        if (count > 32 * kLockRegisters) {
            why = name + ": more than " + std::to_string(32 * kLockRegisters) + " sectors";
            return false;
        }
        for (uint32_t s : r.locked) {
            if (s >= count) {
                why = name + ": there is no sector " + std::to_string(s) + " to lock";
                return false;
            }
        }
        if (r.regs % 4096 || uint64_t(r.regs) + r.RegsSize() > (1ull << 32)) {
            why = name + ": the register block must start on a 4 KiB boundary";
            return false;
        }
        // Array and register block go into one list, so the check below covers a region against
        // its own registers as well as against other regions.
        spans.push_back({r.base, r.base + size, name});
        spans.push_back({r.regs, uint64_t(r.regs) + r.RegsSize(), name + "'s register block at " + Hex8(r.regs)});
    }
    for (size_t a = 0; a < spans.size(); ++a) {
        for (size_t b = a + 1; b < spans.size(); ++b) {
            // Spans are half-open, so neighbours may touch: one ending at 0x1000 does not overlap
            // one starting there.
            if (spans[a].first < spans[b].end && spans[b].first < spans[a].end) {
                why = spans[a].what + " overlaps " + spans[b].what;
                return false;
            }
        }
    }
    return true;
}

bool ParseFault(const std::string& text, Fault& fault, std::string& why) {
    const size_t eq = text.find('=');
    const std::string name = text.substr(0, eq), value = eq == std::string::npos ? "" : text.substr(eq + 1);
    // Parsing starts from a fresh Fault, so nothing from the caller's earlier value carries over,
    // and `fault` is assigned only on success.
    Fault f;
    bool ok = false;
    if (name == "erase-fails") {
        f.kind = Fault::Kind::EraseFails;
        ok = Number(value, f.address);
    } else if (name == "stuck-bit") {
        f.kind = Fault::Kind::StuckBit;
        const std::vector<std::string> parts = SplitOn(value, ':');
        uint32_t bit = 0, level = 0;
        // The part count is tested before any part is indexed. With two parts `level` stays 0, so
        // "0x100:3" means bit 3 of that byte reads as 0.
        ok = (parts.size() == 2 || parts.size() == 3) && Number(parts[0], f.address) && Number(parts[1], bit) &&
             bit < 8 && (parts.size() == 2 || (Number(parts[2], level) && level <= 1));
        f.bit = bit;
        f.value = level;
    } else if (name == "power-loss") {
        f.kind = Fault::Kind::PowerLoss;
        uint32_t pages = 0;
        ok = Number(value, pages) && pages > 0;
        f.pages = pages;
    } else {
        why = "unknown flash fault '" + name + "' (erase-fails, stuck-bit, power-loss)";
        return false;
    }
    if (!ok) {
        why = "bad flash fault '" + text + "'";
        return false;
    }
    fault = f;
    return true;
}

}  // namespace flashsim
