// The boot monitor's command set on serial and USB pipes: fixed-width ASCII
// commands, single values read raw, blocks raw (USB) or by XMODEM (serial).
#include <cstddef>
#include <cstdio>
#include <vector>

#include "automation/errors.h"
#include "automation/link_backend.h"
#include "base/pause.h"
#include "automation/pipe.h"
#include "base/trace.h"
#include "monitor/monitor_link.h"
#include "monitor/serial_pipe.h"
#include "monitor/xmodem.h"

namespace {

namespace Cmd = MonitorCommand;

uint32_t Bits(int32_t value) { return static_cast<uint32_t>(value); }

// The board answers only what it is asked, so whatever came before a command
// (a reply that came late, the rest of a transfer given up) would only be
// taken for part of this command's answer.
void DiscardStaleInput(CPipe& pipe) { pipe.DiscardInput(); }

// A command without fields, such as "N#", as it is.
template <size_t N>
uint16_t Say(CPipe& pipe, const char (&text)[N])
{
    DiscardStaleInput(pipe);
    return pipe.CountedWrite(reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(N - 1));
}

// Every field has a fixed width, so the command's length is what was formatted.
template <typename... Fields>
int FormatCommand(char (&text)[Cmd::kLongest], const char* format, Fields... fields)
{
    int length = std::snprintf(text, sizeof text, format, fields...);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text) throw CERRORTarget();
    return length;
}

template <typename... Fields>
uint16_t Command(CPipe& pipe, const char* format, Fields... fields)
{
    char text[Cmd::kLongest];
    const int length = FormatCommand(text, format, fields...);
    DiscardStaleInput(pipe);
    return pipe.CountedWrite(reinterpret_cast<const uint8_t*>(text), length);
}

void RefuseUnusableBlock(const uint8_t* data, int32_t size)
{
    if (!BlockIsUsable(data, size)) throw CERRORTarget();
}

uint16_t ReadPieces(CPipe& pipe, uint8_t* data, int32_t size)
{
    for (int32_t done = 0; done < size;) {
        int32_t piece = size - done < kUsbChunk ? size - done : kUsbChunk;
        if (uint16_t status = pipe.CountedRead(data + done, piece)) return status;
        done += piece;
    }
    return kStatusOk;
}

enum class Direction { ToBoard, FromBoard };

// Runs one serial transfer until it succeeds or has failed kTransferTries
// times; a broken line is reopened before the next try. False: give up (61444).
template <typename Transfer>
bool RecoveryLoop(CSerialPipe& pipe, Direction direction, Transfer transfer)
{
    for (int failed = 0; failed < kTransferTries;) {
        int result = transfer();
        if (result == kXmdBroken) {
            if (direction == Direction::FromBoard) Trace("XMD_Xdown Pipe ERROR");
            pipe.ClosePort();
            if (pipe.OpenPort(pipe.m_name.c_str()) != 0) return false;
            pipe.Flush();
            ++failed;
        } else if (result == kXmdFailed) {
            ++failed;
        } else {
            return true;
        }
    }
    return false;
}

BlockResult SerialWriteData(CSerialPipe& pipe, int32_t address, const uint8_t* data, int32_t size)
{
    if (uint16_t status = Command(pipe, Cmd::kWriteBlock, Bits(address), Bits(size))) return BlockStatus(status);
    XmdUp send = XMD_Driver.Xup;
    if (send == nullptr || !RecoveryLoop(pipe, Direction::ToBoard, [&] { return send(pipe, data, size); }))
        return {kStatusOk, kErrBlockTransfer};
    return BlockStatus(kStatusOk);
}

BlockResult SerialReadData(CSerialPipe& pipe, int32_t address, uint8_t* data, int32_t size)
{
    XmdDown receive = XMD_Driver.Xdown;
    for (int32_t done = 0; done < size;) {
        int32_t chunk = size - done < kSerialReadChunk ? size - done : kSerialReadChunk;
        uint32_t at = Bits(address) + static_cast<uint32_t>(done);
        if (uint16_t status = Command(pipe, Cmd::kReadBlock, at, Bits(chunk))) return BlockStatus(status);
        bool ok = receive != nullptr && RecoveryLoop(pipe, Direction::FromBoard, [&] {
                      int result = receive(pipe, data + done, chunk, kXdownStartTries);
                      // Fewer bytes than asked would leave stale bytes in the buffer.
                      return result >= 0 && result != chunk ? kXmdFailed : result;
                  });
        if (!ok) return {kStatusOk, kErrBlockTransfer};
        done += chunk;
    }
    return BlockStatus(kStatusOk);
}

// Each command leaves with its chunk in one write: a system write of its own
// for the command costs about a tenth of the chunk's time on a fast port.
uint16_t UsbWriteData(CPipe& pipe, int32_t address, const uint8_t* data, int32_t size)
{
    std::vector<uint8_t> piece;
    piece.reserve(Cmd::kLongest + static_cast<size_t>(size < kUsbChunk ? size : kUsbChunk));
    for (int32_t done = 0; done < size;) {
        int32_t chunk = size - done < kUsbChunk ? size - done : kUsbChunk;
        uint32_t at = Bits(address) + static_cast<uint32_t>(done);
        char text[Cmd::kLongest];
        const int length = FormatCommand(text, Cmd::kWriteBlock, at, Bits(chunk));
        piece.assign(text, text + length);
        piece.insert(piece.end(), data + done, data + done + chunk);
        DiscardStaleInput(pipe);
        if (uint16_t status = pipe.CountedWrite(piece.data(), static_cast<int32_t>(piece.size()))) return status;
        done += chunk;
    }
    return kStatusOk;
}

// The device is never asked for a count that is a multiple of its packet
// size: such a block's last byte is read on its own.
uint16_t UsbReadData(CPipe& pipe, int32_t address, uint8_t* data, int32_t size)
{
    if (size == 0) return kStatusOk;
    if (size % kUsbPacketBytes != 0) {
        if (uint16_t status = Command(pipe, Cmd::kReadBlock, Bits(address), Bits(size))) return status;
        return ReadPieces(pipe, data, size);
    }
    if (uint16_t status = Command(pipe, Cmd::kReadBlock, Bits(address), Bits(size - 1))) return status;
    if (uint16_t status = ReadPieces(pipe, data, size - 1)) return status;
    uint32_t last = Bits(address) + static_cast<uint32_t>(size - 1);
    if (uint16_t status = Command(pipe, Cmd::kReadLastByte, last)) return status;
    return pipe.CountedRead(data + size - 1, 1);
}

// "N#" and its reply: a board that answers anything opens, one that does not
// answer fails the opening.
uint16_t Hello(CPipe& pipe)
{
    if (uint16_t status = Say(pipe, Cmd::kHello)) return status;
    uint8_t reply[kHelloReplyBytes];
    if (uint16_t status = pipe.CountedRead(reply, kHelloReplyBytes)) {
        Trace("The board did not answer");
        return status;
    }
    return kStatusOk;
}

uint16_t OpenSerial(CSerialPipe& pipe)
{
    if (pipe.OpenPort(pipe.m_name.c_str()) != 0) {
        Trace("Can not open the COM port");
        Trace(pipe.m_name.c_str());
        return kStatusNotOpen;
    }
    Trace("Open the COM port: OK");
    Trace(pipe.m_name.c_str());
    for (uint8_t byte : kSerialOpeningBytes) {
        Pause(kSerialOpeningPauseMs);
        if (uint16_t status = pipe.CountedWrite(&byte, 1)) return status;
    }
    pipe.ClosePort();
    pipe.OpenPort(pipe.m_name.c_str());  // a failure shows at "N#"
    XMD_Init(XMD_Driver);
    return Hello(pipe);
}

uint16_t OpenUsb(CUsbSerialPipe& pipe)
{
    if (uint16_t status = pipe.OpenPort(pipe.m_name.c_str())) return status;
    return Hello(pipe);
}

// The command set that both kinds share; `Pipe` is the kind's pipe class.
template <typename Pipe>
class CMonitorBackend : public CLinkBackend {
public:
    void Close(CPipe& pipe) override
    {
        try {
            if (Say(pipe, Cmd::kBye) == 0) {
                uint8_t reply[kByeReplyBytes];
                pipe.CountedRead(reply, kByeReplyBytes);
            }
        } catch (const CERRORTarget&) {
            // The pipe leaves the registry: nothing could release the port later.
            Of(pipe).ClosePort();
            throw;
        }
        Of(pipe).ClosePort();
    }

    uint16_t WriteInt(CPipe& pipe, int32_t value, int32_t address) override
    {
        return Command(pipe, Cmd::kWriteWord, Bits(address), Bits(value));
    }

    uint16_t WriteShort(CPipe& pipe, int16_t value, int32_t address) override
    {
        return Command(pipe, Cmd::kWriteHalf, Bits(address), static_cast<unsigned>(static_cast<uint16_t>(value)));
    }

    uint16_t WriteByte(CPipe& pipe, uint8_t value, int32_t address) override
    {
        return Command(pipe, Cmd::kWriteByte, Bits(address), static_cast<unsigned>(value));
    }

    uint16_t ReadInt(CPipe& pipe, int32_t* value, int32_t address) override
    {
        if (value == nullptr) throw CERRORTarget();
        if (uint16_t status = Command(pipe, Cmd::kReadWord, Bits(address))) return status;
        return pipe.CountedRead(reinterpret_cast<uint8_t*>(value), 4);
    }

    uint16_t ReadShort(CPipe& pipe, int16_t* value, int32_t address) override
    {
        if (value == nullptr) throw CERRORTarget();
        if (uint16_t status = Command(pipe, Cmd::kReadHalf, Bits(address))) return status;
        return pipe.CountedRead(reinterpret_cast<uint8_t*>(value), 2);
    }

    uint16_t ReadByte(CPipe& pipe, uint8_t* value, int32_t address) override
    {
        if (value == nullptr) throw CERRORTarget();
        if (uint16_t status = Command(pipe, Cmd::kReadByte, Bits(address))) return status;
        return pipe.CountedRead(value, 1);
    }

protected:
    // The frame chose this backend by the pipe's kind, which only `Pipe` has.
    static Pipe& Of(CPipe& pipe) { return static_cast<Pipe&>(pipe); }

    static uint16_t Launch(CPipe& pipe, int32_t address)
    {
        if (uint16_t status = Command(pipe, Cmd::kGo, Bits(address))) return status;
        Trace("Launch QN37Boot_Go");
        return kStatusOk;
    }
};

class CSerialBackend final : public CMonitorBackend<CSerialPipe> {
public:
    uint16_t Open(CPipe& pipe) override { return OpenSerial(Of(pipe)); }

    BlockResult WriteData(CPipe& pipe, int32_t address, const uint8_t* data, int32_t size) override
    {
        RefuseUnusableBlock(data, size);
        return SerialWriteData(Of(pipe), address, data, size);
    }

    BlockResult ReadData(CPipe& pipe, int32_t address, uint8_t* data, int32_t size) override
    {
        RefuseUnusableBlock(data, size);
        return SerialReadData(Of(pipe), address, data, size);
    }

    // Only the serial monitor acknowledges Go.
    uint16_t Go(CPipe& pipe, int32_t address) override
    {
        if (uint16_t status = Launch(pipe, address)) return status;
        bool acked = false;
        for (int i = 0; i < kGoAckReads && !acked; ++i) {
            uint8_t byte = 0;
            pipe.Read(&byte, 1);  // an empty read leaves 0: no ACK
            acked = byte == kMonitorAck;
        }
        Trace(acked ? "ACK" : "NO ACK");
        return kStatusOk;
    }
};

class CUsbBackend final : public CMonitorBackend<CUsbSerialPipe> {
public:
    uint16_t Open(CPipe& pipe) override { return OpenUsb(Of(pipe)); }

    BlockResult WriteData(CPipe& pipe, int32_t address, const uint8_t* data, int32_t size) override
    {
        RefuseUnusableBlock(data, size);
        return BlockStatus(UsbWriteData(pipe, address, data, size));
    }

    BlockResult ReadData(CPipe& pipe, int32_t address, uint8_t* data, int32_t size) override
    {
        RefuseUnusableBlock(data, size);
        return BlockStatus(UsbReadData(pipe, address, data, size));
    }

    uint16_t Go(CPipe& pipe, int32_t address) override { return Launch(pipe, address); }
};

}  // namespace

CLinkBackend& SerialBackend()
{
    static CSerialBackend backend;
    return backend;
}

CLinkBackend& UsbBackend()
{
    static CUsbBackend backend;
    return backend;
}
