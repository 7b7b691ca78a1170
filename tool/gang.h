#pragma once
// Gang runs: one command line on many boards, each in a worker process of
// its own (this same program, given one device), at most --jobs at a time,
// with per-board progress, a table and a summary, per-board stamps and the
// station log. See the README's "Many boards at once".
#include <string>
#include <vector>

#include "tool/action.h"

// Whether the line's options ask for a gang run: a device list, pattern or
// "all", or any of --jobs, --stamp, --log, --board-timeout.
bool IsGangRun(const CommonOptions& options);

// Runs the line `args` (as given, without the program name) on every
// selected board; the line's commands have passed their checks. Returns the
// exit code.
int RunGang(const std::vector<std::string>& args, Context& context);
