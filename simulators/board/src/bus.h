// The board's address space as the monitor's commands see it: its memory,
// with the flash and its controller in front where the board has them, and
// the UART's registers (read as they stand, never written by the monitor).
#pragma once
#include <cstdint>
#include <cstddef>

#include "flash.h"
#include "memory.h"
#include "uart.h"

namespace boardsim {

class Bus {
 public:
  explicit Bus(SparseMemory& mem, flashsim::Flash* flash = nullptr, Uart* uart = nullptr)
      : mem_(mem), flash_(flash), uart_(uart) {}

  uint8_t read8(uint32_t addr);
  void write8(uint32_t addr, uint8_t v);
  // Little-endian, one access of `width` bytes (a word reaches a flash
  // register whole); addresses wrap modulo 2^32.
  uint32_t read(uint32_t addr, unsigned width);
  void write(uint32_t addr, uint32_t value, unsigned width);
  void readBlock(uint32_t addr, uint8_t* out, size_t n);
  void writeBlock(uint32_t addr, const uint8_t* in, size_t n);
  // A command is over: the flash logs what it held back (refused writes
  // in a row make one line).
  void commandDone();

  SparseMemory& memory() { return mem_; }
  flashsim::Flash* flash() { return flash_; }
  Uart* uart() { return uart_; }

 private:
  // Past the UART's window: memory, or the flash in front of it.
  void readBehind(uint32_t addr, uint8_t* out, size_t n);
  void writeBehind(uint32_t addr, const uint8_t* in, size_t n);

  SparseMemory& mem_;
  flashsim::Flash* flash_;
  Uart* uart_;
};

}  // namespace boardsim
