#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Abstract base of every link. A pipe's address, taken as a signed 32-bit
// integer, is the handle that the host holds.
class CPipe {
public:
    CPipe(const CPipe&) = delete;
    CPipe& operator=(const CPipe&) = delete;

    virtual uint16_t Read(uint8_t* buffer, int32_t count) = 0;
    virtual uint16_t Write(const uint8_t* buffer, int32_t count) = 0;
    virtual uint16_t Flush() = 0;
    // An open port or a connected probe: the module must not unload under it.
    virtual bool HoldsLink() const { return false; }
    // Drops what has arrived and not been read; a link without a byte
    // stream has nothing to drop.
    virtual void DiscardInput() {}

    // Every byte that the handshakes, the monitor commands and XMODEM move
    // passes through these two.
    uint16_t CountedRead(uint8_t* buffer, int32_t count);
    uint16_t CountedWrite(const uint8_t* buffer, int32_t count);

    // Pipes live where their address fits a 32-bit handle, also natively.
    static void* operator new(std::size_t size);
    static void operator delete(void* memory, std::size_t size);

    int32_t m_bytesWritten = 0;
    int32_t m_bytesRead = 0;
    const int32_t m_type;
    std::string m_name;
    std::string m_virtual_name;
    int32_t m_index = 0;

protected:
    explicit CPipe(int32_t type) : m_type(type) {}
    // For a pipe's own reads that bypass Read: counted as CountedRead does.
    void CountRead(int32_t count);
    // Not virtual: a pipe is destroyed only through its own class.
    ~CPipe() = default;
};

enum : int32_t { kPipeSerial = 0, kPipeUsb = 1, kPipeProbe = 2 };

inline int32_t PipeHandle(const CPipe* pipe)
{
    return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pipe)));
}

// Only for handles that the registry has just accepted.
inline CPipe* PipeFromHandle(int32_t handle)
{
    return reinterpret_cast<CPipe*>(static_cast<uintptr_t>(static_cast<uint32_t>(handle)));
}
