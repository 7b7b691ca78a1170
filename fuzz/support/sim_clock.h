#pragma once
// Simulated time of one fuzz input: what the peer's reads and writes and the
// product's pauses would take on a real line. A call runs under a bound
// computed from its time-outs; going past it is a hang, reported as a
// finding instead of waiting for the fuzzer's own time-out.
#include <cstdint>

namespace simclock {

// Starts a new input at time 0. From the first call on, the product's
// pauses skip and move this clock, and its deadlines read it.
void Reset();
uint64_t NowUs();
// Moves the clock on; past the bound of the call in progress the run stops.
void Advance(uint64_t microseconds);

class ScopedBound {
public:
    ScopedBound(const char* what, uint64_t limitUs);
    ~ScopedBound();
    ScopedBound(const ScopedBound&) = delete;
    ScopedBound& operator=(const ScopedBound&) = delete;
    // The simulated time that the call has taken so far.
    uint64_t ElapsedUs() const;

private:
    uint64_t m_start;
};

// The longest call against its bound, over the whole run.
struct Worst {
    uint64_t elapsedUs = 0;
    uint64_t limitUs = 1;
};
const Worst& WorstCall();

}  // namespace simclock
