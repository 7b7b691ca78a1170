// The device walks and the whole scan, fed by fuzzed device records through
// the native device-table stand-in; the probes of the scan come from the
// stand-in probe library, fed from the same input.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "automation/pipe_registry.h"
#include "discovery/device_table.h"
#include "discovery/port_enum.h"
#include "monitor/serial_pipe.h"
#include "probe/jlink_pipe.h"
#include "probe/library_loader.h"
#include "support/input.h"
#include "support/probe_standin_feed.h"
#include "wiring/scan.h"

namespace {

[[noreturn]] void Finding(const char* what, size_t value)
{
    std::fprintf(stderr, "finding: %s (%zu)\n", what, value);
    std::abort();
}

constexpr size_t kMaxDevices = 12;
// The host's list: one entry per device the walks may list, the probes, the
// end marker; each entry exactly as long as the longest name a walk reads.
constexpr size_t kEntries = 2 * kMaxDevices + kMaxListedProbes + 1;
constexpr size_t kEntryRoom = kPortNameRoom;

const char* const kIdStarts[] = {"USB\\VID_" BOOT_USB_VID_TEXT "&PID_6124\\", "USB\\VID_" BOOT_USB_VID_TEXT "&PID_2111\\",
                                 "usb\\vid_" BOOT_USB_VID_TEXT "&pid_6124", "USB\\VID_1234&PID_5678\\", "FTDIBUS\\", ""};

std::string MaybeLong(FuzzInput& in)
{
    std::string text = in.Text();
    // Now and then a name far beyond every record's room.
    if (!text.empty() && text[0] == '~') text.append(300, 'L');
    return text;
}

void FillTable(FuzzInput& in)
{
    devtable::Reset();
    devtable::Table& table = devtable::Current();
    const uint8_t flags = in.Byte();
    table.classDevsFails = (flags & 0x80) != 0;
    table.interfaceFailsAt = (flags & 0x40) ? in.Byte() % (kMaxDevices + 1) : -1;
    table.interfaceError = (flags & 0x20) ? ERROR_NO_MORE_ITEMS : ERROR_INVALID_PARAMETER;
    table.deviceInfoFailsAt = (flags & 0x10) ? in.Byte() % (kMaxDevices + 1) : -1;
    const size_t devices = in.Byte() % (kMaxDevices + 1);
    for (size_t i = 0; i < devices && !in.Empty(); ++i) {
        devtable::Device d;
        const uint8_t has = in.Byte();
        d.instanceId = std::string(kIdStarts[in.Byte() % 6]) + in.Text(40);
        if (has & 0x01) d.setupClass = GUID_DEVINTERFACE_COMPORT;
        d.usbEnumerated = (has & 0x02) == 0;
        d.comPortInterface = (has & 0x04) == 0;
        d.hardwareKey = (has & 0x08) == 0;
        d.devicePath = MaybeLong(in);
        if (has & 0x10) d.friendlyName = MaybeLong(in);
        if (has & 0x20) d.deviceDesc = MaybeLong(in);
        if (has & 0x40) d.locationInfo = MaybeLong(in);
        if ((has & 0x80) == 0) d.portName = MaybeLong(in);
        table.devices.push_back(d);
    }
}

void FreeRegistered()
{
    for (CPipe* pipe : g_pipeList.Entries()) {
        if (pipe->m_type == kPipeSerial) delete static_cast<CSerialPipe*>(pipe);
        else if (pipe->m_type == kPipeUsb) delete static_cast<CUsbSerialPipe*>(pipe);
        else delete static_cast<CJlinkPipe*>(pipe);
    }
    g_pipeList.DropAll();
}

// The names written, up to the end marker; every entry must end inside its
// room, and a list that the host ended early (a null entry at `hostEnd`) is
// neither written at nor beyond its end.
size_t ListedNames(char** entries, const std::vector<char*>& buffers, int hostEnd, std::vector<std::string>& names)
{
    size_t n = 0;
    for (; n < kEntries && entries[n] != nullptr; ++n) {
        if (entries[n] != buffers[n]) Finding("an entry pointer was changed", n);
        if (std::memchr(entries[n], '\0', kEntryRoom) == nullptr) Finding("an entry without its terminator", n);
        names.emplace_back(entries[n]);
    }
    if (n == kEntries) Finding("the list has no end marker", n);
    if (hostEnd >= 0) {
        if (n > static_cast<size_t>(hostEnd)) Finding("names written past the host's null entry", n);
        for (size_t k = static_cast<size_t>(hostEnd) + 1; k < kEntries; ++k)
            if (entries[k] != buffers[k] || std::strcmp(buffers[k], "untouched") != 0)
                Finding("an entry past the host's null entry was touched", k);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FeedFn feed = StandIn();
    FuzzInput in(data, size);
    // What to drive, and where (if anywhere) the host's list holds a null
    // entry before the room it would need.
    const uint8_t first = in.Byte();
    const uint8_t what = first % 3;
    const int hostEnd = first / 3 >= 1 && first / 3 <= static_cast<int>(kEntries) ? first / 3 - 1 : -1;
    FillTable(in);
    feed(in.Rest(), in.RestSize());

    // Exact-size heap entries: a name written past its room is a sanitizer finding.
    std::vector<char*> buffers(kEntries);
    for (char*& b : buffers) {
        b = new char[kEntryRoom];
        std::memcpy(b, "untouched", 10);
    }
    std::vector<char*> entries(buffers);
    std::vector<std::string> names;

    if (what == 0) {
        const int n = EnumComPortInterfaces(entries.data(), &GUID_DEVINTERFACE_COMPORT);
        if (n < 0 || static_cast<size_t>(n) > devtable::Current().devices.size()) Finding("walk count", n);
    } else if (what == 1) {
        const int n = EnumUsbPortsByHardwareId(entries.data(), &GUID_DEVCLASS_PORTS,
                                               "USB\\VID_" BOOT_USB_VID_TEXT "&PID_6124");
        if (n < 0 || static_cast<size_t>(n) > devtable::Current().devices.size()) Finding("walk count", n);
    } else {
        // Twice: the second scan meets every name registered already.
        for (int round = 0; round < 2; ++round) {
            // A host hands over a list prepared afresh each time.
            entries = buffers;
            if (hostEnd >= 0) entries[static_cast<size_t>(hostEnd)] = nullptr;
            names.clear();
            try {
                ScanDevices(reinterpret_cast<unsigned char**>(entries.data()));
            } catch (...) {
            }
            ListedNames(entries.data(), buffers, hostEnd, names);
            std::set<std::string> virtualNames;
            for (CPipe* pipe : g_pipeList.Entries())
                if (!virtualNames.insert(pipe->m_virtual_name).second) Finding("two pipes of one virtual name", 0);
        }
    }
    FreeRegistered();
    if (devtable::Current().openSets != 0) Finding("device information sets left open", devtable::Current().openSets);
    if (devtable::Current().openKeys != 0) Finding("registry keys left open", devtable::Current().openKeys);
    for (char* b : buffers) delete[] b;
    return 0;
}
