#pragma once
#include "automation/pipe.h"

// Kind 0: a plain serial COM port; blocks travel by XMODEM.
class CSerialPipe final : public CPipe {
public:
    CSerialPipe();
    ~CSerialPipe();
    uint16_t Read(uint8_t* buffer, int32_t count) override;
    uint16_t Write(const uint8_t* buffer, int32_t count) override;
    uint16_t Flush() override;
};

// Kind 1: the boot device's own USB CDC port; blocks travel raw.
class CUsbSerialPipe final : public CPipe {
public:
    CUsbSerialPipe();
    ~CUsbSerialPipe();
    uint16_t Read(uint8_t* buffer, int32_t count) override;
    uint16_t Write(const uint8_t* buffer, int32_t count) override;
    uint16_t Flush() override;
};
