/*
 * Carries out the port calls of monitor/port.h on a Windows COM port. Open yields the handle that
 * the other calls take, and the leaf keeps no state of its own, so the caller owns the handle
 * until Close. Line settings make a round trip: GetLine takes a snapshot, the caller alters named
 * fields, and SetLine lays them over that snapshot.
 */
#include <windows.h>

#include <cstring>

#include "monitor/port.h"

namespace {

// GetLine and SetLine copy a whole DCB through raw, so a larger one would overrun the array.
static_assert(sizeof(DCB) <= sizeof(PortLine::raw), "a DCB must fit the saved line state");

HANDLE H(PortHandle port) { return static_cast<HANDLE>(port); }

class Win32Leaf final : public CPortPrimitives {
public:
    PortHandle Open(const char* path) override
    {
        // Without FILE_FLAG_OVERLAPPED the handle is synchronous, which lets Read and Write pass a
        // null OVERLAPPED and block.
        return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }

    bool SetTimeouts(PortHandle port, const PortTimeouts& t) override
    {
        // A gap between bytes does not end a read, only the total does: with {1, 120, 1, 120}, 128
        // bytes wait at most 128 * 1 + 120 = 248 ms.
        COMMTIMEOUTS timeouts{};  // no interval time-out
        timeouts.ReadTotalTimeoutMultiplier = t.readMultiplier;
        timeouts.ReadTotalTimeoutConstant = t.readConstant;
        timeouts.WriteTotalTimeoutMultiplier = t.writeMultiplier;
        timeouts.WriteTotalTimeoutConstant = t.writeConstant;
        return SetCommTimeouts(H(port), &timeouts) != FALSE;
    }

    bool SetQueues(PortHandle port, uint32_t inputBytes, uint32_t outputBytes) override
    {
        return SetupComm(H(port), inputBytes, outputBytes) != FALSE;
    }

    bool GetLine(PortHandle port, PortLine& line) override
    {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(H(port), &dcb)) return false;
        std::memcpy(line.raw, &dcb, sizeof dcb);
        line.baudRate = dcb.BaudRate;
        line.byteSize = dcb.ByteSize;
        line.parity = dcb.Parity;
        line.stopBits = dcb.StopBits;
        line.fBinary = static_cast<uint8_t>(dcb.fBinary);
        line.fOutxCtsFlow = static_cast<uint8_t>(dcb.fOutxCtsFlow);
        line.fOutxDsrFlow = static_cast<uint8_t>(dcb.fOutxDsrFlow);
        line.fDtrControl = static_cast<uint8_t>(dcb.fDtrControl);
        line.fRtsControl = static_cast<uint8_t>(dcb.fRtsControl);
        line.fOutX = static_cast<uint8_t>(dcb.fOutX);
        line.fInX = static_cast<uint8_t>(dcb.fInX);
        return true;
    }

    bool SetLine(PortHandle port, const PortLine& line) override
    {
        // The copy fills every byte, DCBlength included, so `line` must come from GetLine; a fresh
        // PortLine would give a DCB of length 0.
        DCB dcb;
        std::memcpy(&dcb, line.raw, sizeof dcb);
        dcb.BaudRate = line.baudRate;
        dcb.ByteSize = line.byteSize;
        dcb.Parity = line.parity;
        dcb.StopBits = line.stopBits;
        dcb.fBinary = line.fBinary;
        dcb.fOutxCtsFlow = line.fOutxCtsFlow;
        dcb.fOutxDsrFlow = line.fOutxDsrFlow;
        dcb.fDtrControl = line.fDtrControl;
        dcb.fRtsControl = line.fRtsControl;
        dcb.fOutX = line.fOutX;
        dcb.fInX = line.fInX;
        return SetCommState(H(port), &dcb) != FALSE;
    }

    bool Read(PortHandle port, uint8_t* buffer, uint32_t count, uint32_t& done) override
    {
        DWORD got = 0;
        BOOL ok = ReadFile(H(port), buffer, count, &got, nullptr);
        // A time-out still counts as success with fewer bytes, perhaps none, so callers must check
        // `done` too.
        done = got;
        return ok != FALSE;
    }

    bool Write(PortHandle port, const uint8_t* buffer, uint32_t count, uint32_t& done) override
    {
        DWORD put = 0;
        BOOL ok = WriteFile(H(port), buffer, count, &put, nullptr);
        done = put;
        return ok != FALSE;
    }

    void FlushBuffers(PortHandle port) override { FlushFileBuffers(H(port)); }
    void DiscardInput(PortHandle port) override { PurgeComm(H(port), PURGE_RXCLEAR); }
    void Close(PortHandle port) override { CloseHandle(H(port)); }
};

Win32Leaf g_win32Leaf;

}  // namespace

CPortPrimitives& PortPrimitives() { return g_win32Leaf; }
