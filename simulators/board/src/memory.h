// Sparse, byte-addressable 32-bit memory of the simulated board.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace boardsim {

class SparseMemory {
 public:
  explicit SparseMemory(uint8_t fill = 0xFF) : fill_(fill) {}

  uint8_t fill() const { return fill_; }
  void setFill(uint8_t f) { fill_ = f; }

  uint8_t read8(uint32_t addr) const;
  void write8(uint32_t addr, uint8_t v);
  // Little-endian multi-byte access; addresses wrap modulo 2^32.
  uint32_t read(uint32_t addr, unsigned width) const;
  void write(uint32_t addr, uint32_t value, unsigned width);
  void readBlock(uint32_t addr, uint8_t* out, size_t n) const;
  void writeBlock(uint32_t addr, const uint8_t* in, size_t n);

  // Files: load a whole file at addr; save [addr, addr+len) (unwritten bytes
  // as the fill). save() writes a temporary file and renames it into place.
  bool loadFile(uint32_t addr, const std::string& path, std::string* err);
  bool saveFile(uint32_t addr, uint64_t len, const std::string& path, std::string* err) const;

  size_t pageCount() const { return pages_.size(); }

 private:
  static constexpr uint32_t kPageBits = 12;
  static constexpr uint32_t kPageSize = 1u << kPageBits;
  using Page = std::vector<uint8_t>;
  std::unordered_map<uint32_t, Page> pages_;
  uint8_t fill_;
};

}  // namespace boardsim
