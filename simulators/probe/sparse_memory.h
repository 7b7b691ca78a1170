#pragma once
// 32-bit byte-addressable target memory that stores only the pages written.
// Addresses wrap at 4 GiB like the target's bus.
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>

namespace probesim {

class SparseMemory {
public:
    explicit SparseMemory(uint8_t fill = 0) : m_fill(fill) {}

    void Read(uint32_t address, uint32_t count, uint8_t* out) const {
        while (count) {
            uint32_t offset = address & (kPageSize - 1);
            uint32_t chunk = kPageSize - offset < count ? kPageSize - offset : count;
            auto it = m_pages.find(address >> kPageBits);
            if (it == m_pages.end())
                std::memset(out, m_fill, chunk);
            else
                std::memcpy(out, it->second.get() + offset, chunk);
            out += chunk;
            count -= chunk;
            address += chunk;
        }
    }

    void Write(uint32_t address, uint32_t count, const uint8_t* in) {
        while (count) {
            uint32_t offset = address & (kPageSize - 1);
            uint32_t chunk = kPageSize - offset < count ? kPageSize - offset : count;
            std::memcpy(Page(address >> kPageBits) + offset, in, chunk);
            m_dirty.insert(address >> kPageBits);
            in += chunk;
            count -= chunk;
            address += chunk;
        }
    }

    // Whether any page of [address, address + count) was ever written
    // (count a multiple of the page size, address aligned to it).
    bool AnyPage(uint32_t address, uint32_t count) const {
        for (uint64_t a = address; a < uint64_t(address) + count; a += kPageSize)
            if (m_pages.count(uint32_t(a) >> kPageBits)) return true;
        return false;
    }

    void WriteWord(uint32_t address, uint32_t value) {
        uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        Write(address, 4, b);
    }

    // Whole pages by number, for the state file: every page stored, the
    // pages written since ClearDirty(), and a page put back.
    static constexpr uint32_t kPageBits = 12;
    static constexpr uint32_t kPageSize = 1u << kPageBits;
    template <typename F>
    void EachPage(F f) const {
        for (const auto& p : m_pages) f(p.first, p.second.get());
    }
    template <typename F>
    void EachDirtyPage(F f) const {
        for (uint32_t number : m_dirty) f(number, m_pages.at(number).get());
    }
    void ClearDirty() { m_dirty.clear(); }
    void PutPage(uint32_t number, const uint8_t* in) { std::memcpy(Page(number), in, kPageSize); }

private:
    uint8_t* Page(uint32_t number) {
        std::unique_ptr<uint8_t[]>& page = m_pages[number];
        if (!page) {
            page.reset(new uint8_t[kPageSize]);
            std::memset(page.get(), m_fill, kPageSize);
        }
        return page.get();
    }

    uint8_t m_fill;
    std::unordered_map<uint32_t, std::unique_ptr<uint8_t[]>> m_pages;
    std::set<uint32_t> m_dirty;
};

}  // namespace probesim
