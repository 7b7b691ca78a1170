#include "automation/pipe.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

// Natively, pipes are mapped below 2 GiB so that the address survives the
// round trip through a 32-bit handle exactly, as it does in the DLL.
namespace {
constexpr std::size_t kHeader = 16;

std::size_t MappedSize(std::size_t size) { return (size + kHeader + 4095) & ~static_cast<std::size_t>(4095); }
}  // namespace

void* CPipe::operator new(std::size_t size)
{
    std::size_t mapped = MappedSize(size);
    void* memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    if (reinterpret_cast<uintptr_t>(memory) + mapped > 0x80000000u) {
        munmap(memory, mapped);
        throw std::bad_alloc();
    }
    return static_cast<char*>(memory) + kHeader;
}

void CPipe::operator delete(void* memory, std::size_t size)
{
    if (memory == nullptr) return;
    munmap(static_cast<char*>(memory) - kHeader, MappedSize(size));
}
