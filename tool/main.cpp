#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define KORVO_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define KORVO_ISATTY(fd) isatty(fd)
#endif

#include "tool/commands.h"
#include "tool/interrupt.h"
#include "tool/session_factory.h"

int main(int argc, char** argv)
{
#ifdef _WIN32
    // The same bytes as the native build: line feeds, not CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    std::vector<std::string> args(argv + 1, argv + argc);
    CatchInterrupt();
    ToolIo io{std::cout, std::cerr, KORVO_ISATTY(1) != 0, KORVO_ISATTY(2) != 0, SteadyClock(), Interrupted};
    const int exit = RunTool(args, io, OpenSession);
    std::cout.flush();
    return exit;
}
