/*
 * Adapts the generic link operations to a J-Link probe. Each call narrows the pipe it is given to
 * a CJlinkPipe, turns the signed address into an unsigned one and hands the transfer to that pipe,
 * whose status comes back as the result. The class adds no data members of its own, so one shared
 * instance can stand behind both accessors at the end.
 */
#include <cstddef>
#include <type_traits>

#include "automation/errors.h"
#include "automation/link_backend.h"
#include "probe/jlink_pipe.h"

namespace {

CJlinkPipe& AsProbe(CPipe& pipe)
{
    // The pointer form of the cast gives null on a mismatch, so another kind of pipe ends in
    // CERRORTarget rather than std::bad_cast.
    CJlinkPipe* probe = dynamic_cast<CJlinkPipe*>(&pipe);
    if (probe == nullptr) throw CERRORTarget();
    return *probe;
}

// Values travel as their bytes in memory order, least significant first.
template <typename T>
void LittleEndianBytes(T value, uint8_t (&bytes)[sizeof(T)])
{
    using U = typename std::make_unsigned<T>::type;
    // 0x12345678 becomes 78 56 34 12, and the 16-bit value -2 (0xFFFE) becomes FE FF.
    const U bits = static_cast<U>(value);
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// Addresses from 0x80000000 up arrive as negative numbers: -536870912 stands for 0xE0000000.
uint32_t Address(int32_t address) { return static_cast<uint32_t>(address); }

class CProbeBackend final : public CLinkBackend, public CProbeSpeed {
public:
    uint16_t Open(CPipe& pipe) override
    {
        CJlinkPipe& probe = AsProbe(pipe);
        // Set before connecting, and not restored here if ConnectTarget reports a failure.
        g_jlinkIndex = probe.m_index;
        return probe.ConnectTarget();
    }

    void Close(CPipe& pipe) override { AsProbe(pipe).Disconnect(); }

    uint16_t WriteInt(CPipe& pipe, int32_t value, int32_t address) override
    {
        uint8_t bytes[4];
        LittleEndianBytes(value, bytes);
        return AsProbe(pipe).WriteMemory(Address(address), 4, bytes);
    }

    uint16_t WriteShort(CPipe& pipe, int16_t value, int32_t address) override
    {
        uint8_t bytes[2];
        LittleEndianBytes(value, bytes);
        return AsProbe(pipe).WriteMemory(Address(address), 2, bytes);
    }

    uint16_t WriteByte(CPipe& pipe, uint8_t value, int32_t address) override
    {
        return AsProbe(pipe).WriteMemory(Address(address), 1, &value);
    }

    BlockResult WriteData(CPipe& pipe, int32_t address, const uint8_t* data, int32_t size) override
    {
        // The size must not be negative here: the cast would turn -1 into 4294967295.
        return BlockStatus(AsProbe(pipe).WriteMemory(Address(address), static_cast<uint32_t>(size), data));
    }

    // The reads land straight in the host's storage, which holds host byte
    // order: the same as the target's on every build we make.
    uint16_t ReadInt(CPipe& pipe, int32_t* value, int32_t address) override
    {
        return AsProbe(pipe).ReadMemory(Address(address), 4, value);
    }

    uint16_t ReadShort(CPipe& pipe, int16_t* value, int32_t address) override
    {
        return AsProbe(pipe).ReadMemory(Address(address), 2, value);
    }

    uint16_t ReadByte(CPipe& pipe, uint8_t* value, int32_t address) override
    {
        return AsProbe(pipe).ReadMemory(Address(address), 1, value);
    }

    BlockResult ReadData(CPipe& pipe, int32_t address, uint8_t* data, int32_t size) override
    {
        return BlockStatus(AsProbe(pipe).ReadMemory(Address(address), static_cast<uint32_t>(size), data));
    }

    uint16_t Go(CPipe& pipe, int32_t address) override { return AsProbe(pipe).RunAt(Address(address)); }

    void SetSpeed(CPipe& pipe, int32_t speed) override { AsProbe(pipe).SetSpeed(static_cast<uint32_t>(speed)); }
};

CProbeBackend g_probeBackend;

}  // namespace

CLinkBackend& ProbeBackend() { return g_probeBackend; }
CProbeSpeed& ProbeSpeed() { return g_probeBackend; }
