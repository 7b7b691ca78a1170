#include <cstdio>
#include <iostream>
#include <new>
#include <stdexcept>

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
#include "tool/messages.h"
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
    // Whatever could not be held (a file, an image, a block), one sentence.
    const char* const outOfMemory = "korvo: out of memory: this computer cannot hold what the command needs\n";
    int exit = kExitFile;
    try {
        exit = RunTool(args, io, OpenSession);
    } catch (const std::bad_alloc&) {
        std::cerr << outOfMemory;
    } catch (const std::length_error&) {
        std::cerr << outOfMemory;
    }
    std::cout.flush();
    return exit;
}
