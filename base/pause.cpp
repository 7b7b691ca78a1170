#include "base/pause.h"

#ifdef _WIN32
#include <windows.h>

void Pause(uint32_t milliseconds) { Sleep(milliseconds); }

#else
#include <atomic>
#include <ctime>

namespace {
std::atomic<PauseObserver> g_observer{nullptr};
std::atomic<void*> g_context{nullptr};
bool g_skipPauses = false;
}  // namespace

ScopedPausesSkipped::ScopedPausesSkipped() : ScopedOverride<bool>(g_skipPauses, true) {}

void SetPauseObserver(PauseObserver observer, void* context)
{
    g_context = context;
    g_observer = observer;
}

void Pause(uint32_t milliseconds)
{
    if (PauseObserver observer = g_observer) observer(milliseconds, g_context);
    if (g_skipPauses) return;
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
}
#endif
