// File layout, little-endian: "KORVOPS1", the scenario text's FNV-1a hash
// (u64), the generation (u64, one more at each save), the target count
// (u32), then per target its serial number, registers, coprocessor 15,
// breakpoints by index and by handle, the next handle, and its pages
// (number and 4096 bytes each).
#include "state_file.h"

#include <cstring>
#include <type_traits>
#include <vector>

#include "core_protocol.h"
#include "platform.h"

namespace probesim {

namespace {

const char kMagic[8] = {'K', 'O', 'R', 'V', 'O', 'P', 'S', '1'};

uint64_t Fnv1a(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The little-endian fields of the core's wire (core_protocol.h).
using Writer = armcore::wire::Frame;

struct Reader {
    armcore::wire::Frame f;
    bool ok = true;
    uint32_t U32() { return (ok = ok && f.Has(4)) ? f.GetU32() : 0; }
    const uint8_t* Bytes(size_t n) {
        if (!(ok = ok && f.Has(n))) return nullptr;
        f.at += n;
        return f.body.data() + f.at - n;
    }
    uint64_t U64() {
        uint64_t lo = U32();
        return lo | uint64_t(U32()) << 32;
    }
};

void Encode(Writer& w, uint32_t serial, const TargetState& s) {
    w.U32(serial);
    w.U32(uint32_t(s.regs.size()));
    for (const auto& r : s.regs) w.U32(uint32_t(r.first)), w.U32(r.second);
    w.U32(uint32_t(s.cp15.size()));
    for (const auto& c : s.cp15) w.U32(c.first), w.U32(c.second);
    w.U32(uint32_t(s.bps.size()));
    for (const auto& b : s.bps) w.U32(b.first), w.U32(b.second);
    w.U32(uint32_t(s.bpEx.size()));
    for (const auto& b : s.bpEx) w.U32(uint32_t(b.first)), w.U32(b.second.first), w.U32(b.second.second);
    w.U32(uint32_t(s.nextBpHandle));
    uint32_t pages = 0;
    s.mem.EachPage([&](uint32_t, const uint8_t*) { ++pages; });
    w.U32(pages);
    s.mem.EachPage([&](uint32_t number, const uint8_t* p) {
        w.U32(number);
        w.Bytes(p, SparseMemory::kPageSize);
    });
}

// Into s, which starts as the scenario's state of the target.
void Decode(Reader& r, TargetState& s) {
    // Key, then value: the two reads in that order.
    auto pairs = [&r](auto& map) {
        for (uint32_t n = r.U32(); r.ok && n; --n) {
            const uint32_t key = r.U32();
            map[typename std::decay_t<decltype(map)>::key_type(key)] = r.U32();
        }
    };
    pairs(s.regs);
    pairs(s.cp15);
    pairs(s.bps);
    for (uint32_t n = r.U32(); r.ok && n; --n) {
        const int handle = int(r.U32());
        const uint32_t address = r.U32();
        s.bpEx[handle] = {address, r.U32()};
    }
    s.nextBpHandle = int(r.U32());
    for (uint32_t n = r.U32(); r.ok && n; --n) {
        const uint32_t number = r.U32();
        if (const uint8_t* p = r.Bytes(SparseMemory::kPageSize)) s.mem.PutPage(number, p);
    }
    s.mem.ClearDirty();
}

// A file as read: its generation, 0 when it holds no state of this scenario.
struct Saved {
    uint64_t generation = 0;
    std::map<uint32_t, TargetState> states;
};

Saved Read(LockedFile& f, uint64_t scenarioHash, const MakeTarget& make) {
    Saved saved;
    Reader r;
    if (!f.ReadAll(r.f.body)) return saved;
    const uint8_t* magic = r.Bytes(sizeof kMagic);
    if (!magic || std::memcmp(magic, kMagic, sizeof kMagic) != 0 || r.U64() != scenarioHash) return saved;
    const uint64_t generation = r.U64();
    for (uint32_t n = r.U32(); r.ok && n; --n) {
        const uint32_t serial = r.U32();
        Target* t = make(serial);
        if (!t) return saved;  // not this scenario's after all
        TargetState s(t->cfg);
        Decode(r, s);
        saved.states.emplace(serial, std::move(s));
    }
    if (r.ok) saved.generation = generation;
    else saved.states.clear();
    return saved;
}

void Write(LockedFile& f, uint64_t scenarioHash, uint64_t generation, const Targets& targets) {
    Writer w;
    w.Bytes(reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic);
    w.U64(scenarioHash);
    w.U64(generation);
    w.U32(uint32_t(targets.size()));
    for (const auto& t : targets) Encode(w, t.first, t.second->state);
    f.Replace(w.body);
}

}  // namespace

void StateFile::Configure(const std::string& path, const std::string& scenarioText) {
    m_path = path;
    m_scenarioHash = Fnv1a(scenarioText);
    m_generation = 0;
}

void StateFile::Pull(Targets& targets, const MakeTarget& make) {
    if (!enabled()) return;
    LockedFile f(m_path);
    if (!f.ok()) return;
    Saved saved = Read(f, m_scenarioHash, make);
    if (saved.generation == m_generation) return;
    for (auto& t : targets) {
        auto s = saved.states.find(t.first);
        t.second->state = s != saved.states.end() ? std::move(s->second) : TargetState(t.second->cfg);
        t.second->Replaced();
    }
    m_generation = saved.generation;
}

void StateFile::Push(Targets& targets, const MakeTarget& make) {
    if (!enabled()) return;
    for (auto& t : targets) t.second->Settle();
    LockedFile f(m_path);
    if (!f.ok()) return;
    Saved saved = Read(f, m_scenarioHash, make);
    if (saved.generation != m_generation) {
        // Saved or reset by another process since: this one's changes go on top.
        for (auto& t : targets) {
            auto s = saved.states.find(t.first);
            TargetState base = s != saved.states.end() ? std::move(s->second) : TargetState(t.second->cfg);
            if (s == saved.states.end() && saved.generation != 0) continue;  // never saved: ours is the whole story
            TargetState& mine = t.second->state;
            mine.mem.EachDirtyPage([&](uint32_t number, const uint8_t* p) { base.mem.PutPage(number, p); });
            if (mine.changed) {
                base.regs = mine.regs;
                base.cp15 = mine.cp15;
                base.bps = mine.bps;
                base.bpEx = mine.bpEx;
                base.nextBpHandle = mine.nextBpHandle;
            }
            mine = std::move(base);
            t.second->Replaced();
        }
    }
    m_generation = (saved.generation > m_generation ? saved.generation : m_generation) + 1;
    Write(f, m_scenarioHash, m_generation, targets);
    for (auto& t : targets) {
        t.second->state.mem.ClearDirty();
        t.second->state.changed = false;
    }
}

}  // namespace probesim
