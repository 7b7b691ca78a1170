#include "tool/device.h"

#include <algorithm>

#include "automation/errors.h"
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
    return static_cast<uint32_t>(*parsed->serial);
}

Device::Device(const CommonOptions& options, Output& output, const SessionFactory& factory, std::ostream& messages)
    : m_options(options), m_output(output), m_factory(factory), m_messages(messages)
{
}

Device::~Device() { Close(); }

Session& Device::StartSession()
{
    if (m_session) return *m_session;
    SessionRequest request;
    request.verbose = m_options.verbose;
    request.trace = m_options.trace;
    try {
        m_session = m_factory(request, m_messages);
    } catch (const SessionError& e) {
        throw ToolError{kExitDevice, e.message};
    }
    // Settings first: they apply to links opened afterwards.
    if (m_options.usbCommType) m_session->UsbCommType(*m_options.usbCommType);
    if (m_options.swd || m_options.jtag) m_session->JlinkInterface(m_options.swd ? 1 : 0);
    if (m_options.runTimeout) m_session->JlinkTimeout(*m_options.runTimeout);
    return *m_session;
}

std::vector<std::string> Device::Devices()
{
    std::vector<std::string> names;
    for (const std::string& name : StartSession().Scan())
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    return names;
}

std::string Device::Choose(const std::vector<std::string>& names)
{
    if (m_options.device) return *m_options.device;
    std::vector<std::string> boot;
    for (const std::string& n : names)
        if (KindOfDeviceName(n) != DeviceKind::PlainPort) boot.push_back(n);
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
    if (m_handle != 0) return;
    m_output.Verbose("scanning for devices");
    const std::vector<std::string> names = Devices();
    m_name = Choose(names);
    m_output.Verbose("opening " + m_name);
    m_handle = m_session->Open(m_name);
    if (m_handle == 0) throw ToolError{kExitDevice, NoAnswerSentence(m_name, names)};
    if (m_options.speed) m_session->JlinkSpeed(m_handle, *m_options.speed);
}

void Device::Close()
{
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
    const bool open = err == kErrLink ? StillOpen() : err != kErrBadHandle;
    if (!open) m_handle = 0;
    throw ToolError{ExitCodeFor(err), what + ": " + ErrCodeSentence(err, open)};
}

void Device::CheckRun(int err, const std::string& what) { Check(err, what); }
