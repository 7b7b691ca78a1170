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

// Natively, while one lives, Pause() returns at once (observers still see
// each pause), for tests and fuzz targets that drive the product's code
// through its fixed pauses. Set it before starting threads that pause.
class ScopedPausesSkipped : ScopedOverride<bool> {
public:
    ScopedPausesSkipped();
};
#endif
