#pragma once
#include <cstdint>

#include "base/scoped_override.h"

// The handful of operating-system calls that the COM-port pipes make. The
// pipes' rules (tries, statuses, traces) sit above this seam; below it a
// Win32 leaf calls the kernel and, natively, a POSIX leaf drives a tty.

using PortHandle = void*;

// INVALID_HANDLE_VALUE, also natively.
inline PortHandle InvalidPort() { return reinterpret_cast<PortHandle>(static_cast<intptr_t>(-1)); }

// The four total time-outs of a COMMTIMEOUTS, in milliseconds. A transfer of
// k bytes waits at most k * multiplier + constant; all zero: no limit.
struct PortTimeouts {
    uint32_t readMultiplier;
    uint32_t readConstant;
    uint32_t writeMultiplier;
    uint32_t writeConstant;
};

// The line settings that the pipes change, as a DCB names them. `raw` keeps
// the whole state that the system gave, so that every field not listed here
// goes back unchanged.
struct PortLine {
    uint32_t baudRate = 0;
    uint8_t byteSize = 0;
    uint8_t parity = 0;
    uint8_t stopBits = 0;
    uint8_t fBinary = 0;
    uint8_t fOutxCtsFlow = 0;
    uint8_t fOutxDsrFlow = 0;
    uint8_t fDtrControl = 0;
    uint8_t fRtsControl = 0;
    uint8_t fOutX = 0;
    uint8_t fInX = 0;
    alignas(8) unsigned char raw[128] = {};
};

// The line that the serial links keep: `baudRate`, 8N1, binary, no flow
// control, DTR on, RTS off; the rest of `line` as the system gave it.
inline void SetPlainLine(PortLine& line, uint32_t baudRate)
{
    line.baudRate = baudRate;
    line.byteSize = 8;
    line.parity = 0;
    line.stopBits = 0;
    line.fBinary = 1;
    line.fOutxCtsFlow = 0;
    line.fOutxDsrFlow = 0;
    line.fDtrControl = 1;
    line.fRtsControl = 0;
    line.fOutX = 0;
    line.fInX = 0;
}

class CPortPrimitives {
public:
    // CreateFileA(path, read | write, no sharing, OPEN_EXISTING); failure
    // gives InvalidPort() or a null handle.
    virtual PortHandle Open(const char* path) = 0;
    virtual bool SetTimeouts(PortHandle port, const PortTimeouts& timeouts) = 0;
    virtual bool SetQueues(PortHandle port, uint32_t inputBytes, uint32_t outputBytes) = 0;
    virtual bool GetLine(PortHandle port, PortLine& line) = 0;
    virtual bool SetLine(PortHandle port, const PortLine& line) = 0;
    // One synchronous ReadFile / WriteFile: false when the system call
    // failed; otherwise `done` holds the bytes moved before the time-out.
    virtual bool Read(PortHandle port, uint8_t* buffer, uint32_t count, uint32_t& done) = 0;
    virtual bool Write(PortHandle port, const uint8_t* buffer, uint32_t count, uint32_t& done) = 0;
    virtual void FlushBuffers(PortHandle port) = 0;
    // PurgeComm(PURGE_RXCLEAR): drops what has arrived and not been read.
    virtual void DiscardInput(PortHandle port) = 0;
    virtual void Close(PortHandle port) = 0;

protected:
    ~CPortPrimitives() = default;
};

// The platform's leaf, unless a test has put another in its place.
CPortPrimitives& PortPrimitives();

#ifndef _WIN32
// Natively, tests run the pipes against a scripted peer while the scope lasts.
class ScopedPortPrimitives : ScopedOverride<CPortPrimitives*> {
public:
    explicit ScopedPortPrimitives(CPortPrimitives& primitives);
};
#endif
