#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "base/scoped_override.h"

// Room of a formatted trace line, terminator included.
constexpr unsigned kTraceRoom = 256;

// One-line diagnostics on the debugger-output channel (OutputDebugStringA on
// Windows). Always on.
//
// Every text traced anywhere is kept exactly as it has always been, spelling,
// blanks and "\n\r" included ("Openning COM port:", "Core not suppout"):
// hosts and their developers match these lines, so a text is never
// corrected or tidied.
void Trace(const char* text);

// When this environment variable names a regular file, or is "stderr",
// every trace line is also written there unchanged, ended by a line feed,
// in a single atomic append. Read at each line, so a host may set it at any
// time; the debugger channel gets the same lines as without it, and once a
// line saying that the target is refused when it is no regular file. The
// mirror never waits: a line that cannot be written at once is dropped, and
// the next line written says how many were (README.md, the trace file rules).
constexpr char kTraceMirrorVariable[] = "KORVO_TRACE_FILE";

// Formats into the caller's fixed buffer, cutting the text safely when it is
// longer than the buffer, then traces it.
void TraceFormatted(char* buffer, size_t room, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

#ifndef _WIN32
// Native builds have no debugger channel: tests capture the lines instead.
// Without a capture, lines go to stderr when KORVO_TRACE is set in the
// environment, and nowhere otherwise.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    std::vector<std::string> Lines() const;
    void Clear();

private:
    friend void Trace(const char*);
    void Add(const char* text);
    TraceCapture* m_previous;
    std::vector<std::string> m_lines;
};

// Extra observer while the scope lasts, e.g. to interleave traces with a
// simulator's call log. Made and ended while no other thread traces.
struct TraceObserver {
    void (*call)(const char* text, void* context);
    void* context;
};
class ScopedTraceObserver : ScopedOverride<TraceObserver> {
public:
    ScopedTraceObserver(void (*call)(const char* text, void* context), void* context);
};
#endif
