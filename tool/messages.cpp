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
        default:
            return kExitTransfer;
    }
}

std::string NoAnswerSentence(const std::string& name, const std::vector<std::string>& known)
{
    std::string text = "'" + name + "' did not open: the board did not answer or the name is unknown";
    if (known.empty()) return text + " (no device is attached)";
    text += "; known names:";
    for (const std::string& k : known) text += " " + k;
    return text;
}

const char kExitCodeHelp[] =
    "Exit codes: 0 success, 1 usage or bad input, 2 no such device or opening failed,\n"
    "3 transfer or run failed, 4 verify mismatch, 5 file error, 130 interrupted (Ctrl-C).";
