#pragma once
#include <cstdint>

#include "base/scoped_override.h"

// Blocks the calling thread (Sleep on Windows).
void Pause(uint32_t milliseconds);

#ifndef _WIN32
// Lets native tests see the pauses that the code takes (they still happen)
// while the scope lasts. Made and ended while no other thread pauses.
struct PauseObserver {
    void (*call)(uint32_t milliseconds, void* context);
    void* context;
};
class ScopedPauseObserver : ScopedOverride<PauseObserver> {
public:
    ScopedPauseObserver(void (*call)(uint32_t milliseconds, void* context), void* context);
};
#endif
