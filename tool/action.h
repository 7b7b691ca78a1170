#pragma once
// What every command of the tool is made of: the options common to a whole
// line, the context a command runs in, and the two passes of a command.
// A command lives in an actions_*.cpp file and is listed once in
// commands.cpp's table; see the README.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tool/commands.h"
#include "tool/messages.h"

// Given before a line's first command, they apply to all of its commands.
struct CommonOptions {
    std::optional<std::string> device;
    std::optional<int> usbCommType;
    bool swd = false, jtag = false;
    std::optional<int> speed;
    std::optional<int> runTimeout;
    bool json = false, trace = false, quiet = false, verbose = false;
    // Many boards at once (gang.h).
    std::optional<int> jobs;
    std::optional<std::string> stamp, log;
    std::optional<double> boardTimeout;
    bool gangWorker = false;  // a worker of a gang run: JSON and plain progress lines
};

class Output;
class Device;

// How far the line's transfers got, for a line that is interrupted.
struct Tally {
    uint64_t written = 0;
    uint64_t verified = 0;
    uint64_t read = 0;
};

struct Context {
    ToolIo& io;
    const CommonOptions& options;
    Output& output;
    Device& device;
    Tally tally;

    // Ends the line with exit 130 when the user asked to stop; called at
    // every call boundary of a transfer.
    void StopIfInterrupted() const;
    bool Quiet() const { return options.quiet || (options.json && !options.gangWorker); }
};

// One command of a line. Check() runs for every command of the line before
// the first one reaches the DLL, and does all that needs no device:
// numbers, files, images. Run() then does the rest on the open device.
class Action {
public:
    virtual ~Action() = default;
    virtual void Check() {}
    virtual void Run(Context& context) = 0;
};

// Adds one subcommand to `app`, its options bound to the action returned.
using AddCommand = std::unique_ptr<Action>(CLI::App& app);

// Text on the command line made into a value, or a usage error naming `what`.
uint32_t Number(const std::string& text, const std::string& what);
uint32_t Size(const std::string& text, const std::string& what);
void CheckAligned(uint32_t address, int width);
