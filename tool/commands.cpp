/*
 * Splits the command line at each 'then' into steps, parses every step with a CLI11 parser of its
 * own and runs the steps in order on one device. RunTool first calls Line::Parse, which fills the
 * arguments, common options and steps that Line::Run depends on. Run checks all steps, then either
 * hands a line for many boards to RunGang or plans one route from the summed traffic and runs the
 * actions. A ToolError ends the line, and its exit code becomes the result.
 */
#include "tool/commands.h"

#include <CLI/CLI.hpp>

#include <optional>

#include "tool/action.h"
#include "tool/device.h"
#include "tool/gang.h"
#include "tool/output.h"

// The commands, in the order --help lists them. A command's actions_*.cpp
// file defines its Add function; it is declared and listed here.
AddCommand AddList, AddRead, AddWrite, AddLoad, AddVerify, AddGo, AddFlash, AddErase, AddBlankCheck, AddInfo;
// Each function must register exactly one subcommand, because ParseStep pairs the returned action
// with the last one registered.
constexpr AddCommand* kCommands[] = {AddList, AddRead, AddWrite, AddLoad, AddVerify, AddGo, AddFlash, AddErase, AddBlankCheck, AddInfo};

namespace {

constexpr char kThen[] = "then";

// The name is a copy because the parser that owned the subcommand is gone once ParseStep returns;
// Run needs it for error reports.
struct Step {
    std::string name;
    std::unique_ptr<Action> action;
};

// The options of the whole line; returns them to refuse them after a 'then'.
std::vector<CLI::Option*> AddCommonOptions(CLI::App& app, CommonOptions& o)
{
    // The pointers belong to app and are valid only while it lives.
    std::vector<CLI::Option*> common;
    common.push_back(
        app.add_option("--device,-d", o.device,
                       "device name as `list` shows it, a comma list, a pattern ('COM*') or all; default: the one "
                       "boot device"));
    common.push_back(app.add_option("--usb-comm-type", o.usbCommType, "USB time-outs: 1 long, other values short"));
    auto* swd = app.add_flag("--swd", o.swd, "probe: Serial Wire Debug");
    auto* jtag = app.add_flag("--jtag", o.jtag, "probe: JTAG");
    // Giving both is a parse error, so later code need not choose between them.
    swd->excludes(jtag);
    common.insert(common.end(), {swd, jtag});
    common.push_back(app.add_option("--speed", o.speed, "probe: interface speed in kHz"));
    common.push_back(app.add_option("--run-timeout", o.runTimeout,
                                    "probe: wait for a started run, in units of 500 polls beyond the default"));
    common.push_back(app.add_flag("--json", o.json, "JSON Lines on standard output: one document per command, errors included"));
    common.push_back(app.add_flag("--trace", o.trace, "show the DLL's own trace lines on standard error"));
    auto* quiet = app.add_flag("--quiet,-q", o.quiet, "no progress and no summary");
    auto* verbose = app.add_flag("--verbose,-v", o.verbose, "say what the tool does");
    quiet->excludes(verbose);
    common.insert(common.end(), {quiet, verbose});
    common.push_back(app.add_option("--jobs,-j", o.jobs, "many boards: at most N at a time (default: all)"));
    common.push_back(app.add_option("--stamp", o.stamp,
                                    "many boards: a 32-bit value per board written at ADDR after the line and read "
                                    "back: ADDR:serial32=FIRST or ADDR:csv=FILE"));
    common.push_back(app.add_option("--log", o.log, "many boards: append one JSON record per board to FILE"));
    common.push_back(app.add_option("--board-timeout", o.boardTimeout,
                                    "many boards: end a board's worker after SECONDS (default: no limit)"));
    // The empty group keeps the option out of the help while it still parses.
    common.push_back(app.add_flag("--gang-worker", o.gangWorker)->group(""));
    auto* baud = app.add_option("--baud", o.baud,
                                "plain serial port: the loader's rate for the line's transfers (default: the fastest "
                                "of 921600, 460800, 230400 that holds)")
                     ->check(CLI::Range(kLoaderMinBaud, kLoaderMaxBaud));
    auto* rom = app.add_flag("--rom", o.rom, "plain serial port: keep the ROM monitor's route at 115200 baud, no loader");
    baud->excludes(rom);
    common.insert(common.end(), {baud, rom});
    return common;
}

std::string CommandNames(CLI::App& app)
{
    std::string names;
    // With a filter CLI11 goes through all registered commands; without one, as in UnknownCommand,
    // it returns only those found in the input.
    for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
        names += (names.empty() ? "" : ", ") + command->get_name();
    return names;
}

// CLI11 says only that a command is missing when the word given is none.
std::optional<std::string> UnknownCommand(CLI::App& app, const std::vector<std::string>& args)
{
    // A command was recognised, so the error lies elsewhere and CLI11's own message is kept.
    if (!app.get_subcommands().empty()) return std::nullopt;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].empty() || args[i][0] == '-') continue;
        // A word after a long option may be its value. In '--device COM5 lod', COM5 is passed over
        // and lod is reported; in '--device=COM5 lod' the value is already inside the option, so
        // lod is looked at as a command straight away.
        const CLI::Option* before = i > 0 && args[i - 1].rfind("--", 0) == 0 &&
                                            args[i - 1].find('=') == std::string::npos
                                        ? app.get_option_no_throw(args[i - 1])
                                        : nullptr;
        if (before == nullptr || before->get_type_size() == 0)
            return "unknown command '" + args[i] + "': the commands are " + CommandNames(app);
    }
    return std::nullopt;
}

class Line {
public:
    explicit Line(ToolIo& io) : m_io(io) {}

    // Parses the line into its steps; kExitOk, -1 after help, or a usage error.
    int Parse(const std::vector<std::string>& args);
    int Run(const SessionFactory& factory, const FastLinkOpener& links);

private:
    int ParseStep(const std::vector<std::string>& args, bool first);
    int Versions(const SessionFactory& factory);

    // Held by reference, so the caller's streams must outlive the Line.
    ToolIo& m_io;
    // The line as given, 'then' included, because RunGang takes the arguments and not the parsed
    // steps.
    std::vector<std::string> m_args;
    CommonOptions m_common;
    bool m_version = false;
    std::vector<Step> m_steps;
};

int Line::Parse(const std::vector<std::string>& args)
{
    m_args = args;
    // Starts with one part, so an empty line is parsed too and reports its missing command. 'load
    // app.elf then go 0x20001000' gives two parts; a trailing 'then' leaves an empty one, which is
    // refused the same way.
    std::vector<std::vector<std::string>> parts(1);
    for (const std::string& a : args) {
        // The whole argument must match: a bare 'then' splits the line even where an option value
        // was meant, but '--output=then' does not.
        if (a == kThen)
            parts.emplace_back();
        else
            parts.back().push_back(a);
    }
    // Once --version is found the remaining parts are not parsed, since Run will then print
    // versions and run no step.
    for (size_t k = 0; k < parts.size() && !m_version; ++k)
        if (const int parsed = ParseStep(parts[k], k == 0)) return parsed;
    return kExitOk;
}

int Line::ParseStep(const std::vector<std::string>& args, bool first)
{
    CLI::App app("korvo: list, load, read, write and start code on boards with the KORVO boot monitor", "korvo");
    app.require_subcommand(1);
    // Options that a command does not know go up to the app, so 'load app.elf --json' works like
    // '--json load app.elf'.
    app.fallthrough();
    // Unix paths start with '/': never take them for Windows-style options.
    app.allow_windows_style_options(false);
    app.footer(std::string("Numbers are decimal or 0x hex; sizes may end in K or M. Commands chain with '") + kThen +
               "': korvo load app.elf then go 0x20001000 runs both on one open device.\n"
               "Many boards: --device COM5,COM6, --device 'COM*' or --device all runs the line on each board in a "
               "worker of its own, then shows a table; --stamp 0x7F000:serial32=1000 writes 1000, 1001, ... (or "
               "ADDR:csv=FILE of device,value lines) after the line and reads it back; --log FILE appends one JSON "
               "record per board (time, device, chip, image, sha256, stamp, outcome, seconds).\n" +
                   kExitCodeHelp);
    // Later steps still know the common options, so that one given there gets the specific message
    // below, but its value lands here and leaves m_common as the first step set it.
    CommonOptions ignored;
    const std::vector<CLI::Option*> common = AddCommonOptions(app, first ? m_common : ignored);
    // The DLL's version needs the session: only noted here.
    app.set_version_flag("--version", [] { return std::string(); }, "print the tool's and the DLL's versions");
    std::vector<std::pair<CLI::App*, std::unique_ptr<Action>>> commands;
    for (AddCommand* add : kCommands) {
        std::unique_ptr<Action> action = add(app);
        commands.emplace_back(app.get_subcommands([](CLI::App*) { return true; }).back(), std::move(action));
    }

    std::vector<std::string> argvText{"korvo"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    // The pointers refer into argvText, so it must be complete before this loop: growing it later
    // could move the strings.
    for (const std::string& a : argvText) argv.push_back(a.c_str());
    try {
        // CLI11 reports help and version requests as exceptions derived from ParseError, so their
        // handlers must stand before the general one.
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        m_io.out << app.help();
        return -1;
    } catch (const CLI::CallForAllHelp&) {
        m_io.out << app.help("", CLI::AppFormatMode::All);
        return -1;
    } catch (const CLI::CallForVersion&) {
        // Returns success without adding a step, so Run has to test m_version before anything
        // else.
        m_version = true;
        return kExitOk;
    } catch (const CLI::ParseError& e) {
        m_io.err << "korvo: " << UnknownCommand(app, args).value_or(e.what())
                 << "\nRun 'korvo --help' for the commands and options.\n";
        return kExitUsage;
    }
    for (const CLI::Option* option : common) {
        if (!first && option->count() != 0) {
            m_io.err << "korvo: " << option->get_name() << " belongs before the first '" << kThen
                     << "': it applies to the whole line\n";
            return kExitUsage;
        }
    }
    // require_subcommand(1) lets a parse succeed only with exactly one command, so front() exists.
    CLI::App* chosen = app.get_subcommands().front();
    // Only the chosen action is kept, with the values parsed into it; the others are destroyed on
    // return.
    for (auto& command : commands)
        if (command.first == chosen) m_steps.push_back({chosen->get_name(), std::move(command.second)});
    return kExitOk;
}

int Line::Versions(const SessionFactory& factory)
{
    // Printed before the session starts, so the tool's own version appears even when the DLL's
    // cannot be had.
    m_io.out << "korvo " << kToolVersion << '\n';
    Output output(m_io, m_common);
    Device device(m_common, output, factory, m_io.err);
    try {
        m_io.out << "KORVO_DLL " << device.StartSession().DllVersion() << '\n';
    } catch (const ToolError& e) {
        output.Error("version", e);
        return e.exit;
    }
    return kExitOk;
}

int Line::Run(const SessionFactory& factory, const FastLinkOpener& links)
{
    if (m_version) return Versions(factory);
    Output output(m_io, m_common);
    Device device(m_common, output, factory, m_io.err, links);
    Context context{m_io, m_common, output, device, {}};
    std::string command;
    try {
        // Every command is checked before the first one reaches the DLL.
        for (Step& step : m_steps) {
            // Remembered so that the handler below can name the command that failed.
            command = step.name;
            step.action->Check();
        }
        // An error in the gang run or in planning the route belongs to no single command, so the
        // last checked name must not stay.
        command.clear();
        // A gang run leaves here, after the checks but before this process plans a route or runs a
        // step itself.
        if (IsGangRun(m_common)) return RunGang(m_args, context);
        LineTraffic traffic;
        // Traffic relies on what Check read and parsed. It is summed over all steps first because
        // the route is planned once for the line: 'load a.elf then verify a.elf' counts three
        // passes.
        for (const Step& step : m_steps) step.action->Traffic(traffic);
        device.PlanRoute(traffic);
        for (Step& step : m_steps) {
            command = step.name;
            output.StartCommand();
            device.StartCommand();
            // Looked at before each step, so an interrupt during one command keeps the next from
            // starting.
            context.StopIfInterrupted();
            step.action->Run(context);
        }
        // Closed only after the last step, so that all steps share the open device.
        device.Close();
    } catch (const ToolError& e) {
        // The device is closed before the error is reported. Steps that already ran are not
        // undone, and those after the failed one do not run.
        device.Close();
        output.Error(command, e);
        return e.exit;
    }
    return kExitOk;
}

}  // namespace

int RunTool(const std::vector<std::string>& args, ToolIo& io, const SessionFactory& factory,
            const FastLinkOpener& links)
{
    Line line(io);
    const int parsed = line.Parse(args);
    // Help gives -1, which ends the run as a success although there is nothing to do; a usage
    // error keeps its own code.
    if (parsed != kExitOk) return parsed < 0 ? kExitOk : parsed;
    return line.Run(factory, links);
}
