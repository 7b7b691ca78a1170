#pragma once
#include <cstdint>

// Blocks the calling thread (Sleep on Windows).
void Pause(uint32_t milliseconds);

#ifndef _WIN32
// Lets native tests see the pauses that the code takes (they still happen).
using PauseObserver = void (*)(uint32_t milliseconds, void* context);
void SetPauseObserver(PauseObserver observer, void* context);
#endif
