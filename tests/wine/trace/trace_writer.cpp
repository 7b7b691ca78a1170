// Traces COUNT lines "TAG line N" (N from 0) through the product's Trace,
// whose mirror KORVO_TRACE_FILE takes from the environment, then exits 0.
//   trace_writer TAG COUNT
#include <cstdio>
#include <cstdlib>

#include "base/trace.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::printf("usage: trace_writer TAG COUNT\n");
        return 2;
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    char line[kTraceRoom];
    for (long i = 0; i < count; ++i) TraceFormatted(line, sizeof line, "%s line %ld", argv[1], i);
    return 0;
}
