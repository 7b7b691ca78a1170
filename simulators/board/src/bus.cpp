/*
 * Routes each access by address: the UART's window goes to the UART, the rest to the flash if
 * there is one, otherwise straight to memory. The single-value calls are built on readBlock() and
 * writeBlock(), which cut a range at the window's edges.
 */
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
  // The width must not exceed the four bytes of this buffer. Bytes 78 56 34 12 read with width 4
  // give 0x12345678.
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

// Pieces inside the UART's window and outside it, in address order:
// part(inWindow, address, offset from the start, length).
template <typename Part>
static void splitAtWindow(const Uart* uart, uint32_t addr, size_t n, Part part) {
  size_t done = 0;
  while (done < n) {
    const uint32_t a = addr + static_cast<uint32_t>(done);
    const bool in = uart && uart->claims(a);
    // Below the window this is the distance up to it; above it the subtraction wraps, giving the
    // distance through address 0. claims() has to match base() and kUartWindow, or room could be 0
    // and the loop would not advance.
    const size_t room = !uart ? n : in ? kUartWindow - (a - uart->base()) : uart->base() - a;
    const size_t k = std::min(n - done, room);
    part(in, a, done, k);
    done += k;
  }
}

void Bus::readBlock(uint32_t addr, uint8_t* out, size_t n) {
  splitAtWindow(uart_, addr, n, [&](bool in, uint32_t a, size_t off, size_t k) {
    if (!in) return readBehind(a, out + off, k);
    for (size_t i = 0; i < k; ++i) out[off + i] = uart_->hostReadByte(a + static_cast<uint32_t>(i));
  });
}

void Bus::writeBlock(uint32_t addr, const uint8_t* in, size_t n) {
  splitAtWindow(uart_, addr, n, [&](bool inWindow, uint32_t a, size_t off, size_t k) {
    if (!inWindow) return writeBehind(a, in + off, k);
    // Only address and length are passed on; the data is dropped.
    uart_->hostWrite(a, static_cast<uint32_t>(k));
  });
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
