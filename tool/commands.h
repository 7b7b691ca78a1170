#pragma once
// The command layer shared by both builds: a line of commands chained with
// "then", parsed, checked whole, then run on one device. Only the session
// underneath differs between the builds.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tool/fast_link.h"
#include "tool/progress.h"
#include "tool/session.h"

struct ToolIo {
    std::ostream& out;  // results: listings, dumps, values, summaries, JSON
    std::ostream& err;  // messages and progress
    bool outTerminal;
    bool errTerminal;
    Clock clock;
    // Whether the user asked to stop (Ctrl-C); checked between calls.
    std::function<bool()> interrupted = [] { return false; };
};

// The tool's own version, which --version gives beside the DLL's.
constexpr char kToolVersion[] = "1.0.0";

using SessionFactory = std::function<std::unique_ptr<Session>(const SessionRequest&, std::ostream& messages)>;

// `args` without the program name; returns the exit code. `links` opens the
// loader's link on a plain serial port.
int RunTool(const std::vector<std::string>& args, ToolIo& io, const SessionFactory& factory,
            const FastLinkOpener& links = OpenLoaderLink);
