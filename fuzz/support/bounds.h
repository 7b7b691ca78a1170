#pragma once
// How long, in simulated microseconds, a monitor call may take by the
// time-outs that its reads and writes run under and the tries that its
// waits may make. A call past its bound is a hang.
#include <cstdint>

#include "monitor/port.h"

namespace bounds {

// Tries that any bounded wait may make: per block, at the start, per reply.
constexpr uint64_t kTries = 10;
constexpr uint64_t kTransferTries = 3;   // the recovery loop's
constexpr uint64_t kPipeReadTries = 5;   // system reads per pipe read
constexpr uint32_t kBlockBytes = 133;    // one XMODEM block on the line
constexpr uint32_t kCommandBytes = 24;

inline uint64_t ReadUs(const PortTimeouts& t, uint32_t count)
{
    return (uint64_t{count} * t.readMultiplier + t.readConstant) * 1000;
}
inline uint64_t WriteUs(const PortTimeouts& t, uint32_t count)
{
    return (uint64_t{count} * t.writeMultiplier + t.writeConstant) * 1000;
}
inline uint64_t PipeReadUs(const PortTimeouts& t, uint32_t count) { return kPipeReadTries * ReadUs(t, count); }
inline uint64_t CommandUs(const PortTimeouts& t) { return WriteUs(t, kCommandBytes); }

// The opening sequences: a serial one sends three start-up bytes with a
// pause of 100 ms before each, reopens, sends "N#" and reads its reply.
inline uint64_t OpenUs(const PortTimeouts& t, bool serial)
{
    return (serial ? 3 * (100000 + WriteUs(t, 1)) : 0) + CommandUs(t) + PipeReadUs(t, 2);
}
inline uint64_t CloseUs(const PortTimeouts& t) { return CommandUs(t) + PipeReadUs(t, 3); }
inline uint64_t ScalarWriteUs(const PortTimeouts& t) { return CommandUs(t); }
inline uint64_t ScalarReadUs(const PortTimeouts& t) { return CommandUs(t) + PipeReadUs(t, 4); }
// A serial Go waits for its ACK in up to five reads.
inline uint64_t GoUs(const PortTimeouts& t) { return CommandUs(t) + 5 * PipeReadUs(t, 1); }

// One XMODEM transfer of `size` bytes either way: the start, every block
// (sent or received byte by byte, each with its bounded reply wait), one
// block beyond, the end.
inline uint64_t XmodemUs(const PortTimeouts& t, uint32_t size)
{
    const uint64_t blocks = (uint64_t{size} + 127) / 128 + 1;
    const uint64_t oneByte = WriteUs(t, 1) + PipeReadUs(t, 1);
    const uint64_t start = kTries * (WriteUs(t, 1) + PipeReadUs(t, 1));
    const uint64_t block = kTries * (kBlockBytes * oneByte + kTries * ReadUs(t, 1));
    return start + blocks * block + kTries * oneByte;
}

// A serial block command: a write goes as one transfer, a read in pieces
// of 4096 bytes, each with the recovery loop's tries.
inline uint64_t SerialBlockUs(const PortTimeouts& t, uint32_t size, bool isRead)
{
    if (!isRead) return CommandUs(t) + kTransferTries * XmodemUs(t, size);
    uint64_t total = 0;
    for (uint64_t done = 0; done < size; done += 4096) {
        const uint32_t chunk = static_cast<uint32_t>(size - done < 4096 ? size - done : 4096);
        total += CommandUs(t) + kTransferTries * XmodemUs(t, chunk);
    }
    return total;
}

// A USB block command in pieces of 0xFC00 bytes, plus the lone last byte
// of a read; bounded by the default USB time-outs whatever the setting, as
// a person must be able to wait for a silent device.
inline uint64_t UsbBlockUs(const PortTimeouts& t, uint32_t size)
{
    uint64_t total = 2 * (CommandUs(t) + PipeReadUs(t, 1));
    for (uint64_t done = 0; done < size; done += 0xFC00) {
        const uint32_t chunk = static_cast<uint32_t>(size - done < 0xFC00 ? size - done : 0xFC00);
        total += CommandUs(t) + WriteUs(t, chunk) + PipeReadUs(t, chunk);
    }
    return total;
}

}  // namespace bounds
