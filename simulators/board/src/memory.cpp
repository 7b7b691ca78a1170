/*
 * Keeps a 32-bit address space as a map from page number to 4 KiB page; a page comes into being at
 * its first write, and an absent one reads as the fill byte. Block access walks the range page by
 * page, and the file functions stream through it in 64 KiB pieces. Addresses are computed in
 * uint32_t, so a range that passes 0xFFFFFFFF goes on at 0. Nothing here locks, so threads that
 * share an object must order their own access.
 */
#include "memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <unistd.h>

namespace boardsim {

uint8_t SparseMemory::read8(uint32_t addr) const {
  auto it = pages_.find(addr >> kPageBits);
  if (it == pages_.end()) return fill_;
  return it->second[addr & (kPageSize - 1)];
}

void SparseMemory::write8(uint32_t addr, uint8_t v) {
  auto it = pages_.find(addr >> kPageBits);
  // The whole page takes the fill of this moment; a later setFill() changes only what absent pages
  // read as.
  if (it == pages_.end()) it = pages_.emplace(addr >> kPageBits, Page(kPageSize, fill_)).first;
  it->second[addr & (kPageSize - 1)] = v;
}

uint32_t SparseMemory::read(uint32_t addr, unsigned width) const {
  uint32_t v = 0;
  // The width may be 4 at most: a fifth byte would shift a 32-bit value by 32, which is undefined.
  for (unsigned i = 0; i < width; ++i) v |= static_cast<uint32_t>(read8(addr + i)) << (8 * i);
  return v;
}

void SparseMemory::write(uint32_t addr, uint32_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) write8(addr + i, static_cast<uint8_t>(value >> (8 * i)));
}

// Page by page: a block costs one look-up per 4 KiB page, not one per byte.
void SparseMemory::readBlock(uint32_t addr, uint8_t* out, size_t n) const {
  while (n > 0) {
    uint32_t off = addr & (kPageSize - 1);
    // Stops at the page's end: 5 bytes at 0x1FFE go as 2 here, then 3 at 0x2000.
    size_t k = std::min<size_t>(n, kPageSize - off);
    auto it = pages_.find(addr >> kPageBits);
    if (it == pages_.end())
      std::memset(out, fill_, k);
    else
      std::memcpy(out, it->second.data() + off, k);
    out += k;
    n -= k;
    addr += static_cast<uint32_t>(k);
  }
}

void SparseMemory::writeBlock(uint32_t addr, const uint8_t* in, size_t n) {
  while (n > 0) {
    uint32_t off = addr & (kPageSize - 1);
    size_t k = std::min<size_t>(n, kPageSize - off);
    auto it = pages_.find(addr >> kPageBits);
    if (it == pages_.end()) it = pages_.emplace(addr >> kPageBits, Page(kPageSize, fill_)).first;
    std::memcpy(it->second.data() + off, in, k);
    in += k;
    n -= k;
    addr += static_cast<uint32_t>(k);
  }
}

bool SparseMemory::loadFile(uint32_t addr, const std::string& path, std::string* err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (err) *err = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<char> buf(65536);
  uint32_t a = addr;
  while (f) {
    // The last, short read sets the stream's fail state and ends the loop, but gcount() still
    // gives its bytes, so the tail is stored.
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize got = f.gcount();
    writeBlock(a, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(got));
    a += static_cast<uint32_t>(got);
  }
  return true;
}

bool SparseMemory::saveFile(uint32_t addr, uint64_t len, const std::string& path, std::string* err) const {
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    if (err) *err = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> buf(65536);
  uint64_t done = 0;
  bool ok = true;
  while (done < len && ok) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), len - done));
    readBlock(addr + static_cast<uint32_t>(done), buf.data(), n);
    ok = std::fwrite(buf.data(), 1, n, f) == n;
    done += n;
  }
  // Closing comes first in the expression so that it happens after a failed write too; buffered
  // data may fail only here.
  ok = (std::fclose(f) == 0) && ok;
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    if (err) *err = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
  }
  return ok;
}

}  // namespace boardsim
