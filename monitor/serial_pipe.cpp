#include "monitor/serial_pipe.h"

#include "automation/errors.h"

CSerialPipe::CSerialPipe() : CPipe(kPipeSerial) {}
CSerialPipe::~CSerialPipe() {}
uint16_t CSerialPipe::Read(uint8_t*, int32_t) { return kStatusNotOpen; }
uint16_t CSerialPipe::Write(const uint8_t*, int32_t) { return kStatusNotOpen; }
uint16_t CSerialPipe::Flush() { return kStatusNotOpen; }

CUsbSerialPipe::CUsbSerialPipe() : CPipe(kPipeUsb) {}
CUsbSerialPipe::~CUsbSerialPipe() {}
uint16_t CUsbSerialPipe::Read(uint8_t*, int32_t) { return kStatusNotOpen; }
uint16_t CUsbSerialPipe::Write(const uint8_t*, int32_t) { return kStatusNotOpen; }
uint16_t CUsbSerialPipe::Flush() { return kStatusNotOpen; }
