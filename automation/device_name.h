#pragma once
// The names by which the scan lists boot USB ports and probes and by which
// QN37Boot_Open and the tool know them:
//   \USBserial\PORT       a boot USB port; PORT as the system names the port
//   \jlink\ARMi           probe i of the scan's list
//   \jlink\ARMi\SN:s      the same with its serial number, printed signed
// Any other name is a plain serial port's. Header-only, so that the tool's
// Windows build, which never links the core, shares it.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

enum class DeviceKind { PlainPort, BootUsb, Probe };

struct DeviceName {
    DeviceKind kind;
    std::string port;               // a port's own name; empty for a probe
    int32_t index = 0;              // a probe's place in the list
    std::optional<int32_t> serial;  // a probe's serial number, when named
};

constexpr char kBootUsbPrefix[] = "\\USBserial\\";
constexpr char kProbePrefix[] = "\\jlink\\";

namespace device_name_detail {

constexpr char kProbeIndex[] = "ARM";
constexpr char kProbeSerial[] = "\\SN:";

inline bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Digits as %d prints them: an optional '-' (when allowed), no '+', no
// leading zero, no "-0", within 32 bits.
inline std::optional<int32_t> PrintedInt(const std::string& text, bool negativeAllowed)
{
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = negative ? text.substr(1) : text;
    if (digits.empty() || (negative && !negativeAllowed)) return std::nullopt;
    if (digits[0] == '0' && (digits.size() > 1 || negative)) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
    return value;
}

}  // namespace device_name_detail

inline std::string BootUsbName(const std::string& port) { return kBootUsbPrefix + port; }

inline std::string ProbeName(int32_t index)
{
    return kProbePrefix + std::string(device_name_detail::kProbeIndex) + std::to_string(index);
}

inline std::string ProbeName(int32_t index, int32_t serial)
{
    return ProbeName(index) + device_name_detail::kProbeSerial + std::to_string(serial);
}

// By the prefix alone: what the open route and the tool's listing go by.
inline DeviceKind KindOfDeviceName(const std::string& name)
{
    if (device_name_detail::StartsWith(name, kBootUsbPrefix)) return DeviceKind::BootUsb;
    if (device_name_detail::StartsWith(name, kProbePrefix)) return DeviceKind::Probe;
    return DeviceKind::PlainPort;
}

// nullopt for an empty name, and for a boot USB or probe name that the
// builders above do not make.
inline std::optional<DeviceName> ParseDeviceName(const std::string& name)
{
    using namespace device_name_detail;
    if (name.empty()) return std::nullopt;
    const DeviceKind kind = KindOfDeviceName(name);
    if (kind == DeviceKind::PlainPort) return DeviceName{kind, name, 0, std::nullopt};
    if (kind == DeviceKind::BootUsb) {
        std::string port = name.substr(sizeof kBootUsbPrefix - 1);
        if (port.empty()) return std::nullopt;
        return DeviceName{kind, std::move(port), 0, std::nullopt};
    }
    std::string rest = name.substr(sizeof kProbePrefix - 1);
    if (!StartsWith(rest, kProbeIndex)) return std::nullopt;
    rest.erase(0, sizeof kProbeIndex - 1);
    const size_t serialAt = rest.find(kProbeSerial);
    const std::optional<int32_t> index = PrintedInt(rest.substr(0, serialAt), false);
    if (!index) return std::nullopt;
    DeviceName parsed{kind, std::string(), *index, std::nullopt};
    if (serialAt != std::string::npos) {
        parsed.serial = PrintedInt(rest.substr(serialAt + sizeof kProbeSerial - 1), true);
        if (!parsed.serial) return std::nullopt;
    }
    return parsed;
}
