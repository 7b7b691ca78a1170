// What the core tests run on: a sparse memory that records what the core
// stores back, core kinds by name, and the firmware images of the build.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "armcore.h"

namespace armcore_test {

using namespace armcore;

// Sparse memory in chunks, recording what the core stores back.
class TestMemory : public Memory {
public:
    bool Load(uint32_t base, uint8_t* out) override {
        ++loads;
        auto it = chunks.find(base);
        if (it == chunks.end()) {
            std::memset(out, 0xFF, kChunk);
            return false;
        }
        std::memcpy(out, it->second.data(), kChunk);
        return true;
    }
    void Store(uint32_t address, const uint8_t* in, uint32_t count) override {
        stored.push_back(address);
        Write(address, in, count);
    }
    void Write(uint32_t address, const void* in, size_t count) {
        const uint8_t* p = static_cast<const uint8_t*>(in);
        for (size_t i = 0; i < count; ++i) Chunk(address + uint32_t(i))[(address + i) % kChunk] = p[i];
    }
    void Word(uint32_t address, uint32_t v) { Write(address, &v, 4); }
    uint32_t Word(uint32_t address) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(Chunk(address + i)[(address + i) % kChunk]) << (8 * i);
        return v;
    }
    std::vector<uint8_t>& Chunk(uint32_t address) {
        std::vector<uint8_t>& c = chunks[address & ~(kChunk - 1)];
        if (c.empty()) c.assign(kChunk, 0xFF);
        return c;
    }
    std::map<uint32_t, std::vector<uint8_t>> chunks;
    std::vector<uint32_t> stored;
    int loads = 0;
};

inline CoreKind Kind(const char* name) {
    CoreKind k;
    EXPECT_TRUE(KindByName(name, k)) << name;
    return k;
}

#ifdef KORVO_FIRMWARE_DIR
inline std::vector<uint8_t> Image(const char* name) {
    std::ifstream f(std::string(KORVO_FIRMWARE_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
#endif

}  // namespace armcore_test
