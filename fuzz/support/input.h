#pragma once
// Reads a fuzz input from the front: header fields first, then whatever the
// target takes as its stream. Past the end every field reads as 0.
#include <cstddef>
#include <cstdint>
#include <string>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint16_t U16()
    {
        uint16_t low = Byte();
        return static_cast<uint16_t>(low | Byte() << 8);
    }
    uint32_t U32()
    {
        uint32_t low = U16();
        return low | static_cast<uint32_t>(U16()) << 16;
    }
    bool Bit() { return (Byte() & 1) != 0; }
    // A length byte, then up to that many bytes.
    std::string Text(size_t most = 255)
    {
        size_t length = Byte();
        if (length > most) length = most;
        std::string text;
        while (length-- > 0 && m_at < m_size) text += static_cast<char>(m_data[m_at++]);
        return text;
    }

    const uint8_t* Rest() const { return m_data + m_at; }
    size_t RestSize() const { return m_size - m_at; }
    bool Empty() const { return m_at >= m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};
