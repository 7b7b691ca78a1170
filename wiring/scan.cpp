#include "wiring/scan.h"

#include <cstring>
#include <memory>

#include "automation/device_name.h"
#include "automation/pipe_registry.h"
#include "base/trace.h"
#include "discovery/port_enum.h"
#include "monitor/serial_pipe.h"
#include "probe/jlink_pipe.h"

namespace {

const char kBootPorts6124[] = "USB\\VID_" BOOT_USB_VID_TEXT "&PID_6124";
const char kBootPorts2111[] = "USB\\VID_" BOOT_USB_VID_TEXT "&PID_2111";

// Registers the pipe unless one of its virtual name is registered already,
// in which case the new one goes and the registered one stays as it was.
template <typename Pipe>
void Admit(std::unique_ptr<Pipe> pipe)
{
    if (g_pipeList.FindVirtualName(pipe.get()) != kRegistered) {
        g_pipeList.AddPipe(pipe.get());
        pipe.release();
    }
}

void CopyEntry(char* entry, const std::string& text) { std::memcpy(entry, text.c_str(), text.size() + 1); }

// A port listed by its plain name (products 2111 and the COM-port walk).
void ListPlainPort(char* entry)
{
    std::unique_ptr<CSerialPipe> pipe(new CSerialPipe());
    pipe->m_name = entry;
    Trace(pipe->m_name.c_str());
    pipe->m_virtual_name = pipe->m_name;
    Trace(pipe->m_name.c_str());
    Trace(pipe->m_virtual_name.c_str());
    CopyEntry(entry, pipe->m_virtual_name);
    Trace(entry);
    Admit(std::move(pipe));
}

// Turns the a port names at the list's start into "\USBserial\" names;
// returns how many stay listed.
size_t ListUsbPorts(char** entries, size_t a)
{
    size_t n = 0;
    char line[kTraceRoom];
    for (size_t k = 0; k < a; ++k) {
        const char* port = entries[k];
        if (std::strlen(port) > kMaxUsbPortNameLength) {
            TraceFormatted(line, sizeof line, "Port name %s is longer than %u characters: not listed as \\USBserial\\",
                           port, kMaxUsbPortNameLength);
            continue;
        }
        std::unique_ptr<CUsbSerialPipe> pipe(new CUsbSerialPipe());
        pipe->m_name = port;
        pipe->m_virtual_name = BootUsbName(port);
        CopyEntry(entries[n], pipe->m_virtual_name);
        ++n;
        Admit(std::move(pipe));
    }
    return n;
}

}  // namespace

void ScanDevices(unsigned char** list)
{
    char** entries = reinterpret_cast<char**>(list);
    size_t n = 0;
    // Devices that found the host's list ended by a null entry: neither
    // listed nor given a pipe.
    int leftOut = 0;
    try {
        const int a = EnumUsbPortsByHardwareId(entries, &GUID_DEVCLASS_PORTS, kBootPorts6124, &leftOut);
        n = ListUsbPorts(entries, static_cast<size_t>(a));

        const int b = EnumUsbPortsByHardwareId(entries + n, &GUID_DEVCLASS_PORTS, kBootPorts2111, &leftOut);
        for (int k = 0; k < b; ++k) ListPlainPort(entries[n + k]);
        n += static_cast<size_t>(b);

        // The temporary pipe only refreshes the probe table; it is never registered.
        std::unique_ptr<CJlinkPipe>(new CJlinkPipe())->GetEmulatorList();
        // The serial table holds no more than kMaxListedProbes probes.
        for (uint32_t i = 0; i < g_jlinkCount && i < static_cast<uint32_t>(kMaxListedProbes); ++i) {
            if (entries[n] == nullptr) {
                ++leftOut;
                continue;
            }
            std::unique_ptr<CJlinkPipe> pipe(new CJlinkPipe());
            const int32_t index = static_cast<int32_t>(i);
            pipe->m_name = ProbeName(index, static_cast<int32_t>(g_jlinkSerial[i]));
            pipe->m_virtual_name = ProbeName(index);
            pipe->m_index = index;
            CopyEntry(entries[n], pipe->m_name);
            ++n;
            Admit(std::move(pipe));
        }

        const int m = EnumComPortInterfaces(entries + n, &GUID_DEVINTERFACE_COMPORT, &leftOut);
        char line[kTraceRoom];
        TraceFormatted(line, sizeof line, "Total  %d serial com ports", m);
        for (int k = 0; k < m; ++k) ListPlainPort(entries[n + k]);
        n += static_cast<size_t>(m);
        if (leftOut > 0) {
            TraceFormatted(line, sizeof line, "Host list ends at entry %u; devices not listed: %d",
                           static_cast<unsigned>(n), leftOut);
        }
    } catch (...) {
        // The host still gets a list that ends.
        entries[n] = nullptr;
        throw;
    }
    entries[n] = nullptr;
}

namespace {
class CProductScanner final : public CDeviceScanner {
public:
    void Scan(unsigned char** list) override { ScanDevices(list); }
};
}  // namespace

CDeviceScanner& DeviceScanner()
{
    static CProductScanner scanner;
    return scanner;
}
