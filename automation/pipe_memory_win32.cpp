#include "automation/pipe.h"

#include <new>

// A 32-bit process: every address already fits a handle.
void* CPipe::operator new(std::size_t size) { return ::operator new(size); }

void CPipe::operator delete(void* memory, std::size_t) { ::operator delete(memory); }
