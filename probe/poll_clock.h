#pragma once
#include <chrono>
#include <cstdint>

// The probe's busy polls end at a count or at a real-time bound, whichever
// comes first.
using PollClock = std::chrono::steady_clock;

inline bool Elapsed(PollClock::time_point start, uint32_t milliseconds)
{
    return PollClock::now() - start >= std::chrono::milliseconds(milliseconds);
}
