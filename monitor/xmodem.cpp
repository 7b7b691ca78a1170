#include "monitor/xmodem.h"

#include <array>
#include <cstring>

#include "automation/link_backend.h"
#include "base/clock.h"
#include "base/trace.h"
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
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[static_cast<size_t>(i)] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();

constexpr uint8_t kNoReply = 0xFF;
constexpr int kBlockOnWire = kXmdBlockData + 5;  // SOH, number, complement, data, CRC

uint32_t BlockCount(int32_t size) { return (static_cast<uint32_t>(size) + kXmdBlockData - 1) / kXmdBlockData; }

// The running transfer's deadline, process-wide like the rest of the state.
// Passing it counts as a broken line: the recovery loop reopens the port
// before its next try, which also drops whatever the peer still sends.
constexpr uint64_t kNoDeadline = UINT64_MAX;
uint64_t g_deadline = kNoDeadline;

class DeadlineScope {
public:
    explicit DeadlineScope(int32_t size)
    {
        const uint64_t wireBits = uint64_t{BlockCount(size)} * kBlockOnWire * kLineBitsPerByte;
        const uint64_t lineMs = (wireBits * 1000 + kSerialBaudRate - 1) / kSerialBaudRate;
        g_deadline = MonotonicMs() + kXmodemLineFactor * lineMs + kXmodemSlackMs;
    }
    ~DeadlineScope() { End(); }
    void End() { g_deadline = kNoDeadline; }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;
};

bool DeadlinePassed()
{
    if (g_deadline == kNoDeadline || MonotonicMs() < g_deadline) return false;
    Trace("XMODEM: deadline passed");
    xmd_error = 1;
    return true;
}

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
    if (DeadlinePassed() || pipe.CountedRead(&byte, 1) != 0) {
        xmd_error = 1;
        return 0xFE;
    }
    return byte;
}

uint8_t XMD_SendBlock(CSerialPipe& pipe, const uint8_t* data, uint8_t number)
{
    // The whole block in one system write: one per byte would cost about as
    // much as the line's own time per byte.
    uint8_t block[kBlockOnWire];
    block[0] = XMD_SOH;
    block[1] = number;
    block[2] = static_cast<uint8_t>(255 - number);
    uint8_t* payload = block + 3;
    uint16_t crc = 0;
    for (int i = 0; i < kXmdBlockData; ++i) {
        uint8_t byte = 0x00;
        if (xmd_remaining != 0) {
            byte = data[i];
            --xmd_remaining;
        }
        crc = XMD_Crc16(crc, byte);
        payload[i] = byte;
    }
    payload[kXmdBlockData] = static_cast<uint8_t>(crc >> 8);
    payload[kXmdBlockData + 1] = static_cast<uint8_t>(crc & 0xFF);
    pipe.CountedWrite(block, kBlockOnWire);  // its status goes unexamined, as each byte's did

    // A peer that keeps sending 'C' is as silent as one that sends nothing.
    for (int tries = 0; tries < kXupReplyTries; ++tries) {
        uint8_t reply = 0;
        if (pipe.ReadByte(&reply) && reply != XMD_CRC_START) return reply;
    }
    xmd_error = 1;
    return kNoReply;
}

int XMD_Xup(CSerialPipe& pipe, const uint8_t* buffer, int32_t size)
{
    xmd_error = 0;
    if (!BlockIsUsable(buffer, size)) return kXmdFailed;
    xmd_remaining = static_cast<uint32_t>(size);
    const uint32_t blocks = BlockCount(size);
    DeadlineScope deadline(size);

    for (int noise = 0;; ++noise) {
        if (noise == kXupStartTries) {
            Trace("XMODEM: no start");
            return kXmdFailed;
        }
        uint8_t byte = XMD_GetByte(pipe);
        if (xmd_error) return kXmdBroken;
        if (byte == XMD_CRC_START || byte == XMD_NAK) break;
        if (byte == XMD_QUIT) return 0;
    }

    uint8_t number = 1;
    int resends = 0;
    for (uint32_t index = 0; index < blocks;) {
        if (DeadlinePassed()) return kXmdBroken;
        // A resent block must carry the same bytes, so its count is kept.
        const uint32_t remainingBefore = xmd_remaining;
        uint8_t reply = XMD_SendBlock(pipe, BlockStart(buffer, size, index), number);
        if (xmd_error) return kXmdBroken;
        if (reply == XMD_ACK) {
            ++number;
            ++index;
            resends = 0;
        } else if (reply == XMD_NAK && resends < kXupBlockResends) {
            xmd_remaining = remainingBefore;
            ++resends;
        } else if (reply == XMD_NAK) {
            Trace("XMODEM: block refused too often");
            return kXmdFailed;
        } else {
            return kXmdFailed;
        }
    }

    // Every block is through: the answer to EOT is not examined.
    deadline.End();
    XMD_PutByte(pipe, XMD_EOT);
    XMD_GetByte(pipe);
    return 0;
}

uint16_t XMD_RecvCrc(const uint8_t* received, uint8_t* buffer, int count)
{
    const uint32_t stored = static_cast<uint32_t>(count) < xmd_remaining ? static_cast<uint32_t>(count) : xmd_remaining;
    std::memcpy(buffer, received, stored);
    xmd_remaining -= stored;
    uint16_t crc = 0;
    for (int i = 0; i < count; ++i) crc = XMD_Crc16(crc, received[i]);
    return crc;
}

namespace {

constexpr int kBlockRest = kBlockOnWire - 1;  // number, complement, data, CRC

// The rest of a block after its SOH: what one system read brings, then
// byte by byte with a single read's waits each, so that a peer slower than
// that read's time-out is given what it always had. The bytes in hand:
// kBlockRest, or fewer with xmd_error set.
int RecvRest(CSerialPipe& pipe, uint8_t* rest)
{
    if (DeadlinePassed()) return 0;
    int got = static_cast<int>(pipe.ReadSome(rest, kBlockRest));
    while (got < kBlockRest) {
        const uint8_t byte = XMD_GetByte(pipe);
        if (xmd_error) break;
        rest[got++] = byte;
    }
    return got;
}

}  // namespace

int XMD_RecvBlock(CSerialPipe& pipe, uint8_t* data, uint8_t number)
{
    uint8_t rest[kBlockRest];
    const int got = RecvRest(pipe, rest);
    const uint8_t* payload = rest + 2;
    // The data that arrived is stored even when the block breaks off.
    const int arrived = got - 2 < 0 ? 0 : (got - 2 > kXmdBlockData ? kXmdBlockData : got - 2);
    const uint16_t crc = XMD_RecvCrc(payload, data, arrived);
    if (got < kBlockRest) return kXmdBroken;

    const uint16_t sent = static_cast<uint16_t>(payload[kXmdBlockData] << 8 | payload[kXmdBlockData + 1]);
    if (sent == crc && rest[0] == number && rest[1] == static_cast<uint8_t>(255 - number)) {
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
    const uint32_t wanted = BlockCount(size);
    DeadlineScope deadline(size);
    uint32_t blocks = 0;
    uint8_t expected = 1;
    int earlyEots = 0;

    uint8_t byte = 0;
    bool arrived = false;
    for (int round = 0; round < kXdownStartRounds && !arrived; ++round) {
        XMD_PutByte(pipe, XMD_CRC_START);
        for (int i = 0; i <= startTries && !arrived; ++i) arrived = pipe.ReadByte(&byte);
    }
    if (!arrived) return kXmdBroken;

    for (;;) {
        if (byte == XMD_SOH) {
            if (blocks == wanted) {
                Trace("XMODEM: more blocks than asked for");
                XMD_PutByte(pipe, XMD_CAN);
                return kXmdFailed;
            }
            int result = XMD_RecvBlock(pipe, BlockStart(buffer, size, blocks), expected);
            if (result != 0) return result;
            ++expected;
            ++blocks;
        } else if (byte == XMD_EOT) {
            if (blocks == 0 && earlyEots == kXdownEarlyEots) {
                Trace("XMODEM: EOT repeated");
                return kXmdFailed;
            }
            XMD_PutByte(pipe, XMD_ACK);
            uint64_t received = uint64_t{blocks} * kXmdBlockData;
            uint64_t delivered = received < static_cast<uint64_t>(size) ? received : static_cast<uint64_t>(size);
            if (delivered != 0) return static_cast<int>(delivered);
            ++earlyEots;
        } else {
            return kXmdFailed;
        }
        byte = XMD_GetByte(pipe);
        if (xmd_error) return kXmdBroken;
    }
}
