#pragma once
#include "automation/pipe.h"
#include "monitor/monitor_link.h"
#include "monitor/port.h"

// Kind 0: a plain serial COM port; blocks travel by XMODEM.
class CSerialPipe final : public CPipe {
public:
    CSerialPipe();
    ~CSerialPipe();

    // Exactly `count` bytes in at most five system reads.
    uint16_t Read(uint8_t* buffer, int32_t count) override;
    uint16_t Write(const uint8_t* buffer, int32_t count) override;
    uint16_t Flush() override;
    bool HoldsLink() const override { return m_handle != InvalidPort(); }
    virtual uint16_t FlushBuffers();
    // One system read of one byte: whether it arrived within the time-out.
    virtual bool ReadByte(uint8_t* buffer);
    // One system read of up to `count` bytes: how many arrived within its
    // time-out, counted as a pipe read's bytes are.
    uint32_t ReadSome(uint8_t* buffer, uint32_t count);
    void DiscardInput() override;

    // 115200 8N1, no flow control, DTR on, RTS off.
    uint16_t OpenPort(const char* name);
    uint16_t ClosePort();

    PortHandle m_handle;
};

// Kind 1: the boot device's own USB CDC port; blocks travel raw.
class CUsbSerialPipe final : public CPipe {
public:
    CUsbSerialPipe();
    ~CUsbSerialPipe();

    // Like the serial read, but an empty system read ends it at once. Opened
    // with the long time-outs, in pieces until done, silence or the deadline.
    uint16_t Read(uint8_t* buffer, int32_t count) override;
    // Opened with the long time-outs, in pieces; a piece that the device does
    // not take whole, or the deadline, ends it with kStatusWriteTimeout.
    uint16_t Write(const uint8_t* buffer, int32_t count) override;
    uint16_t Flush() override;
    bool HoldsLink() const override { return m_handle != InvalidPort(); }
    virtual uint16_t FlushBuffers();
    void DiscardInput() override;

    // Line settings are the driver's; only time-outs and queues are set.
    uint16_t OpenPort(const char* name);
    uint16_t ClosePort();

    PortHandle m_handle;

private:
    bool m_longTimeouts = false;  // usbCommType was 1 at the last open
};
