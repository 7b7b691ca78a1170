#pragma once
// The device of a line: the session, the scan's names as the tool shows
// them, which device a line uses, opening it once, and what a failed call's
// err_code means for it; and the route of its transfers: the ROM monitor
// through the DLL, or on a plain serial port the loader's fast link
// (loader_route.cpp).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automation/device_name.h"
#include "tool/action.h"
#include "tool/fast_link.h"
#include "tool/session.h"

class Output;

const char* KindName(DeviceKind kind);  // "boot USB port"
const char* KindKey(DeviceKind kind);   // "boot-usb", for JSON
// "\jlink\ARM0\SN:600123456" -> 600123456; the DLL prints serials signed.
std::optional<uint32_t> ProbeSerial(const std::string& name);

class Device {
public:
    Device(const CommonOptions& options, Output& output, const SessionFactory& factory, std::ostream& messages,
           FastLinkOpener links = OpenLoaderLink);
    ~Device();

    // The session, its settings given; made on first use.
    Session& StartSession();
    // The scan's names as the tool shows them: each once, and a boot USB
    // port not again as a plain serial port.
    std::vector<std::string> Devices();
    // Opens the line's device on first use, through the DLL: a loader that
    // runs gives the board back to its monitor first.
    void Open();
    void Close();

    // Whether the line's transfers take the loader: on a plain serial port,
    // without --rom, for a line that moves at least kFastLineBytes.
    void PlanRoute(const LineTraffic& traffic);
    // Opens the device for a transfer: the loader's link when the line takes
    // it (started on first use; each step that fails is said and falls back
    // to the ROM route), else null with the DLL's link open.
    FastLink* OpenTransfer();
    FastLink* Fast() { return m_fast.get(); }
    // A 32-bit word over whichever route is open.
    uint32_t ReadWord(uint32_t address, const std::string& what);
    // The "link" object of a command's record: the route, and the loader's
    // figures since the command started.
    nlohmann::ordered_json LinkRecord() const;
    void StartCommand();
    // After a loader that stopped answering: whether the link now holds at a
    // lower rate (said in one line each step), so that the transfer goes on.
    bool SlowDown(const FastLinkError& error);
    // A failure of the loader's link as the command's error, with what the
    // target confirmed before it.
    [[noreturn]] void LinkFailed(const FastLinkError& error, const std::string& what, const Context& context);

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
    void OpenChosen();
    bool StartLoader();
    void EndLoader();
    void Say(const std::string& text);

    const CommonOptions& m_options;
    Output& m_output;
    const SessionFactory& m_factory;
    std::ostream& m_messages;
    std::unique_ptr<Session> m_session;
    std::string m_name;
    int m_handle = 0;
    FastLinkOpener m_links;
    bool m_fastPlanned = false, m_fastFailed = false;
    LineTraffic m_traffic;
    std::unique_ptr<FastLink> m_fast;
    FastFigures m_mark;         // the link's figures when the command started
    double m_startSeconds = 0;  // the loader's start in this command
};

// A line that moves less than this keeps the ROM route: starting the
// loader costs about as much as 8 KiB at 115200 baud.
constexpr uint64_t kFastLineBytes = 8 * 1024;
