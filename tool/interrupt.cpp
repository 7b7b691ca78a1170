/*
 * Turns Ctrl-C into one atomic flag, which the platform's handler sets through NoteInterrupt and
 * the rest of the tool polls through Interrupted.
 */
#include "tool/interrupt.h"

#include <atomic>

#include "tool/messages.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace {

std::atomic<bool> g_interrupted{false};

#ifdef _WIN32
BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (!NoteInterrupt()) ExitProcess(kExitInterrupted);
    return TRUE;
}
#else
void OnSignal(int)
{
    // _exit, unlike exit, may be called in a signal handler.
    if (!NoteInterrupt()) _exit(kExitInterrupted);
}
#endif

}  // namespace

// exchange returns the old value, so only the first call gives true.
bool NoteInterrupt() { return !g_interrupted.exchange(true); }

bool Interrupted() { return g_interrupted.load(); }

void CatchInterrupt()
{
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
#endif
}
