#include "tool/commands.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include "automation/device_name.h"
#include "automation/errors.h"
#include "tool/image.h"
#include "tool/messages.h"
#include "tool/numbers.h"

namespace {

using json = nlohmann::ordered_json;

constexpr uint32_t kDefaultDumpLength = 256;
constexpr uint32_t kMaxReadLength = 64u * 1024 * 1024;

struct Options {
    // Common.
    std::string device;
    int usbCommType = 0;
    bool swd = false, jtag = false;
    int speed = 0;
    int runTimeout = 0;
    bool json = false, trace = false, quiet = false, verbose = false;
    // Per command.
    std::string address, length, value, file, output, placeAt, goAt, format;
    int width = 0;
    bool noVerify = false;
    // Whether the options without a natural "unset" value were given.
    bool usbGiven = false, speedGiven = false, runTimeoutGiven = false, goGiven = false;
};

// The commonly given part of the options, carried from a line's first
// command to the ones chained after it.
Options CommonPart(const Options& o)
{
    Options common;
    common.device = o.device;
    common.usbCommType = o.usbCommType;
    common.swd = o.swd;
    common.jtag = o.jtag;
    common.speed = o.speed;
    common.runTimeout = o.runTimeout;
    common.json = o.json;
    common.trace = o.trace;
    common.quiet = o.quiet;
    common.verbose = o.verbose;
    common.usbGiven = o.usbGiven;
    common.speedGiven = o.speedGiven;
    common.runTimeoutGiven = o.runTimeoutGiven;
    return common;
}

// Thrown where a checking pass would first touch the DLL.
struct CheckedUpToTheDevice {};

constexpr char kThen[] = "then";

std::string Hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string HexValue(uint32_t value, int width)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", width / 4, value);
    return text;
}

uint32_t Number(const std::string& text, const std::string& what)
{
    auto value = ParseNumber(text);
    if (!value) throw ToolError{kExitUsage, what + " '" + text + "' is not a number (decimal or 0x hex)"};
    return *value;
}

uint32_t Size(const std::string& text, const std::string& what)
{
    auto value = ParseSize(text);
    if (!value) throw ToolError{kExitUsage, what + " '" + text + "' is not a size (decimal or 0x hex, K or M suffix)"};
    return *value;
}

void CheckAligned(uint32_t address, int width)
{
    if (address % static_cast<uint32_t>(width / 8) != 0)
        throw ToolError{kExitUsage,
                        "address " + Hex32(address) + " is not aligned for " + std::to_string(width) + "-bit access"};
}

const char* KindName(DeviceKind kind)
{
    switch (kind) {
        case DeviceKind::BootUsb:
            return "boot USB port";
        case DeviceKind::Probe:
            return "probe";
        case DeviceKind::PlainPort:
            return "serial port";
    }
    return "serial port";
}

const char* KindKey(DeviceKind kind)
{
    switch (kind) {
        case DeviceKind::BootUsb:
            return "boot-usb";
        case DeviceKind::Probe:
            return "probe";
        case DeviceKind::PlainPort:
            return "serial";
    }
    return "serial";
}

// "\jlink\ARM0\SN:600123456" -> 600123456; the DLL prints serials signed.
std::optional<uint32_t> ProbeSerial(const std::string& name)
{
    const std::optional<DeviceName> parsed = ParseDeviceName(name);
    if (!parsed || !parsed->serial) return std::nullopt;
    return static_cast<uint32_t>(*parsed->serial);
}

// The scan's names once each, in the scan's order.
std::vector<std::string> Devices(Session& session)
{
    std::vector<std::string> names;
    for (const std::string& name : session.Scan())
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    return names;
}

// CLI11 says only that a command is missing when the word given is none.
std::optional<std::string> UnknownCommand(CLI::App& app, const std::vector<std::string>& args)
{
    if (!app.get_subcommands().empty()) return std::nullopt;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].empty() || args[i][0] == '-') continue;
        const bool isValue = i > 0 && args[i - 1].rfind("--", 0) == 0 && args[i - 1].find('=') == std::string::npos &&
                             app.get_option_no_throw(args[i - 1]) != nullptr &&
                             app.get_option_no_throw(args[i - 1])->get_type_size() != 0;
        if (!isValue) return "unknown command '" + args[i] + "': the commands are list, read, write, load, verify, go";
    }
    return std::nullopt;
}

class Tool {
public:
    Tool(ToolIo& io, const SessionFactory& factory) : m_io(io), m_factory(factory) {}

    int Run(const std::vector<std::string>& args);

private:
    void Configure(CLI::App& app);
    int Parse(const std::vector<std::string>& args, bool first, std::string& command);
    void Dispatch(const std::string& command);

    void List();
    void Read();
    void Write();
    void Load();
    void Verify();
    void GoCommand();

    void StartSession();
    void CloseDevice();
    void OpenDevice();
    void Check(int err, const std::string& what);
    bool StillOpen();
    TransferFigures WriteSegments(const Image& image);
    TransferFigures VerifySegments(const Image& image);
    void Summary(const std::string& text, bool toErr = false);
    void Verbose(const std::string& text);
    void Emit(const json& value);

    ToolIo& m_io;
    const SessionFactory& m_factory;
    Options m_o;
    CLI::Option* m_go = nullptr;
    CLI::Option* m_usbCommType = nullptr;
    CLI::Option* m_speed = nullptr;
    CLI::Option* m_runTimeout = nullptr;
    std::vector<CLI::Option*> m_common;
    bool m_checking = false;  // the pass that checks a whole line first
    bool m_chained = false;
    std::unique_ptr<Session> m_session;
    std::string m_name;
    int m_handle = 0;
};

void Tool::Configure(CLI::App& app)
{
    m_common.clear();
    app.require_subcommand(1);
    app.fallthrough();
    // Unix paths start with '/': never take them for Windows-style options.
    app.allow_windows_style_options(false);
    app.footer(std::string("Numbers are decimal or 0x hex; sizes may end in K or M. Commands chain with '") + kThen +
               "': korvo load app.elf then go 0x20001000 runs both on one open device.\n" + kExitCodeHelp);
    m_common.push_back(
        app.add_option("--device,-d", m_o.device, "device name as `list` shows it; default: the one boot device"));
    m_usbCommType = app.add_option("--usb-comm-type", m_o.usbCommType, "USB time-outs: 1 long, other values short");
    auto* swd = app.add_flag("--swd", m_o.swd, "probe: Serial Wire Debug");
    auto* jtag = app.add_flag("--jtag", m_o.jtag, "probe: JTAG");
    swd->excludes(jtag);
    m_common.insert(m_common.end(), {m_usbCommType, swd, jtag});
    m_speed = app.add_option("--speed", m_o.speed, "probe: interface speed in kHz");
    m_runTimeout = app.add_option("--run-timeout", m_o.runTimeout,
                                  "probe: wait for a started run, in units of 500 polls beyond the default");
    auto* json = app.add_flag("--json", m_o.json, "machine-readable output on standard output");
    auto* trace = app.add_flag("--trace", m_o.trace, "show the DLL's own trace lines on standard error");
    auto* quiet = app.add_flag("--quiet,-q", m_o.quiet, "no progress and no summary");
    auto* verbose = app.add_flag("--verbose,-v", m_o.verbose, "say what the tool does");
    quiet->excludes(verbose);
    m_common.insert(m_common.end(), {m_speed, m_runTimeout, json, trace, quiet, verbose});

    app.add_subcommand("list", "list attached devices with their kind");

    auto* read = app.add_subcommand("read", "read memory: a hex dump, a file (-o) or one value (--width)");
    read->add_option("ADDR", m_o.address, "address")->required();
    read->add_option("LEN", m_o.length, "bytes to read (default 256)");
    read->add_option("--output,-o", m_o.output, "write the bytes to this file");
    read->add_option("--width,-w", m_o.width, "read one value of 8, 16 or 32 bits")->check(CLI::IsMember({8, 16, 32}));

    auto* write = app.add_subcommand("write", "write one value");
    write->add_option("ADDR", m_o.address, "address")->required();
    write->add_option("VALUE", m_o.value, "value")->required();
    write->add_option("--width,-w", m_o.width, "8, 16 or 32 bits (default 32)")->check(CLI::IsMember({8, 16, 32}));

    auto* load = app.add_subcommand("load", "load an image (raw, Intel HEX, S-record, ELF32), verify, start it");
    load->add_option("FILE", m_o.file, "image file")->required();
    load->add_option("--addr,-a", m_o.placeAt, "load address of a raw binary");
    load->add_option("--format", m_o.format, "raw, ihex, srec or elf (default: by extension or content)")
        ->check(CLI::IsMember({"raw", "ihex", "srec", "elf"}));
    load->add_flag("--no-verify", m_o.noVerify, "do not read the image back");
    m_go = load->add_option("--go", m_o.goAt,
                            "start the image afterwards, at ADDR or at its entry (on Cortex-M its vector table)")
               ->expected(0, 1);

    auto* verify = app.add_subcommand("verify", "compare target memory with an image");
    verify->add_option("FILE", m_o.file, "image file")->required();
    verify->add_option("--addr,-a", m_o.placeAt, "load address of a raw binary");
    verify->add_option("--format", m_o.format, "raw, ihex, srec or elf")
        ->check(CLI::IsMember({"raw", "ihex", "srec", "elf"}));

    auto* go = app.add_subcommand("go", "start code at an address");
    go->add_option("ADDR", m_o.address, "address")->required();
}

// Parses one command of the line into m_o; kExitOk or the exit code to end with.
int Tool::Parse(const std::vector<std::string>& args, bool first, std::string& command)
{
    CLI::App app("korvo: list, load, read, write and start code on boards with the KORVO boot monitor", "korvo");
    Configure(app);
    std::vector<std::string> argvText{"korvo"};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<const char*> argv;
    for (const std::string& a : argvText) argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        m_io.out << app.help();
        return -1;
    } catch (const CLI::CallForAllHelp&) {
        m_io.out << app.help("", CLI::AppFormatMode::All);
        return -1;
    } catch (const CLI::ParseError& e) {
        m_io.err << "korvo: " << UnknownCommand(app, args).value_or(e.what())
                 << "\nRun 'korvo --help' for the commands and options.\n";
        return kExitUsage;
    }
    if (!first) {
        for (const CLI::Option* option : m_common) {
            if (option->count() != 0) {
                m_io.err << "korvo: " << option->get_name() << " belongs before the first '" << kThen
                         << "': it applies to the whole line\n";
                return kExitUsage;
            }
        }
    }
    m_o.usbGiven = m_usbCommType->count() != 0;
    m_o.speedGiven = m_speed->count() != 0;
    m_o.runTimeoutGiven = m_runTimeout->count() != 0;
    m_o.goGiven = m_go->count() != 0;
    command = app.get_subcommands().front()->get_name();
    return kExitOk;
}

int Tool::Run(const std::vector<std::string>& args)
{
    std::vector<std::vector<std::string>> parts(1);
    for (const std::string& a : args) {
        if (a == kThen)
            parts.emplace_back();
        else
            parts.back().push_back(a);
    }
    m_chained = parts.size() > 1;
    std::vector<std::pair<std::string, Options>> steps;
    for (size_t k = 0; k < parts.size(); ++k) {
        m_o = k == 0 ? Options() : CommonPart(steps.front().second);
        std::string command;
        const int parsed = Parse(parts[k], k == 0, command);
        if (parsed != kExitOk) return parsed < 0 ? kExitOk : parsed;
        steps.emplace_back(command, m_o);
    }
    std::string command;
    try {
        // Every command is checked before the first one reaches the DLL.
        m_checking = true;
        for (const auto& step : steps) {
            m_o = step.second;
            command = step.first;
            try {
                Dispatch(command);
            } catch (const CheckedUpToTheDevice&) {
            }
        }
        m_checking = false;
        for (const auto& step : steps) {
            m_o = step.second;
            command = step.first;
            Dispatch(command);
        }
        CloseDevice();
    } catch (const ToolError& e) {
        CloseDevice();
        m_io.err << "korvo: " << e.message << '\n';
        if (m_o.json) {
            json error{{"exit_code", e.exit}, {"message", e.message}};
            for (const auto& fact : e.facts) error[fact.first] = fact.second;
            Emit(json{{"command", command}, {"error", error}});
        }
        return e.exit;
    }
    return kExitOk;
}

void Tool::Dispatch(const std::string& command)
{
    if (command == "list") return List();
    if (command == "read") return Read();
    if (command == "write") return Write();
    if (command == "load") return Load();
    if (command == "verify") return Verify();
    return GoCommand();
}

void Tool::Verbose(const std::string& text)
{
    if (m_o.verbose) m_io.err << text << '\n';
}

// One document per command; one line each when commands are chained.
void Tool::Emit(const json& value) { m_io.out << (m_chained ? value.dump() : value.dump(2)) << '\n'; }

void Tool::Summary(const std::string& text, bool toErr)
{
    if (m_o.quiet || m_o.json) return;
    (toErr ? m_io.err : m_io.out) << text << '\n';
}

void Tool::CloseDevice()
{
    if (m_handle != 0) m_session->Close(m_handle);
    m_handle = 0;
}

void Tool::StartSession()
{
    if (m_checking) throw CheckedUpToTheDevice{};
    if (m_session) return;
    SessionRequest request;
    request.verbose = m_o.verbose;
    request.trace = m_o.trace;
    try {
        m_session = m_factory(request, m_io.err);
    } catch (const SessionError& e) {
        throw ToolError{kExitDevice, e.message};
    }
    // Settings first: they apply to links opened afterwards.
    if (m_o.usbGiven) m_session->UsbCommType(m_o.usbCommType);
    if (m_o.swd || m_o.jtag) m_session->JlinkInterface(m_o.swd ? 1 : 0);
    if (m_o.runTimeoutGiven) m_session->JlinkTimeout(m_o.runTimeout);
}

void Tool::OpenDevice()
{
    StartSession();
    if (m_handle != 0) return;
    Verbose("scanning for devices");
    const std::vector<std::string> names = Devices(*m_session);
    m_name = m_o.device;
    if (m_name.empty()) {
        std::vector<std::string> boot;
        for (const std::string& n : names)
            if (KindOfDeviceName(n) != DeviceKind::PlainPort) boot.push_back(n);
        if (boot.size() != 1) {
            std::string text = boot.empty() ? "no boot device is attached"
                                            : std::to_string(boot.size()) + " boot devices are attached";
            text += names.empty() ? " (nothing is attached)" : "; give one with --device:";
            for (const std::string& n : (boot.empty() ? names : boot)) text += " " + n;
            throw ToolError{kExitDevice, text};
        }
        m_name = boot.front();
        Verbose("using " + m_name + ", the one boot device attached");
    }
    Verbose("opening " + m_name);
    m_handle = m_session->Open(m_name);
    if (m_handle == 0) throw ToolError{kExitDevice, NoAnswerSentence(m_name, names)};
    if (m_o.speedGiven) m_session->JlinkSpeed(m_handle, m_o.speed);
}

// A misaligned word read is refused before anything is sent: 61442 when the
// handle is still registered, 61441 when the DLL closed the link.
bool Tool::StillOpen()
{
    uint32_t ignored = 0;
    return m_session->Read(m_handle, 1, 32, ignored) == kErrMisaligned;
}

void Tool::Check(int err, const std::string& what)
{
    if (err == kErrNone) return;
    const bool open = err == kErrLink ? StillOpen() : err != kErrBadHandle;
    if (!open) m_handle = 0;
    throw ToolError{ExitCodeFor(err), what + ": " + ErrCodeSentence(err, open)};
}

void Tool::List()
{
    StartSession();
    const std::vector<std::string> names = Devices(*m_session);
    if (m_o.json) {
        json devices = json::array();
        for (const std::string& n : names) {
            json entry{{"name", n}, {"kind", KindKey(KindOfDeviceName(n))}};
            if (auto serial = ProbeSerial(n)) entry["serial"] = *serial;
            devices.push_back(entry);
        }
        Emit(json{{"command", "list"}, {"devices", devices}});
        return;
    }
    if (names.empty()) {
        m_io.out << "no device attached\n";
        return;
    }
    size_t width = 4;
    for (const std::string& n : names) width = std::max(width, n.size());
    char line[512];
    std::snprintf(line, sizeof line, "%-*s  %-13s  %s\n", static_cast<int>(width), "NAME", "KIND", "SERIAL");
    m_io.out << line;
    for (const std::string& n : names) {
        auto serial = ProbeSerial(n);
        std::snprintf(line, sizeof line, "%-*s  %-13s  %s", static_cast<int>(width), n.c_str(), KindName(KindOfDeviceName(n)),
                      serial ? std::to_string(*serial).c_str() : "");
        std::string text = line;
        text.erase(text.find_last_not_of(' ') + 1);
        m_io.out << text << '\n';
    }
}

void HexDump(std::ostream& out, uint32_t address, const std::vector<uint8_t>& data)
{
    char text[16];
    for (size_t row = 0; row < data.size(); row += 16) {
        std::snprintf(text, sizeof text, "%08X ", static_cast<uint32_t>(address + row));
        std::string line = text;
        std::string ascii;
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) line += ' ';
            if (row + i < data.size()) {
                const uint8_t b = data[row + i];
                std::snprintf(text, sizeof text, " %02X", b);
                line += text;
                ascii += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
            } else {
                line += "   ";
            }
        }
        out << line << "  |" << ascii << "|\n";
    }
}

void Tool::Read()
{
    const uint32_t address = Number(m_o.address, "address");
    if (m_o.width != 0) {
        if (!m_o.length.empty() || !m_o.output.empty())
            throw ToolError{kExitUsage, "--width reads one value: give no LEN and no --output"};
        CheckAligned(address, m_o.width);
        OpenDevice();
        uint32_t value = 0;
        Check(m_session->Read(m_handle, address, m_o.width, value), "reading " + Hex32(address));
        if (m_o.json)
            Emit(json{
                {"command", "read"}, {"device", m_name}, {"address", address}, {"width", m_o.width}, {"value", value}});
        else
            m_io.out << Hex32(address) << ": " << HexValue(value, m_o.width) << '\n';
        return;
    }
    const uint32_t length = m_o.length.empty() ? kDefaultDumpLength : Size(m_o.length, "length");
    if (length == 0 || length > kMaxReadLength)
        throw ToolError{kExitUsage, "length must be 1 to " + std::to_string(kMaxReadLength) + " bytes"};
    if (uint64_t{address} + length > 0x100000000ull)
        throw ToolError{kExitUsage, "reading " + std::to_string(length) + " bytes at " + Hex32(address) +
                                        " runs past the end of the address space"};
    std::ofstream file;
    if (!m_o.output.empty()) {
        file.open(m_o.output, std::ios::binary | std::ios::trunc);
        if (!file) throw ToolError{kExitFile, m_o.output + ": cannot be written"};
    }
    OpenDevice();
    std::vector<uint8_t> data(length);
    Progress progress("read", length, m_io.err, m_io.errTerminal, m_o.quiet || m_o.json, m_io.clock);
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min(kTransferChunk, length - done);
        Check(m_session->ReadBlock(m_handle, address + done, data.data() + done, n),
              "reading " + std::to_string(n) + " bytes at " + Hex32(address + done));
        done += n;
        progress.Advance(n);
    }
    const TransferFigures figures = progress.Finish();
    char line[160];
    std::snprintf(line, sizeof line, "read %u bytes at %s in %.2f s (%s)", length, Hex32(address).c_str(),
                  figures.seconds, Rate(figures.BytesPerSecond()).c_str());
    if (file.is_open()) {
        file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        file.close();
        if (!file) throw ToolError{kExitFile, m_o.output + ": cannot be written"};
    }
    if (m_o.json) {
        json result{{"command", "read"}, {"device", m_name},           {"address", address},
                    {"bytes", length},   {"seconds", figures.seconds}, {"bytes_per_second", figures.BytesPerSecond()}};
        if (file.is_open() || !m_o.output.empty()) {
            result["output"] = m_o.output;
        } else {
            std::string hex;
            char pair[4];
            for (uint8_t b : data) {
                std::snprintf(pair, sizeof pair, "%02X", b);
                hex += pair;
            }
            result["data"] = hex;
        }
        Emit(result);
        return;
    }
    if (m_o.output.empty()) {
        HexDump(m_io.out, address, data);
        Summary(line, true);
    } else {
        Summary(std::string(line) + " to " + m_o.output);
    }
}

void Tool::Write()
{
    const uint32_t address = Number(m_o.address, "address");
    const uint32_t value = Number(m_o.value, "value");
    const int width = m_o.width ? m_o.width : 32;
    if (width < 32 && value >> width != 0)
        throw ToolError{kExitUsage, "value " + m_o.value + " does not fit in " + std::to_string(width) + " bits"};
    CheckAligned(address, width);
    OpenDevice();
    Check(m_session->Write(m_handle, address, width, value), "writing " + Hex32(address));
    if (m_o.json)
        Emit(json{{"command", "write"}, {"device", m_name}, {"address", address}, {"width", width}, {"value", value}});
    else
        Summary("wrote " + HexValue(value, width) + " to " + Hex32(address));
}

Image LoadFile(const Options& o)
{
    std::optional<uint32_t> at;
    if (!o.placeAt.empty()) at = Number(o.placeAt, "--addr");
    std::optional<ImageFormat> format;
    if (!o.format.empty()) format = FormatFromName(o.format);
    try {
        return LoadImage(o.file, format, at);
    } catch (const FileError& e) {
        throw ToolError{kExitFile, e.what()};
    }
}

TransferFigures Tool::WriteSegments(const Image& image)
{
    Progress progress("load", image.Bytes(), m_io.err, m_io.errTerminal, m_o.quiet || m_o.json, m_io.clock);
    for (const Segment& s : image.segments) {
        const uint32_t size = static_cast<uint32_t>(s.data.size());
        for (uint32_t done = 0; done < size;) {
            const uint32_t n = std::min(kTransferChunk, size - done);
            Check(m_session->WriteBlock(m_handle, s.address + done, s.data.data() + done, n),
                  "writing " + std::to_string(n) + " bytes at " + Hex32(s.address + done));
            done += n;
            progress.Advance(n);
        }
    }
    return progress.Finish();
}

TransferFigures Tool::VerifySegments(const Image& image)
{
    Progress progress("verify", image.Bytes(), m_io.err, m_io.errTerminal, m_o.quiet || m_o.json, m_io.clock);
    std::vector<uint8_t> back(kTransferChunk);
    for (const Segment& s : image.segments) {
        const uint32_t size = static_cast<uint32_t>(s.data.size());
        for (uint32_t done = 0; done < size;) {
            const uint32_t n = std::min(kTransferChunk, size - done);
            const uint32_t at = s.address + done;
            Check(m_session->ReadBlock(m_handle, at, back.data(), n),
                  "reading back " + std::to_string(n) + " bytes at " + Hex32(at));
            for (uint32_t i = 0; i < n; ++i) {
                if (back[i] != s.data[done + i]) {
                    char text[160];
                    std::snprintf(text, sizeof text, "verify failed at %s: the image has 0x%02X, the target 0x%02X",
                                  Hex32(at + i).c_str(), s.data[done + i], back[i]);
                    throw ToolError{
                        kExitVerify, text, {{"address", at + i}, {"expected", s.data[done + i]}, {"actual", back[i]}}};
                }
            }
            done += n;
            progress.Advance(n);
        }
    }
    return progress.Finish();
}

json SegmentsJson(const Image& image)
{
    json segments = json::array();
    for (const Segment& s : image.segments) segments.push_back(json{{"address", s.address}, {"bytes", s.data.size()}});
    return segments;
}

void Tool::Load()
{
    const Image image = LoadFile(m_o);
    std::optional<uint32_t> goAt;
    if (m_o.goGiven) goAt = m_o.goAt.empty() ? DefaultGoAddress(image) : Number(m_o.goAt, "--go address");
    OpenDevice();
    Verbose(std::string("loading ") + FormatName(image.format) + " image " + m_o.file + ": " +
            std::to_string(image.segments.size()) + " segment(s), " + std::to_string(image.Bytes()) + " bytes");
    const TransferFigures written = WriteSegments(image);
    std::optional<TransferFigures> verified;
    if (!m_o.noVerify) verified = VerifySegments(image);
    if (goAt) {
        Verbose("starting at " + Hex32(*goAt));
        Check(m_session->Go(m_handle, *goAt), "starting at " + Hex32(*goAt));
    }
    if (m_o.json) {
        json result{{"command", "load"},
                    {"device", m_name},
                    {"file", m_o.file},
                    {"format", FormatName(image.format)},
                    {"segments", SegmentsJson(image)},
                    {"bytes", written.bytes},
                    {"seconds", written.seconds},
                    {"bytes_per_second", written.BytesPerSecond()},
                    {"verified", verified.has_value()}};
        result["go"] = goAt ? json(*goAt) : json(nullptr);
        Emit(result);
        return;
    }
    char line[200];
    std::snprintf(line, sizeof line, "loaded %llu bytes in %.2f s (%s), %s",
                  static_cast<unsigned long long>(written.bytes), written.seconds,
                  Rate(written.BytesPerSecond()).c_str(), verified ? "verified" : "not verified");
    Summary(line);
    if (goAt) Summary("started at " + Hex32(*goAt));
}

void Tool::Verify()
{
    const Image image = LoadFile(m_o);
    OpenDevice();
    const TransferFigures figures = VerifySegments(image);
    if (m_o.json) {
        Emit(json{{"command", "verify"},
                  {"device", m_name},
                  {"file", m_o.file},
                  {"format", FormatName(image.format)},
                  {"segments", SegmentsJson(image)},
                  {"bytes", figures.bytes},
                  {"seconds", figures.seconds},
                  {"bytes_per_second", figures.BytesPerSecond()},
                  {"verified", true}});
        return;
    }
    char line[200];
    std::snprintf(line, sizeof line, "verified %llu bytes in %.2f s (%s): they match",
                  static_cast<unsigned long long>(figures.bytes), figures.seconds,
                  Rate(figures.BytesPerSecond()).c_str());
    Summary(line);
}

void Tool::GoCommand()
{
    const uint32_t address = Number(m_o.address, "address");
    OpenDevice();
    Check(m_session->Go(m_handle, address), "starting at " + Hex32(address));
    if (m_o.json)
        Emit(json{{"command", "go"}, {"device", m_name}, {"address", address}});
    else
        Summary("started at " + Hex32(address));
}

}  // namespace

int RunTool(const std::vector<std::string>& args, ToolIo& io, const SessionFactory& factory)
{
    Tool tool(io, factory);
    return tool.Run(args);
}
