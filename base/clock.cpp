/*
 * Supplies monotonic milliseconds from the steady clock, or natively from a substituted clock
 * while a ScopedClock lives.
 */
#include "base/clock.h"

#include <chrono>

namespace {

uint64_t SteadyMs()
{
    using namespace std::chrono;
    // The epoch is arbitrary, so only differences between readings mean anything.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

#ifdef _WIN32

uint64_t MonotonicMs() { return SteadyMs(); }

#else

namespace {
CClock* g_clock = nullptr;
}  // namespace

ScopedClock::ScopedClock(CClock& clock) : ScopedOverride<CClock*>(g_clock, &clock) {}

uint64_t MonotonicMs() { return g_clock != nullptr ? g_clock->NowMs() : SteadyMs(); }

#endif
