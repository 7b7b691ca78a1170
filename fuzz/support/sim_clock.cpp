/*
 * Keeps the simulated time of a fuzz run and aborts once a bounded call exceeds its limit.
 * ScopedBound records the call in progress in shared state that Advance checks at each step, so
 * bounds must not nest: leaving an inner one would end the check for the outer.
 */
#include "sim_clock.h"

#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/pause.h"

namespace simclock {
namespace {
uint64_t g_now = 0;
const char* g_what = nullptr;
uint64_t g_start = 0;
uint64_t g_limit = 0;
Worst g_worst;
}  // namespace

// The product's deadlines read the simulated clock.
class SimulatedClock final : public CClock {
public:
    uint64_t NowMs() override { return g_now / 1000; }
};

void Reset()
{
    // The statics are set up on the first call and stay in place; later calls only set the time
    // back to 0.
    static SimulatedClock clock;
    static ScopedClock clockScope(clock);
    // The product's pauses return at once and cost simulated time only.
    static ScopedPausesSkipped skipped;
    static ScopedPauseObserver observed([](uint32_t milliseconds, void*) { Advance(uint64_t{milliseconds} * 1000); },
                                        nullptr);
    g_now = 0;
}
uint64_t NowUs() { return g_now; }

void Advance(uint64_t microseconds)
{
    // Stops at the maximum, as wrapping round would move time backwards and hide a hang.
    g_now = microseconds > UINT64_MAX - g_now ? UINT64_MAX : g_now + microseconds;
    if (g_what != nullptr && g_now - g_start > g_limit) {
        std::fprintf(stderr, "hang: %s did not end within its bound of %llu ms of simulated time\n", g_what,
                     static_cast<unsigned long long>(g_limit / 1000));
        std::abort();
    }
}

ScopedBound::ScopedBound(const char* what, uint64_t limitUs) : m_start(g_now)
{
    g_what = what;
    g_start = g_now;
    g_limit = limitUs;
}

ScopedBound::~ScopedBound()
{
    const uint64_t elapsed = ElapsedUs();
    // Compares shares of the limit, not times: 2 ms of 10 outranks 3 ms of 100.
    if (static_cast<double>(elapsed) / static_cast<double>(g_limit) >
        static_cast<double>(g_worst.elapsedUs) / static_cast<double>(g_worst.limitUs))
        g_worst = {elapsed, g_limit};
    g_what = nullptr;
}

uint64_t ScopedBound::ElapsedUs() const { return g_now - m_start; }

const Worst& WorstCall() { return g_worst; }

}  // namespace simclock
