#pragma once
// Exit codes and the one sentence for every outcome.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 1,     // bad command line or input
    kExitDevice = 2,    // no such device, or it did not open
    kExitTransfer = 3,  // a transfer or a run failed
    kExitVerify = 4,    // read back differs from the image
    kExitFile = 5,      // a file cannot be read, written or parsed
    kExitInterrupted = 130,  // Ctrl-C, as a shell reports a SIGINT
};

// What ends a command: the exit code and what to tell the user.
struct ToolError {
    int exit;
    std::string message;
    std::vector<std::pair<std::string, uint32_t>> facts = {};  // named figures for --json
};

// The sentence for a non-zero err_code; `stillOpen` tells a 61445 whose link
// the DLL kept from one it closed.
std::string ErrCodeSentence(int err, bool stillOpen);
int ExitCodeFor(int err);

// A device that did not open: whether the scan listed it, whether the DLL
// said that its board did not answer.
std::string NoAnswerSentence(const std::string& name, const std::vector<std::string>& known, bool listed, bool silent);
// A probe run that did not come back.
std::string RunTimeoutSentence(bool stillOpen);

// The exit codes as --help and the README give them.
extern const char kExitCodeHelp[];
