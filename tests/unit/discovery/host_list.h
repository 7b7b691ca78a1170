#pragma once
// The caller's side of an enumeration: an array of text buffers, each filled
// with a marker so that an entry that was not written is told apart.
#include <array>
#include <string>
#include <vector>

class HostList {
public:
    static constexpr size_t kEntries = 16;
    static constexpr size_t kRoom = 300;
    static constexpr const char* kMarker = "untouched";

    HostList()
    {
        for (size_t i = 0; i < kEntries; ++i) {
            std::string(kMarker).copy(m_buffers[i].data(), kRoom);
            m_buffers[i][std::string(kMarker).size()] = '\0';
            m_entries[i] = m_buffers[i].data();
        }
        m_entries[kEntries] = m_buffers[kEntries].data();
    }
    char** At(size_t i) { return &m_entries[i]; }
    std::string Text(size_t i) const { return m_entries[i] ? std::string(m_entries[i]) : std::string("<null>"); }
    // The texts of entries [from, to).
    std::vector<std::string> Texts(size_t from, size_t to) const
    {
        std::vector<std::string> texts;
        for (size_t i = from; i < to; ++i) texts.push_back(Text(i));
        return texts;
    }
    bool UntouchedFrom(size_t from) const
    {
        for (size_t i = from; i < kEntries; ++i)
            if (m_entries[i] != m_buffers[i].data() || Text(i) != kMarker) return false;
        return true;
    }

private:
    std::array<std::array<char, kRoom>, kEntries + 1> m_buffers{};
    std::array<char*, kEntries + 1> m_entries{};
};
