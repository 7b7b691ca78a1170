/*
 * Turns DLL error codes and failed opens or runs into the sentence the user reads and the exit
 * code of the process. No state is kept, so the caller supplies what an error code cannot tell,
 * such as whether the link is still open. ErrCodeSentence and ExitCodeFor switch on the same set
 * of codes, so a new code may need a case in both.
 */
#include "tool/messages.h"

#include "automation/errors.h"

std::string ErrCodeSentence(int err, bool stillOpen)
{
    switch (err) {
        case kErrBadHandle:
            return "the device is no longer open (61441): list the devices and open it again";
        case kErrMisaligned:
            return "the address is not aligned for that width (61442)";
        case kErrBlockTransfer:
            return "the block transfer failed after its retries (61444): check the cable and the baud rate";
        case kErrLink:
            return stillOpen
                       ? "the link failed (61445) and is still open: the DLL refused the request"
                       : "the link failed (61445) and the DLL closed it: check the board and the cable, then list "
                         "the devices and open it again";
        default:
            return "the DLL reported error " + std::to_string(err);
    }
}

int ExitCodeFor(int err)
{
    switch (err) {
        case kErrNone:
            return kExitOk;
        case kErrBadHandle:
            return kExitDevice;
        case kErrMisaligned:
            return kExitUsage;
        // Failed block transfers, link errors and codes without a case of their own end as exit
        // code 3.
        default:
            return kExitTransfer;
    }
}

std::string NoAnswerSentence(const std::string& name, const std::vector<std::string>& known, bool listed, bool silent)
{
    const std::string text = "'" + name + "' did not open: ";
    // The order matters: a board reported as silent gets the advice on power and cabling even when
    // the scan lists it, and only a listed board that was not silent is blamed on another program.
    if (silent)
        return text + "the board did not answer" + (listed ? "" : " (the scan does not list it)") +
               "; check that it is powered, in its boot monitor and cabled to this port";
    if (listed) return text + "it is attached but could not be opened; check that no other program uses it";
    if (known.empty()) return text + "no device of that name is attached (no device is attached)";
    std::string names = text + "no device of that name is attached; known names:";
    for (const std::string& k : known) names += " " + k;
    return names;
}

std::string RunTimeoutSentence(bool stillOpen)
{
    return std::string("the code did not stop within the run time-out (61445)") +
           (stillOpen ? "" : " and the DLL closed the link") +
           ": give a longer --run-timeout (units of 500 polls) or check that the code returns";
}

// The extern declaration in the header gives this const array external linkage. Its numbers repeat
// ExitCode by hand, so change both together.
const char kExitCodeHelp[] =
    "Exit codes: 0 success, 1 usage or bad input, 2 no such device or opening failed,\n"
    "3 transfer or run failed, 4 verify mismatch, 5 file error, 130 interrupted (Ctrl-C).";
