#pragma once
#include <cstdint>

#include "base/scoped_override.h"

// Milliseconds of a monotonic clock, for the deadlines of long transfers.
uint64_t MonotonicMs();

#ifndef _WIN32
// Natively, tests give the time themselves while the scope lasts, so that a
// deadline can pass without waiting for it.
class CClock {
public:
    virtual uint64_t NowMs() = 0;

protected:
    ~CClock() = default;
};

class ScopedClock : ScopedOverride<CClock*> {
public:
    explicit ScopedClock(CClock& clock);
};
#endif
