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
#include <vector>

#include "tool/commands.h"
#include "tool/messages.h"

// The rates a loader can be asked for.
constexpr uint32_t kLoaderMinBaud = 1200, kLoaderMaxBaud = 3000000;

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
    // The fast serial path (device.h): the loader's rate, or the ROM route kept.
    std::optional<uint32_t> baud;
    bool rom = false;
};

// What a line's commands move, known in the checking pass: it decides
// whether the line's transfers take the loader (device.h).
struct LineTraffic {
    struct Range {
        uint32_t address;
        uint64_t end;
    };
    uint64_t bytes = 0;         // data bytes the transfers move
    std::vector<Range> ranges;  // target memory they touch
    void Add(uint32_t address, uint64_t size, bool moved = true)
    {
        if (moved) bytes += size;
        ranges.push_back({address, address + size});
    }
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

    // "12288 bytes written and 4096 verified", "4096 bytes read".
    std::string TallyText() const;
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
    // After Check(): the transfers the command will make.
    virtual void Traffic(LineTraffic&) const {}
    virtual void Run(Context& context) = 0;
};

// Adds one subcommand to `app`, its options bound to the action returned.
using AddCommand = std::unique_ptr<Action>(CLI::App& app);

// Text on the command line made into a value, or a usage error naming `what`.
uint32_t Number(const std::string& text, const std::string& what);
uint32_t Size(const std::string& text, const std::string& what);
void CheckAligned(uint32_t address, int width);
