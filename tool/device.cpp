/*
 * Starts the DLL session on first use, turns its scan into a list of names, settles on one device,
 * and turns failing err_codes into ToolError with an exit code. Open drives the chain:
 * StartSession, then Devices, then Choose, then the session's own Open. A handle of 0 means that
 * no link through the DLL is open, while m_name remembers the device once it is chosen. The name
 * outlives a closed or lost handle, so a later Open goes back to the same device and does not
 * choose again.
 */
#include "tool/device.h"

#include <algorithm>
#include <cctype>

#include "automation/errors.h"
#include "tool/numbers.h"
#include "tool/output.h"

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
    // Reached only when the value is none of the cases above; no default label is needed for it.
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

std::optional<uint32_t> ProbeSerial(const std::string& name)
{
    const std::optional<DeviceName> parsed = ParseDeviceName(name);
    if (!parsed || !parsed->serial) return std::nullopt;
    // The cast wraps modulo 2^32, which undoes the signed printing: -694967296 becomes 3600000000.
    return static_cast<uint32_t>(*parsed->serial);
}

Device::Device(const CommonOptions& options, Output& output, const SessionFactory& factory, std::ostream& messages,
               FastLinkOpener links)
    : m_options(options), m_output(output), m_factory(factory), m_messages(messages), m_links(std::move(links))
{
}

Device::~Device() { Close(); }

Session& Device::StartSession()
{
    // Later calls stop here, so the settings below are given once per session. If the factory
    // throws, m_session stays empty and the next call tries again.
    if (m_session) return *m_session;
    SessionRequest request;
    request.verbose = m_options.verbose;
    request.trace = m_options.trace;
    if (m_options.device) request.device = *m_options.device;
    try {
        m_session = m_factory(request, m_messages);
    } catch (const SessionError& e) {
        throw ToolError{kExitDevice, e.message};
    }
    // Settings first: they apply to links opened afterwards.
    if (m_options.usbCommType) m_session->UsbCommType(*m_options.usbCommType);
    // --swd wins if both are given; with neither, the interface is not set at all.
    if (m_options.swd || m_options.jtag) m_session->JlinkInterface(m_options.swd ? 1 : 0);
    if (m_options.runTimeout) m_session->JlinkTimeout(*m_options.runTimeout);
    return *m_session;
}

namespace {

bool SameName(const std::string& a, const std::string& b)
{
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    // tolower needs the cast: a negative char is outside its domain.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Windows names (COM5, \USBserial\COM6, \jlink\ARM0) ignore case, as
// Windows does, and a port may be given as \\.\COM5; device nodes are
// paths, whose case counts.
bool Names(const std::string& given, const std::string& listed)
{
    if (given == listed) return true;
    // An exact match has already failed, so a device node, known by its leading slash, cannot
    // match any more.
    if (given.empty() || given[0] == '/') return false;
    // rfind from position 0 tests the prefix only. The prefix is four characters long, so \\.\COM5
    // leaves COM5.
    const std::string bare = given.rfind("\\\\.\\", 0) == 0 ? given.substr(4) : given;
    return SameName(bare, listed);
}

// The number in the DLL's trace line that holds `part`: the one after
// `after`, or the one the line starts with.
std::optional<uint32_t> TracedNumber(const std::vector<std::string>& lines, const std::string& part,
                                     const std::string& after = "")
{
    for (const std::string& line : lines) {
        if (line.find(part) == std::string::npos) continue;
        // For "5 J-Link probes attached, only the first 3", an empty `after` reads the 5 at the
        // start, and `after` equal to `part` reads the 3 behind it.
        const size_t found = after.empty() ? 0 : line.find(after);
        if (found == std::string::npos) continue;
        const size_t at = after.empty() ? 0 : found + after.size();
        // When the digits run to the end of the line, find_first_not_of gives npos; the count is
        // then huge and substr cuts it to what is left.
        return ParseNumber(line.substr(at, line.find_first_not_of("0123456789", at) - at));
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> Device::Devices()
{
    const std::vector<std::string> scanned = StartSession().Scan();
    // Both warnings at the end are read from these lines, so they are fetched right after the
    // scan.
    const std::vector<std::string> said = m_session->LastTraces();
    std::vector<std::string> names;
    for (const std::string& name : scanned) {
        // Keeps the first of equal names, and so the scan's order.
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        // The boot device's USB port also answers the COM-port walk, as a
        // plain port that would not speak its protocol.
        if (KindOfDeviceName(name) == DeviceKind::PlainPort &&
            std::any_of(scanned.begin(), scanned.end(),
                        [&](const std::string& n) { return SameName(n, BootUsbName(name)); })) {
            m_output.Verbose(name + " is the boot device's USB port " + BootUsbName(name) +
                             ": the scan lists it twice, the tool once");
            continue;
        }
        names.push_back(name);
    }
    const char kProbes[] = " J-Link probes attached, only the first ";
    const auto attached = TracedNumber(said, kProbes), listed = TracedNumber(said, kProbes, kProbes);
    // Warns only when something is missing, which also keeps the unsigned difference from
    // wrapping: 5 attached and 3 listed gives "2 left out".
    if (attached && listed && *attached > *listed)
        m_output.Warn(std::to_string(*attached) + " probes are attached and the DLL lists the first " +
                      std::to_string(*listed) + ": " + std::to_string(*attached - *listed) + " left out");
    if (auto left = TracedNumber(said, "devices not listed: ", "devices not listed: "))
        m_output.Warn(std::to_string(*left) + " devices did not fit in the scan's list and are left out");
    return names;
}

std::string Device::Choose(const std::vector<std::string>& names)
{
    if (m_options.device) {
        // A match returns the scan's spelling, which the later lookups compare exactly. A name
        // that is not listed is returned as given, so that opening it is still tried.
        for (const std::string& n : names)
            if (Names(*m_options.device, n)) return n;
        return *m_options.device;
    }
    std::vector<std::string> boot;
    for (const std::string& n : names)
        if (KindOfDeviceName(n) != DeviceKind::PlainPort) boot.push_back(n);
    // Without --device exactly one boot USB port or probe must be there; a plain serial port is
    // never picked by itself, only offered in the message when there is no boot device.
    if (boot.size() != 1) {
        std::string text =
            boot.empty() ? "no boot device is attached" : std::to_string(boot.size()) + " boot devices are attached";
        text += names.empty() ? " (nothing is attached)" : "; give one with --device:";
        for (const std::string& n : (boot.empty() ? names : boot)) text += " " + n;
        throw ToolError{kExitDevice, text};
    }
    m_output.Verbose("using " + boot.front() + ", the one boot device attached");
    return boot.front();
}

void Device::Open()
{
    StartSession();
    if (m_fast) EndLoader();
    if (m_handle != 0) return;
    // The name is set but the handle is 0: the device was chosen before and its link has ended
    // since.
    if (!m_name.empty()) return OpenChosen();
    m_output.Verbose("scanning for devices");
    const std::vector<std::string> names = Devices();
    m_name = Choose(names);
    if (KindOfDeviceName(m_name) != DeviceKind::Probe) {
        std::string ignored;
        // An option not given becomes an empty string, which the loop skips; --swd with --speed
        // reads "--swd, --speed".
        for (const char* option : {m_options.swd ? "--swd" : "", m_options.jtag ? "--jtag" : "",
                                   m_options.speed ? "--speed" : "", m_options.runTimeout ? "--run-timeout" : ""})
            if (*option) ignored += std::string(ignored.empty() ? "" : ", ") + option;
        if (!ignored.empty()) m_output.Warn(ignored + " applies to probes only: ignored for " + m_name);
    }
    if (m_options.baud && KindOfDeviceName(m_name) != DeviceKind::PlainPort)
        m_output.Warn("--baud applies to plain serial ports only: ignored for " + m_name);
    m_output.Verbose("opening " + m_name);
    m_handle = m_session->Open(m_name);
    if (m_handle == 0) {
        const std::vector<std::string> said = m_session->LastTraces();
        const bool silent = std::find(said.begin(), said.end(), "The board did not answer") != said.end();
        const bool listed = std::find(names.begin(), names.end(), m_name) != names.end();
        const std::string sentence = NoAnswerSentence(m_name, names, listed, silent);
        // Forgotten only after the sentence is built from it, so that the next Open scans and
        // chooses afresh.
        m_name.clear();
        throw ToolError{kExitDevice, sentence};
    }
    // The speed needs the handle, so it cannot go with the settings that StartSession gives.
    if (m_options.speed) m_session->JlinkSpeed(m_handle, *m_options.speed);
}

// Again, after the loader had the port: the DLL forgets a closed port, so
// it is listed again first, as a host does.
void Device::OpenChosen()
{
    m_output.Verbose("opening " + m_name + " again");
    m_session->Scan();
    m_handle = m_session->Open(m_name);
    if (m_handle == 0)
        throw ToolError{kExitDevice, "'" + m_name + "' did not open again after the loader: the board did not answer"};
}

void Device::Close()
{
    if (m_fast) EndLoader();
    // The session is touched only when a handle exists, so closing before a session was made is
    // harmless; zeroing the handle keeps the destructor from closing it again.
    if (m_handle != 0) m_session->Close(m_handle);
    m_handle = 0;
}

// A misaligned word read is refused before anything is sent: 61442 when the
// handle is still registered, 61441 when the DLL closed the link.
bool Device::StillOpen()
{
    uint32_t ignored = 0;
    return m_session->Read(m_handle, 1, 32, ignored) == kErrMisaligned;
}

void Device::Check(int err, const std::string& what)
{
    if (err == kErrNone) return;
    // Only kErrLink leaves open whether the link survived, so only then is the device asked; a bad
    // handle is gone, and other codes leave the link up. A dead handle is zeroed so that Close
    // skips it and Open opens the device again.
    const bool open = err == kErrLink ? StillOpen() : err != kErrBadHandle;
    if (!open) m_handle = 0;
    throw ToolError{ExitCodeFor(err), what + ": " + ErrCodeSentence(err, open)};
}

void Device::CheckRun(int err, const std::string& what)
{
    // On a probe a link error here is reported as a run that did not end, with the exit code of a
    // transfer. Success and all other cases go through Check.
    if (err == kErrLink && KindOfDeviceName(m_name) == DeviceKind::Probe) {
        m_handle = StillOpen() ? m_handle : 0;
        throw ToolError{kExitTransfer, what + ": " + RunTimeoutSentence(m_handle != 0)};
    }
    Check(err, what);
}
