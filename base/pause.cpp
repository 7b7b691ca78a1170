/*
 * Blocks the calling thread for the given milliseconds, through Sleep on Windows and nanosleep
 * elsewhere, where an observer hears of the pause before a skip flag can end the call.
 */
#include "base/pause.h"

#ifdef _WIN32
#include <windows.h>

void Pause(uint32_t milliseconds) { Sleep(milliseconds); }

#else
#include <ctime>

namespace {
PauseObserver g_observer{nullptr, nullptr};
bool g_skipPauses = false;
}  // namespace

ScopedPausesSkipped::ScopedPausesSkipped() : ScopedOverride<bool>(g_skipPauses, true) {}

ScopedPauseObserver::ScopedPauseObserver(void (*call)(uint32_t milliseconds, void* context), void* context)
    : ScopedOverride(g_observer, PauseObserver{call, context})
{
}

void Pause(uint32_t milliseconds)
{
    if (g_observer.call) g_observer.call(milliseconds, g_observer.context);
    if (g_skipPauses) return;
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // After a signal, nanosleep leaves the unslept time in ts, so each retry sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}
#endif
