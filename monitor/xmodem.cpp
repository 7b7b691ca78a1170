#include "monitor/xmodem.h"

#include <array>

#include "automation/link_backend.h"
#include "monitor/monitor_link.h"
#include "monitor/serial_pipe.h"

XmdDriver XMD_Driver{nullptr, nullptr};
uint8_t xmd_error = 0;
uint32_t xmd_remaining = 0;

namespace {

constexpr std::array<uint16_t, 256> MakeCrcTable()
{
    std::array<uint16_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[static_cast<size_t>(i)] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

constexpr uint8_t kNoReply = 0xFF;

// Where block `index` starts; blocks past the end (fill only) point at the
// end, where nothing is touched since no byte remains to be moved.
template <typename Byte>
Byte* BlockStart(Byte* buffer, int32_t size, uint32_t index)
{
    uint64_t offset = uint64_t{index} * kXmdBlockData;
    return buffer + (offset < static_cast<uint64_t>(size) ? offset : static_cast<uint64_t>(size));
}

}  // namespace

uint16_t XMD_Crc16(uint16_t crc, uint8_t byte)
{
    return static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFF]);
}

void XMD_Init(XmdDriver& driver)
{
    driver.Xup = XMD_Xup;
    driver.Xdown = XMD_Xdown;
}

int XMD_PutByte(CSerialPipe& pipe, uint8_t byte) { return pipe.CountedWrite(&byte, 1) == 0 ? 0 : -1; }

uint8_t XMD_GetByte(CSerialPipe& pipe)
{
    uint8_t byte = 0;
    if (pipe.CountedRead(&byte, 1) != 0) {
        xmd_error = 1;
        return 0xFE;
    }
    return byte;
}

uint8_t XMD_SendBlock(CSerialPipe& pipe, const uint8_t* data, uint8_t number)
{
    XMD_PutByte(pipe, XMD_SOH);
    XMD_PutByte(pipe, number);
    XMD_PutByte(pipe, static_cast<uint8_t>(255 - number));
    uint16_t crc = 0;
    for (int i = 0; i < kXmdBlockData; ++i) {
        uint8_t byte = 0x00;
        if (xmd_remaining != 0) {
            byte = data[i];
            --xmd_remaining;
        }
        crc = XMD_Crc16(crc, byte);
        XMD_PutByte(pipe, byte);
    }
    XMD_PutByte(pipe, static_cast<uint8_t>(crc >> 8));
    XMD_PutByte(pipe, static_cast<uint8_t>(crc & 0xFF));

    int emptyTries = 0;
    while (emptyTries < kXupReplyTries) {
        uint8_t reply = 0;
        if (!pipe.ReadByte(&reply)) {
            ++emptyTries;
            continue;
        }
        if (reply == XMD_CRC_START) continue;
        return reply;
    }
    xmd_error = 1;
    return kNoReply;
}

int XMD_Xup(CSerialPipe& pipe, const uint8_t* buffer, int32_t size)
{
    xmd_error = 0;
    if (!BlockIsUsable(buffer, size)) return kXmdFailed;
    xmd_remaining = static_cast<uint32_t>(size);
    uint32_t blocks = (static_cast<uint32_t>(size) + kXmdBlockData - 1) / kXmdBlockData;

    for (;;) {
        uint8_t byte = XMD_GetByte(pipe);
        if (xmd_error) return kXmdBroken;
        if (byte == XMD_CRC_START || byte == XMD_NAK) break;
        if (byte == XMD_QUIT) return 0;
    }

    uint8_t number = 1;
    for (uint32_t index = 0; index < blocks;) {
        // A resent block must carry the same bytes, so its count is kept.
        const uint32_t remainingBefore = xmd_remaining;
        uint8_t reply = XMD_SendBlock(pipe, BlockStart(buffer, size, index), number);
        if (xmd_error) return kXmdBroken;
        if (reply == XMD_ACK) {
            ++number;
            ++index;
        } else if (reply == XMD_NAK) {
            xmd_remaining = remainingBefore;
        } else {
            return kXmdFailed;
        }
    }

    XMD_PutByte(pipe, XMD_EOT);
    XMD_GetByte(pipe);
    return 0;
}

uint16_t XMD_RecvCrc(CSerialPipe& pipe, uint8_t* buffer, int count)
{
    uint16_t crc = 0;
    for (int i = 0; i < count; ++i) {
        uint8_t byte = XMD_GetByte(pipe);
        if (xmd_error) return crc;
        crc = XMD_Crc16(crc, byte);
        if (xmd_remaining != 0) {
            buffer[i] = byte;
            --xmd_remaining;
        }
    }
    return crc;
}

int XMD_RecvBlock(CSerialPipe& pipe, uint8_t* data, uint8_t number)
{
    uint8_t got = XMD_GetByte(pipe);
    if (xmd_error) return kXmdBroken;
    uint8_t complement = XMD_GetByte(pipe);
    if (xmd_error) return kXmdBroken;
    uint16_t crc = XMD_RecvCrc(pipe, data, kXmdBlockData);
    if (xmd_error) return kXmdBroken;
    uint8_t high = XMD_GetByte(pipe);
    if (xmd_error) return kXmdBroken;
    uint8_t low = XMD_GetByte(pipe);
    if (xmd_error) return kXmdBroken;

    const uint16_t sent = static_cast<uint16_t>(high << 8 | low);
    if (sent == crc && got == number && complement == static_cast<uint8_t>(255 - number)) {
        XMD_PutByte(pipe, XMD_ACK);
        return 0;
    }
    XMD_PutByte(pipe, XMD_CAN);
    return kXmdFailed;
}

int XMD_Xdown(CSerialPipe& pipe, uint8_t* buffer, int32_t size, int startTries)
{
    xmd_error = 0;
    if (!BlockIsUsable(buffer, size)) return kXmdFailed;
    xmd_remaining = static_cast<uint32_t>(size);
    uint32_t blocks = 0;
    uint8_t expected = 1;

    uint8_t byte = 0;
    bool arrived = false;
    for (int round = 0; round < kXdownStartRounds && !arrived; ++round) {
        XMD_PutByte(pipe, XMD_CRC_START);
        for (int i = 0; i <= startTries && !arrived; ++i) arrived = pipe.ReadByte(&byte);
    }
    if (!arrived) return kXmdBroken;

    for (;;) {
        if (byte == XMD_SOH) {
            int result = XMD_RecvBlock(pipe, BlockStart(buffer, size, blocks), expected);
            if (result != 0) return result;
            ++expected;
            if (blocks != UINT32_MAX) ++blocks;
        } else if (byte == XMD_EOT) {
            XMD_PutByte(pipe, XMD_ACK);
            uint64_t received = uint64_t{blocks} * kXmdBlockData;
            uint64_t delivered = received < static_cast<uint64_t>(size) ? received : static_cast<uint64_t>(size);
            if (delivered != 0) return static_cast<int>(delivered);
        } else {
            return kXmdFailed;
        }
        byte = XMD_GetByte(pipe);
        if (xmd_error) return kXmdBroken;
    }
}
