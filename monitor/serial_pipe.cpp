/*
 * Implements the serial and the USB pipe to the monitor on top of PortPrimitives(), with shared
 * helpers that hold the rules for tries, time-outs and statuses. A pipe owns one handle, which
 * equals InvalidPort() while closed. A closed port, a bad argument or a time-out comes back as a
 * status (or as false or 0), while a failed system read or write throws CERRORTarget. The serial
 * pipe sets the line and lets a read survive empty tries; the USB pipe leaves the line alone and
 * stops at the first silence.
 */
#include "monitor/serial_pipe.h"

#include <cstdio>
#include <cstring>

#include "automation/errors.h"
#include "automation/settings.h"
#include "base/clock.h"
#include "base/trace.h"

namespace {

// "\\.\" and the name must fit 31 characters.
constexpr size_t kPathRoom = 32;
constexpr char kDevicePrefix[] = "\\\\.\\";

bool IsOpen(PortHandle handle) { return handle != InvalidPort(); }

// False when the name would not fit whole: a cut name could be another port.
bool FormPath(const char* name, char (&path)[kPathRoom])
{
    if (name == nullptr) return false;
    // snprintf returns the length that the whole path would need: "COM5" gives 8 and fits, while a
    // name of 28 characters gives 32 and is refused.
    int n = std::snprintf(path, sizeof path, "%s%s", kDevicePrefix, name);
    return n > 0 && static_cast<size_t>(n) < sizeof path;
}

PortHandle CreatePort(const char* path)
{
    PortHandle handle = PortPrimitives().Open(path);
    // Open may report failure in two ways; folding null into InvalidPort() lets IsOpen test for
    // one value.
    return handle == nullptr ? InvalidPort() : handle;
}

// Resetting the caller's handle makes a second call do nothing, so no handle is closed twice.
void ReleasePort(PortHandle& handle)
{
    if (IsOpen(handle)) PortPrimitives().Close(handle);
    handle = InvalidPort();
}

// Whether a system read that brings no bytes costs one of the kPipeReadTries or ends the whole
// read at once.
enum class EmptyRead { UsesATry, EndsTheRead };
enum class TimeoutTrace { Traced, Silent };

// Asks for the bytes still missing in up to kPipeReadTries system reads. A silent line with the
// serial time-outs holds a 100-byte read for 5 * (100 + 120) = 1100 ms. After a time-out the
// buffer may hold the first bytes, but the caller is not told how many.
uint16_t ReadExactly(PortHandle handle, uint8_t* buffer, int32_t count, EmptyRead empty, TimeoutTrace timeoutTrace)
{
    if (!IsOpen(handle)) return kStatusNotOpen;
    if (buffer == nullptr || count <= 0) return kStatusBadArgument;
    uint32_t missing = static_cast<uint32_t>(count);
    uint8_t* next = buffer;
    for (int tries = 0; tries < kPipeReadTries && missing != 0; ++tries) {
        uint32_t got = 0;
        if (!PortPrimitives().Read(handle, next, missing, got)) throw CERRORTarget();
        if (got > missing) got = missing;  // a leaf never does this; never step past the buffer
        if (got == 0 && empty == EmptyRead::EndsTheRead) return kStatusReadTimeout;
        next += got;
        missing -= got;
    }
    if (missing == 0) return kStatusOk;
    if (timeoutTrace == TimeoutTrace::Traced) Trace("ReadPipe Timeout!");
    return kStatusReadTimeout;
}

// Makes a single system write. kStatusOk means that the call succeeded, not that all bytes left;
// WriteInPieces is the variant that reports a short write.
uint16_t WriteAll(PortHandle handle, const uint8_t* buffer, int32_t count)
{
    if (!IsOpen(handle)) return kStatusNotOpen;
    if (buffer == nullptr || count <= 0) return kStatusBadArgument;
    uint32_t written = 0;
    // A short write is the time-out's business, as with the monitor itself.
    if (!PortPrimitives().Write(handle, buffer, static_cast<uint32_t>(count), written)) throw CERRORTarget();
    return kStatusOk;
}

uint32_t Smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

// The moment at which a transfer is given up: 1000 bytes get 1000 * 1 + 2000 = 3000 ms from now.
// Callers check that count is positive first, as the cast would turn a negative one into a huge
// allowance.
uint64_t UsbLongDeadline(int32_t count)
{
    return MonotonicMs() + uint64_t{static_cast<uint32_t>(count)} * kUsbLongDeadlineMsPerByte + kUsbLongDeadlineSlackMs;
}

// Reads 300 bytes as 128, 128 and 44. A short piece is accepted and the rest asked for again; an
// empty one ends the read. The deadline is tested only between pieces, so a call can outlast it by
// one piece, at most 128 * 20 + 2000 = 4560 ms.
uint16_t ReadInPieces(PortHandle handle, uint8_t* buffer, int32_t count)
{
    if (!IsOpen(handle)) return kStatusNotOpen;
    if (buffer == nullptr || count <= 0) return kStatusBadArgument;
    const uint64_t deadline = UsbLongDeadline(count);
    uint32_t missing = static_cast<uint32_t>(count);
    uint8_t* next = buffer;
    while (missing != 0) {
        if (MonotonicMs() >= deadline) return kStatusReadTimeout;
        const uint32_t piece = Smaller(missing, kUsbLongReadPiece);
        uint32_t got = 0;
        if (!PortPrimitives().Read(handle, next, piece, got)) throw CERRORTarget();
        if (got == 0) return kStatusReadTimeout;
        // Keeps the unsigned `missing` from wrapping below zero, which would keep the loop running
        // past the buffer.
        got = Smaller(got, piece);
        next += got;
        missing -= got;
    }
    return kStatusOk;
}

uint16_t WriteInPieces(PortHandle handle, const uint8_t* buffer, int32_t count)
{
    if (!IsOpen(handle)) return kStatusNotOpen;
    if (buffer == nullptr || count <= 0) return kStatusBadArgument;
    const uint64_t deadline = UsbLongDeadline(count);
    for (uint32_t done = 0; done < static_cast<uint32_t>(count);) {
        if (MonotonicMs() >= deadline) return kStatusWriteTimeout;
        const uint32_t piece = Smaller(static_cast<uint32_t>(count) - done, kUsbLongWritePiece);
        uint32_t written = 0;
        if (!PortPrimitives().Write(handle, buffer + done, piece, written)) throw CERRORTarget();
        // The system call has already waited out its time-out, so a short piece means a stalled
        // device and is not retried, unlike a short read.
        if (written < piece) return kStatusWriteTimeout;
        done += piece;
    }
    return kStatusOk;
}

void DiscardPortInput(PortHandle handle)
{
    if (IsOpen(handle)) PortPrimitives().DiscardInput(handle);
}

uint16_t FlushPort(PortHandle handle)
{
    if (!IsOpen(handle)) return kStatusNotOpen;
    PortPrimitives().FlushBuffers(handle);
    return kStatusOk;
}

}  // namespace

// The handle must start as InvalidPort(), because OpenPort releases whatever it finds there.
CSerialPipe::CSerialPipe() : CPipe(kPipeSerial), m_handle(InvalidPort()) {}
CSerialPipe::~CSerialPipe() {}

uint16_t CSerialPipe::OpenPort(const char* name)
{
    // Opening again must not leak the handle that is still held.
    ReleasePort(m_handle);
    char path[kPathRoom];
    Trace("Openning COM port:");
    if (!FormPath(name, path)) {
        Trace(name != nullptr ? name : "");
        Trace("Openning COM port: INVALID_HANDLE_VALUE");
        return kStatusNotOpen;
    }
    Trace(path);
    m_handle = CreatePort(path);
    if (!IsOpen(m_handle)) {
        Trace("Openning COM port: INVALID_HANDLE_VALUE");
        return kStatusNotOpen;
    }
    CPortPrimitives& port = PortPrimitives();
    // A port can still carry an earlier user's time-outs and line settings, so both are set before
    // any byte moves.
    if (!port.SetTimeouts(m_handle, kSerialTimeouts)) return kStatusNotOpen;
    if (!port.SetQueues(m_handle, kPortQueueBytes, kPortQueueBytes)) return kStatusNotOpen;
    PortLine line;
    if (!port.GetLine(m_handle, line)) return kStatusNotOpen;
    // Changes only the fields that SetPlainLine names; the others return to the system as GetLine
    // found them.
    SetPlainLine(line, kSerialBaudRate);
    return port.SetLine(m_handle, line) ? kStatusOk : kStatusNotOpen;
}

uint16_t CSerialPipe::ClosePort()
{
    ReleasePort(m_handle);
    return kStatusOk;
}

uint16_t CSerialPipe::Read(uint8_t* buffer, int32_t count)
{
    return ReadExactly(m_handle, buffer, count, EmptyRead::UsesATry, TimeoutTrace::Traced);
}

uint16_t CSerialPipe::Write(const uint8_t* buffer, int32_t count) { return WriteAll(m_handle, buffer, count); }
uint16_t CSerialPipe::Flush() { return FlushPort(m_handle); }
uint16_t CSerialPipe::FlushBuffers() { return FlushPort(m_handle); }
void CSerialPipe::DiscardInput() { DiscardPortInput(m_handle); }

// One system read, so it waits at most 1 + 120 = 121 ms. False means a time-out as well as a
// closed port or a null buffer.
bool CSerialPipe::ReadByte(uint8_t* buffer)
{
    if (!IsOpen(m_handle) || buffer == nullptr) return false;
    uint32_t got = 0;
    if (!PortPrimitives().Read(m_handle, buffer, 1, got)) throw CERRORTarget();
    return got == 1;
}

// Takes what one system read brings, which may be less than `count`; 0 stands for silence, a
// closed port or a bad argument alike.
uint32_t CSerialPipe::ReadSome(uint8_t* buffer, uint32_t count)
{
    if (!IsOpen(m_handle) || buffer == nullptr || count == 0) return 0;
    uint32_t got = 0;
    if (!PortPrimitives().Read(m_handle, buffer, count, got)) throw CERRORTarget();
    got = Smaller(got, count);
    CountRead(static_cast<int32_t>(got));
    return got;
}

CUsbSerialPipe::CUsbSerialPipe() : CPipe(kPipeUsb), m_handle(InvalidPort()) {}
CUsbSerialPipe::~CUsbSerialPipe() {}

uint16_t CUsbSerialPipe::OpenPort(const char* name)
{
    ReleasePort(m_handle);
    char path[kPathRoom];
    if (!FormPath(name, path)) return kStatusNotOpen;
    m_handle = CreatePort(path);
    if (!IsOpen(m_handle)) return kStatusNotOpen;
    CPortPrimitives& port = PortPrimitives();
    const PortTimeouts* timeouts = &kUsbDefaultTimeouts;
    // The setting is sampled once per opening, so that the way bytes are moved keeps matching the
    // time-outs installed below, even if usbCommType changes later.
    m_longTimeouts = usbCommType == 1;
    if (m_longTimeouts) {
        Trace("usbCommType");
        timeouts = &kUsbLongTimeouts;
    }
    if (!port.SetTimeouts(m_handle, *timeouts)) return kStatusNotOpen;
    if (!port.SetQueues(m_handle, kPortQueueBytes, kPortQueueBytes)) return kStatusNotOpen;
    PortLine line;
    // The line state is read only as a check that the port answers; nothing is written back.
    return port.GetLine(m_handle, line) ? kStatusOk : kStatusNotOpen;
}

uint16_t CUsbSerialPipe::ClosePort()
{
    ReleasePort(m_handle);
    return kStatusOk;
}

uint16_t CUsbSerialPipe::Read(uint8_t* buffer, int32_t count)
{
    if (m_longTimeouts) return ReadInPieces(m_handle, buffer, count);
    // With the default time-outs a silent device ends the read after one wait of 2000 ms, where
    // using up the tries would take five.
    return ReadExactly(m_handle, buffer, count, EmptyRead::EndsTheRead, TimeoutTrace::Silent);
}

// Only the long time-outs can yield kStatusWriteTimeout; with the default ones a short write still
// returns kStatusOk.
uint16_t CUsbSerialPipe::Write(const uint8_t* buffer, int32_t count)
{
    if (m_longTimeouts) return WriteInPieces(m_handle, buffer, count);
    return WriteAll(m_handle, buffer, count);
}
uint16_t CUsbSerialPipe::Flush() { return FlushPort(m_handle); }
uint16_t CUsbSerialPipe::FlushBuffers() { return FlushPort(m_handle); }
void CUsbSerialPipe::DiscardInput() { DiscardPortInput(m_handle); }
