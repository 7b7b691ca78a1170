#include "base/trace.h"

#include <cstdarg>
#include <cstdio>

void TraceFormatted(char* buffer, size_t room, const char* format, ...)
{
    if (buffer == nullptr || room == 0) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, room, format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';
    buffer[room - 1] = '\0';
    Trace(buffer);
}

#ifdef _WIN32
#include <windows.h>

void Trace(const char* text) { OutputDebugStringA(text ? text : ""); }

#else
#include <cstdlib>
#include <mutex>

namespace {
std::mutex g_traceMutex;
TraceCapture* g_capture = nullptr;
TraceObserver g_observer{nullptr, nullptr};
}  // namespace

TraceCapture::TraceCapture()
{
    std::lock_guard<std::mutex> lock(g_traceMutex);
    m_previous = g_capture;
    g_capture = this;
}

TraceCapture::~TraceCapture()
{
    std::lock_guard<std::mutex> lock(g_traceMutex);
    g_capture = m_previous;
}

std::vector<std::string> TraceCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(g_traceMutex);
    return m_lines;
}

void TraceCapture::Clear()
{
    std::lock_guard<std::mutex> lock(g_traceMutex);
    m_lines.clear();
}

void TraceCapture::Add(const char* text) { m_lines.emplace_back(text); }

ScopedTraceObserver::ScopedTraceObserver(void (*call)(const char* text, void* context), void* context)
    : ScopedOverride(g_observer, TraceObserver{call, context})
{
}

void Trace(const char* text)
{
    if (text == nullptr) text = "";
    std::lock_guard<std::mutex> lock(g_traceMutex);
    if (g_observer.call) g_observer.call(text, g_observer.context);
    if (g_capture) {
        g_capture->Add(text);
        return;
    }
    static const bool toStderr = std::getenv("KORVO_TRACE") != nullptr;
    if (toStderr) std::fprintf(stderr, "[trace] %s\n", text);
}
#endif
