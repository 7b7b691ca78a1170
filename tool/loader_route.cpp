// The fast serial path of a line: which lines take it, starting the loader
// through the DLL (the board's UART identity, the loader written and
// started, the DLL's link closed, the port opened by the loader's link, a
// rate settled), each failing step said in one line and falling back to the
// ROM route, and the board handed back to its monitor at the end.
#include <chrono>
#include <thread>

#include "automation/device_name.h"
#include "firmware/board_uart.h"
#include "firmware/layout.h"
#include "tool/device.h"
#include "tool/flash_builtin.h"
#include "tool/output.h"

namespace {

// The UART block the loader drives, by the kind of core: its identity
// register tells that the board has one.
constexpr uint32_t kUartIdOffset = UART_ID;
constexpr uint32_t kUartId = UART_ID_VALUE;

struct LoaderKind {
    const char* core;
    uint32_t uartBase;
    uint32_t load;  // the loader keeps to [load, load + kLoaderBytes)
    const char* image;
};
const LoaderKind kLoaders[] = {
    {"Cortex-M", UART_BASE_CORTEX_M, CORTEX_M_LOADER_LOAD, "loader_cortex_m.bin"},
    {"ARM", UART_BASE_ARM, ARM_LOADER_LOAD, "loader_arm.bin"},
};
constexpr uint32_t kLoaderBytes = LOADER_SPAN;

// A loader left without a frame gives the board back by itself after 5 s.
constexpr auto kLoaderIdleEnd = std::chrono::milliseconds(5500);

// The name of the port as the DLL opens it: "\\.\COM5", natively also
// "\\.\/dev/ttyUSB0" (port.h's leaf takes both).
std::string PortPath(const std::string& name)
{
    return name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
}

}  // namespace

void Device::PlanRoute(const LineTraffic& traffic)
{
    m_traffic = traffic;
    m_fastPlanned = !m_options.rom && traffic.bytes >= kFastLineBytes;
    if (!m_options.rom && !m_fastPlanned && traffic.bytes != 0)
        m_output.Verbose("the line moves " + std::to_string(traffic.bytes) + " bytes: the ROM route (the loader pays from " +
                         std::to_string(kFastLineBytes) + ")");
}

FastLink* Device::OpenTransfer()
{
    if (m_fast) return m_fast.get();
    Open();
    if (!m_fastPlanned || m_fastFailed || KindOfDeviceName(m_name) != DeviceKind::PlainPort) return nullptr;
    // A step that failed would fail again: the rest of the line keeps the ROM route.
    const auto start = std::chrono::steady_clock::now();
    m_fastFailed = !StartLoader();
    if (m_fastFailed) return nullptr;
    m_startSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return m_fast.get();
}

void Device::Say(const std::string& text)
{
    if (!m_options.quiet) m_messages << "korvo: " << text << '\n';
}

bool Device::StartLoader()
{
    const LoaderKind* kind = nullptr;
    for (const LoaderKind& k : kLoaders) {
        uint32_t id = 0;
        Check(m_session->Read(m_handle, k.uartBase + kUartIdOffset, 32, id),
              "reading the UART identity at " + Hex32(k.uartBase + kUartIdOffset));
        if (id == kUartId) {
            kind = &k;
            break;
        }
    }
    if (kind == nullptr) {
        Say("the board has no UART the loader knows (no identity at " + Hex32(kLoaders[0].uartBase + kUartIdOffset) +
            " or " + Hex32(kLoaders[1].uartBase + kUartIdOffset) + "): the ROM route at 115200 baud");
        return false;
    }
    const std::string image = BuiltinFile(kind->image);
    if (image.empty()) {
        Say(std::string("this korvo was built without its loader ") + kind->image +
            " (arm-none-eabi-gcc was missing): the ROM route at 115200 baud");
        return false;
    }
    const uint64_t end = uint64_t{kind->load} + kLoaderBytes;
    for (const LineTraffic::Range& r : m_traffic.ranges) {
        if (r.address >= end || r.end <= kind->load) continue;
        Say("the line touches " + Hex32(std::max(r.address, kind->load)) + ", in the RAM the loader uses (" +
            Hex32(kind->load) + "-" + Hex32(static_cast<uint32_t>(end - 1)) + "): the ROM route at 115200 baud");
        return false;
    }
    m_output.Verbose(std::string("starting the ") + kind->core + " loader at " + Hex32(kind->load));
    Check(m_session->WriteBlock(m_handle, kind->load, reinterpret_cast<const uint8_t*>(image.data()),
                                static_cast<uint32_t>(image.size())),
          "writing the loader at " + Hex32(kind->load));
    Check(m_session->Go(m_handle, kind->load), "starting the loader at " + Hex32(kind->load));
    // The loader answers the DLL's closing "T#" as the monitor does.
    m_session->Close(m_handle);
    m_handle = 0;
    const std::vector<uint32_t> rates = m_options.baud ? std::vector<uint32_t>{*m_options.baud} : DefaultFastRates();
    try {
        m_fast = m_links(PortPath(m_name), rates, [this](const std::string& step) { Say(step); });
    } catch (const FastLinkError& e) {
        Say(e.message + ": the ROM route at 115200 baud, once the loader has given the board back");
        std::this_thread::sleep_for(kLoaderIdleEnd);
        Open();
        return false;
    }
    if (m_fast->Baud() == 0) {
        Say("no rate above 115200 baud held: the ROM route at 115200 baud");
        EndLoader();
        Open();
        return false;
    }
    m_output.Verbose("the loader serves at " + std::to_string(m_fast->Baud()) + " baud");
    return true;
}

void Device::EndLoader()
{
    std::unique_ptr<FastLink> link = std::move(m_fast);
    try {
        link->Return();
    } catch (const FastLinkError& e) {
        m_output.Warn("the loader did not give the board back (" + e.message +
                      "); it does so by itself 5 s after its last frame");
    }
}

uint32_t Device::ReadWord(uint32_t address, const std::string& what)
{
    uint32_t value = 0;
    if (m_fast) {
        uint8_t bytes[4] = {};
        try {
            m_fast->Read(address, bytes, 4, {});
        } catch (const FastLinkError& e) {
            throw ToolError{kExitTransfer, what + ": " + e.message};
        }
        for (int i = 3; i >= 0; --i) value = value << 8 | bytes[i];
        return value;
    }
    Check(m_session->Read(m_handle, address, 32, value), what);
    return value;
}

void Device::StartCommand()
{
    m_mark = m_fast ? m_fast->Figures() : FastFigures{};
    m_startSeconds = 0;
}

nlohmann::ordered_json Device::LinkRecord() const
{
    if (!m_fast) {
        const bool serial = KindOfDeviceName(m_name) == DeviceKind::PlainPort;
        return {{"route", "rom"}, {"baud", serial ? nlohmann::ordered_json(115200) : nlohmann::ordered_json(nullptr)}};
    }
    const FastFigures now = m_fast->Figures();
    return {{"route", "loader"},
            {"baud", m_fast->Baud()},
            {"sent", now.sent - m_mark.sent},
            {"received", now.received - m_mark.received},
            {"payload", now.payload - m_mark.payload},
            {"frames", now.frames - m_mark.frames},
            {"resent", now.resent - m_mark.resent},
            {"seconds", now.seconds - m_mark.seconds},
            {"start_seconds", m_startSeconds}};
}

bool Device::SlowDown(const FastLinkError& error)
{
    if (!error.unanswered || !m_fast) return false;
    Say(std::to_string(m_fast->Baud()) + " baud stopped holding (" + error.message + "): trying a lower rate");
    try {
        return m_fast->StepDown([this](const std::string& step) { Say(step); }) != 0;
    } catch (const FastLinkError&) {
        return false;
    }
}

void Device::LinkFailed(const FastLinkError& error, const std::string& what, const Context& context)
{
    const std::string done = context.TallyText();
    throw ToolError{kExitTransfer,
                    what + " over the loader: " + error.message + "; " +
                        (done.empty() ? "nothing was confirmed before" : "the target confirmed " + done + " before"),
                    {{"written", static_cast<uint32_t>(context.tally.written)},
                     {"verified", static_cast<uint32_t>(context.tally.verified)},
                     {"read", static_cast<uint32_t>(context.tally.read)}}};
}
