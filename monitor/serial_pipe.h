#pragma once
#include "automation/pipe.h"

// Kind 0: a plain serial COM port; blocks travel by XMODEM.
class CSerialPipe final : public CPipe {
public:
    CSerialPipe();
    ~CSerialPipe();
};

// Kind 1: the boot device's own USB CDC port; blocks travel raw.
class CUsbSerialPipe final : public CPipe {
public:
    CUsbSerialPipe();
    ~CUsbSerialPipe();
};
