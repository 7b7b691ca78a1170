#pragma once
// The device of a line: the session, the scan's names as the tool shows
// them, which device a line uses, opening it once, and what a failed call's
// err_code means for it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/device_name.h"
#include "tool/action.h"
#include "tool/session.h"

class Output;

const char* KindName(DeviceKind kind);  // "boot USB port"
const char* KindKey(DeviceKind kind);   // "boot-usb", for JSON
// "\jlink\ARM0\SN:600123456" -> 600123456; the DLL prints serials signed.
std::optional<uint32_t> ProbeSerial(const std::string& name);

class Device {
public:
    Device(const CommonOptions& options, Output& output, const SessionFactory& factory, std::ostream& messages);
    ~Device();

    // The session, its settings given; made on first use.
    Session& StartSession();
    // The scan's names as the tool shows them: each once, and a boot USB
    // port not again as a plain serial port.
    std::vector<std::string> Devices();
    // Opens the line's device on first use.
    void Open();
    void Close();

    Session& session() { return *m_session; }
    int Handle() const { return m_handle; }
    const std::string& Name() const { return m_name; }

    // Ends the command with the sentence for a non-zero err_code.
    void Check(int err, const std::string& what);
    // As Check, for a start of code: a probe says when the run did not end.
    void CheckRun(int err, const std::string& what);

private:
    bool StillOpen();
    std::string Choose(const std::vector<std::string>& names);

    const CommonOptions& m_options;
    Output& m_output;
    const SessionFactory& m_factory;
    std::ostream& m_messages;
    std::unique_ptr<Session> m_session;
    std::string m_name;
    int m_handle = 0;
};
