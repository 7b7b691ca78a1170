#pragma once
#include <cstdint>

class CSerialPipe;

// XMODEM with 128-byte blocks and CRC-16, for the block transfers of a serial
// pipe. Results: -2 the line broke, -1 the transfer failed, else success.
enum : uint8_t {
    XMD_SOH = 0x01,
    XMD_EOT = 0x04,
    XMD_ACK = 0x06,
    XMD_NAK = 0x15,
    XMD_CAN = 0x18,
    XMD_CRC_START = 0x43,  // 'C'
    XMD_QUIT = 0x71,       // 'q'
};

constexpr int kXmdBlockData = 128;
constexpr int kXmdBroken = -2;
constexpr int kXmdFailed = -1;

// Sender: 0 done (also when the receiver answered 'q'), -1, -2.
using XmdUp = int (*)(CSerialPipe& pipe, const uint8_t* buffer, int32_t size);
// Receiver: the bytes delivered (positive), -1, -2.
using XmdDown = int (*)(CSerialPipe& pipe, uint8_t* buffer, int32_t size, int startTries);

struct XmdDriver {
    XmdUp Xup;
    XmdDown Xdown;
};

// Process-wide: one transfer at a time, whatever the pipe.
extern XmdDriver XMD_Driver;
extern uint8_t xmd_error;
extern uint32_t xmd_remaining;

void XMD_Init(XmdDriver& driver);

int XMD_Xup(CSerialPipe& pipe, const uint8_t* buffer, int32_t size);
int XMD_Xdown(CSerialPipe& pipe, uint8_t* buffer, int32_t size, int startTries);

int XMD_PutByte(CSerialPipe& pipe, uint8_t byte);
uint8_t XMD_GetByte(CSerialPipe& pipe);
uint8_t XMD_SendBlock(CSerialPipe& pipe, const uint8_t* data, uint8_t number);
int XMD_RecvBlock(CSerialPipe& pipe, uint8_t* data, uint8_t number);
// The CRC of `count` received data bytes; those still wanted (xmd_remaining)
// are stored in `buffer`.
uint16_t XMD_RecvCrc(const uint8_t* received, uint8_t* buffer, int count);

// CRC-16/XMODEM: polynomial 0x1021, initial 0, MSB first, no final XOR.
uint16_t XMD_Crc16(uint16_t crc, uint8_t byte);
