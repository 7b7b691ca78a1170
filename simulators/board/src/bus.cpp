#include "bus.h"

#include <algorithm>

namespace boardsim {

uint8_t Bus::read8(uint32_t addr) {
  uint8_t v;
  readBlock(addr, &v, 1);
  return v;
}

void Bus::write8(uint32_t addr, uint8_t v) { writeBlock(addr, &v, 1); }

uint32_t Bus::read(uint32_t addr, unsigned width) {
  uint8_t b[4] = {};
  readBlock(addr, b, width);
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
  return v;
}

void Bus::write(uint32_t addr, uint32_t value, unsigned width) {
  uint8_t b[4];
  for (unsigned i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  writeBlock(addr, b, width);
}

// Pieces inside the UART's window and outside it, in address order.
void Bus::readBlock(uint32_t addr, uint8_t* out, size_t n) {
  while (uart_ && n > 0) {
    const uint32_t off = addr - uart_->base(), toWindow = uart_->base() - addr;
    const size_t k = uart_->claims(addr) ? std::min<size_t>(n, kUartWindow - off) : std::min<size_t>(n, toWindow);
    if (uart_->claims(addr))
      for (size_t i = 0; i < k; ++i) out[i] = uart_->hostReadByte(addr + static_cast<uint32_t>(i));
    else
      readBehind(addr, out, k);
    addr += static_cast<uint32_t>(k), out += k, n -= k;
  }
  if (n > 0) readBehind(addr, out, n);
}

void Bus::writeBlock(uint32_t addr, const uint8_t* in, size_t n) {
  while (uart_ && n > 0) {
    const uint32_t off = addr - uart_->base(), toWindow = uart_->base() - addr;
    const size_t k = uart_->claims(addr) ? std::min<size_t>(n, kUartWindow - off) : std::min<size_t>(n, toWindow);
    if (uart_->claims(addr))
      uart_->hostWrite(addr, static_cast<uint32_t>(k));
    else
      writeBehind(addr, in, k);
    addr += static_cast<uint32_t>(k), in += k, n -= k;
  }
  if (n > 0) writeBehind(addr, in, n);
}

void Bus::readBehind(uint32_t addr, uint8_t* out, size_t n) {
  if (!flash_) return mem_.readBlock(addr, out, n);
  flash_->HostRead(addr, out, n, [this](uint32_t a, uint8_t* o, uint32_t k) { mem_.readBlock(a, o, k); });
}

void Bus::writeBehind(uint32_t addr, const uint8_t* in, size_t n) {
  if (!flash_) return mem_.writeBlock(addr, in, n);
  flash_->HostWrite(
      addr, in, n, [this](uint32_t a, uint8_t* o, uint32_t k) { mem_.readBlock(a, o, k); },
      [this](uint32_t a, const uint8_t* i, uint32_t k) { mem_.writeBlock(a, i, k); });
}

void Bus::commandDone() {
  if (flash_) flash_->FlushLog();
  if (uart_) uart_->commandDone();
}

}  // namespace boardsim
