/*
 * Turns scenario text into a Scenario and builds the probes and flashes described there.
 * ParseScenario goes line by line: keys before the first section apply to the whole simulation,
 * later ones fill the newest probe, and small token parsers check the values. It collects into a
 * local Scenario and hands that over at the end, so a failed parse leaves the caller's as it was.
 * Flash specs stay text while the lines are read; MakeFlash turns them into a flash, as a trial at
 * the end of the parse and again when a target is built.
 */
#include "scenario.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace probesim {

namespace {

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    // A blank string has no first character to keep, and substr from npos would throw.
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Decimal or 0x-prefixed hexadecimal, the whole token, within [lo, hi].
bool ParseNumber(const std::string& token, int64_t lo, int64_t hi, int64_t& out) {
    if (token.empty()) return false;
    const char* begin = token.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover value would
    // reject a good number.
    errno = 0;
    long long v = std::strtoll(begin, &end, 0);
    // The number must reach the terminator: "12k" stops at the k and is refused, as is a value too
    // big for 64 bits.
    if (errno != 0 || end == begin || *end != '\0') return false;
    // strtoll with base 0 would read a leading 0 as octal; reject that so
    // that "010" cannot silently mean 8.
    if (token.size() > 1 && token[0] == '0' && token[1] != 'x' && token[1] != 'X') return false;
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

bool ParseU32(const std::string& token, uint32_t& out) {
    int64_t v;
    // Checked in 64 bits before the cast: 0xFFFFFFFF passes, and 0x100000000 is refused instead of
    // being cut to 0.
    if (!ParseNumber(token, 0, 0xFFFFFFFFll, v)) return false;
    out = uint32_t(v);
    return true;
}

bool ParseBool(const std::string& token, bool& out) {
    std::string t = Lower(token);
    if (t == "yes" || t == "true" || t == "1") {
        out = true;
        return true;
    }
    if (t == "no" || t == "false" || t == "0") {
        out = false;
        return true;
    }
    return false;
}

// Numbers start at 0, so a count cannot be mistaken for kNever, which is -1.
bool ParseAfter(const std::string& token, int64_t& out) {
    if (Lower(token) == "never") {
        out = kNever;
        return true;
    }
    return ParseNumber(token, 0, 0x7FFFFFFFll, out);
}

// "A-B" (inclusive) or a single address "A".
bool ParseRange(const std::string& token, AddressRange& out) {
    size_t dash = token.find('-');
    if (dash == std::string::npos) {
        if (!ParseU32(Trim(token), out.first)) return false;
        out.last = out.first;
        return true;
    }
    // out.first is stored before the second half is checked, so out counts only when the result is
    // true. "0x100-0x1FF" covers 256 addresses; "5-3" fails the order test at the end.
    if (!ParseU32(Trim(token.substr(0, dash)), out.first)) return false;
    if (!ParseU32(Trim(token.substr(dash + 1)), out.last)) return false;
    return out.first <= out.last;
}

std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

}  // namespace

std::unique_ptr<flashsim::Flash> ProbeConfig::MakeFlash(std::string& why) const {
    // Null means no flash here, but a bad spec gives null too, so a caller that must tell them
    // apart asks HasFlash first.
    if (!HasFlash()) return nullptr;
    std::vector<flashsim::Region> regions;
    for (size_t i = 0; i < flash.size(); ++i) {
        flashsim::Region r = flashsim::DefaultRegion(!ArmFamily(), unsigned(i));
        if (!flashsim::ParseRegion(flash[i], r, why)) return nullptr;
        regions.push_back(r);
    }
    // A section with just a flash_file or flash_fault key still gets a flash, of one default
    // region.
    if (regions.empty()) regions.push_back(flashsim::DefaultRegion(!ArmFamily()));
    if (!flashsim::CheckRegions(regions, why)) return nullptr;
    std::unique_ptr<flashsim::Flash> f(new flashsim::Flash(regions));
    for (const std::string& text : flashFaults) {
        flashsim::Fault fault;
        if (!flashsim::ParseFault(text, fault, why) || !f->AddFault(fault, why)) return nullptr;
    }
    return f;
}

// position must not be negative. With two configured probes and a base of 900000000, position 1 is
// the second probe, position 2 gets serial number 900000000 and position 3 gets 900000001.
ProbeConfig Scenario::ProbeAt(int64_t position) const {
    if (position < int64_t(probes.size())) return probes[size_t(position)];
    ProbeConfig extra;
    extra.serial = extraSerialBase + uint32_t(position - int64_t(probes.size()));
    return extra;
}

bool ParseScenario(const std::string& text, Scenario& out, std::string& error) {
    Scenario sc;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    ProbeConfig* probe = nullptr;
    // Holds lineNo by reference, so the message names the line reached at the time of the call.
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = raw;
        size_t hash = line.find('#');
        // Cuts at the first '#' wherever it stands, so a path or other value cannot contain one.
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;

        if (line.front() == '[') {
            if (line.back() != ']') return fail("section header without ']'");
            std::vector<std::string> w = Words(line.substr(1, line.size() - 2));
            if (w.size() != 2 || Lower(w[0]) != "probe") return fail("expected [probe SERIAL]");
            ProbeConfig p;
            if (!ParseU32(w[1], p.serial)) return fail("bad serial number '" + w[1] + "'");
            // Compared as numbers, so 16 and 0x10 clash. Targets are kept by serial number, which
            // therefore has to be unique.
            for (const ProbeConfig& q : sc.probes)
                if (q.serial == p.serial) return fail("serial number " + w[1] + " listed twice");
            sc.probes.push_back(p);
            // push_back may move the vector's elements, so the pointer is taken afresh after it.
            probe = &sc.probes.back();
            continue;
        }

        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("expected 'key = value'");
        std::string key = Lower(Trim(line.substr(0, eq)));
        std::string value = Trim(line.substr(eq + 1));
        const std::string bad = "bad value '" + value + "' for " + key;

        if (!probe) {
            if (key == "log") {
                if (value.empty()) return fail(bad);
                sc.logPath = value;
            } else if (key == "state") {
                if (value.empty()) return fail(bad);
                sc.statePath = value;
            } else if (key == "attached") {
                if (!ParseNumber(value, 0, 0x7FFFFFFF, sc.attached)) return fail(bad);
            } else if (key == "extra_serial_base") {
                if (!ParseU32(value, sc.extraSerialBase)) return fail(bad);
            } else {
                return fail("unknown key '" + key + "' before the first [probe] section");
            }
            continue;
        }

        ProbeConfig& p = *probe;
        bool ok = true;
        if (key == "family") {
            int64_t v;
            ok = ParseNumber(value, INT32_MIN, INT32_MAX, v);
            p.family = int32_t(v);
        } else if (key == "swd") {
            ok = ParseBool(value, p.swd);
        } else if (key == "open_fails") {
            ok = ParseBool(value, p.openFails);
        } else if (key == "cp15") {
            bool b;
            ok = ParseBool(value, b);
            p.cp15 = b ? 1 : 0;
        } else if (key == "cp15_control") {
            ok = ParseU32(value, p.cp15Control);
        } else if (key == "fill") {
            int64_t v;
            ok = ParseNumber(value, 0, 255, v);
            p.fill = uint8_t(v);
        } else if (key == "mem") {
            std::vector<std::string> w = Words(value);
            InitialWords iw{};
            // "0x200000 1 2" gives the words 1 and 2, which TargetState puts at 0x200000 and
            // 0x200004. An address without a word is refused.
            ok = w.size() >= 2 && ParseU32(w[0], iw.address);
            for (size_t i = 1; ok && i < w.size(); ++i) {
                uint32_t word = 0;
                ok = ParseU32(w[i], word);
                if (ok) iw.words.push_back(word);
            }
            if (ok) p.memory.push_back(iw);
        } else if (key == "fail_read" || key == "fail_write") {
            AddressRange r{};
            ok = ParseRange(value, r);
            if (ok) (key == "fail_read" ? p.failRead : p.failWrite).push_back(r);
        } else if (key == "halt_after") {
            ok = ParseAfter(value, p.haltAfter);
        } else if (key == "go_return_after") {
            ok = ParseAfter(value, p.goReturnAfter);
            // Set whatever the count, "never" included: Target::Go then counts polls and starts no
            // emulated core.
            p.goReturnSet = true;
        } else if (key == "instructions_per_poll" || key == "run_budget" || key == "run_ms") {
            int64_t v;
            ok = ParseNumber(value, 1, INT64_MAX, v);
            (key == "instructions_per_poll" ? p.instructionsPerPoll
             : key == "run_budget"          ? p.runBudget
                                            : p.runMs) = uint64_t(v);
        } else if (key == "mainrdy_after") {
            ok = ParseAfter(value, p.mainrdyAfter);
        } else if (key == "moscs_after") {
            ok = ParseAfter(value, p.moscsAfter);
        } else if (key == "mckrdy_after") {
            ok = ParseAfter(value, p.mckrdyAfter);
        } else if (key == "flash" || key == "flash_fault" || key == "flash_file") {
            // flash and flash_fault add up over several lines, while a later flash_file replaces
            // an earlier one.
            ok = !value.empty();
            if (key == "flash_file")
                p.flashFile = value;
            else
                (key == "flash" ? p.flash : p.flashFaults).push_back(value);
            p.flashLine = lineNo;
        } else {
            return fail("unknown key '" + key + "'");
        }
        // The probe may hold a half-read value by now, but it belongs to sc, which is dropped on
        // failure.
        if (!ok) return fail(bad);
    }
    // A flash is checked whole, once its section's family is known.
    for (const ProbeConfig& p : sc.probes) {
        std::string why;
        if (p.HasFlash() && !p.MakeFlash(why)) {
            // lineNo stands at the end of the text by now, so it is set back for the message.
            lineNo = p.flashLine;
            return fail(why);
        }
    }
    out = std::move(sc);
    return true;
}

}  // namespace probesim
