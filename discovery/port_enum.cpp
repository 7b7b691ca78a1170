/*
 * Lists the serial ports present now in two ways: by walking a device interface class, and by
 * walking USB devices whose instance ID starts with a given prefix. Both open a device information
 * set, step through its members by index until the enumeration call refuses, read the device's
 * texts through the shared helpers and copy its port name into the caller's next entry. Once
 * opened, the set is destroyed before either returns.
 */
#include "discovery/port_enum.h"

#include <cstring>
#include <new>

#include "base/trace.h"

namespace {

// The prefix and "BLUETOOTH" are ASCII: only ASCII letters change case, the
// same on every code page.
void UpperCaseCopy(const char* text, char* copy, size_t room)
{
    // The loop stops one short of `room` to keep a byte for the NUL, so longer text is cut and
    // `room` must be at least 1.
    size_t i = 0;
    for (; i + 1 < room && text[i] != '\0'; ++i) {
        char c = text[i];
        copy[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    copy[i] = '\0';
}

// A text that fills its buffer without a terminator did not fit.
bool Terminated(const char* buffer, size_t room) { return std::memchr(buffer, '\0', room) != nullptr; }

bool ReadTextProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, char* buffer, DWORD room)
{
    // Zeroing first lets text stored without its NUL still end inside the buffer when it is
    // shorter than `room`. A 256-byte buffer thus takes at most 255 characters; a text filling all
    // 256 counts as not read.
    std::memset(buffer, 0, room);
    if (!seam::SetupDiGetDeviceRegistryPropertyA(set, device, property, nullptr, reinterpret_cast<BYTE*>(buffer), room,
                                                 nullptr))
        return false;
    return Terminated(buffer, room);
}

// SetupDiOpenDevRegKey reports failure as INVALID_HANDLE_VALUE, so a test for null alone would
// take a failed open for a key.
bool KeyIsOpen(HKEY key) { return key != nullptr && key != reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE); }

// The device's "PortName" from its hardware key; false when either is missing.
bool ReadPortName(HDEVINFO set, SP_DEVINFO_DATA* device, char (&port)[kPortNameRoom])
{
    HKEY key = seam::SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (!KeyIsOpen(key)) return false;
    std::memset(port, 0, sizeof port);
    DWORD type = REG_SZ;
    // Goes in as the buffer's capacity and comes back as the stored byte count, which is why the
    // check below uses sizeof port instead.
    DWORD size = sizeof port;
    bool read = seam::RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(port), &size) ==
                    ERROR_SUCCESS &&
                Terminated(port, sizeof port);
    // The outcome is held in `read` so that the key is closed whether or not the value could be
    // read.
    seam::RegCloseKey(key);
    return read;
}

// Copies the NUL as well and checks no size: the entry must have room for the whole text, up to
// kPortNameRoom bytes for a port name.
void CopyEntry(char* entry, const char* text) { std::memcpy(entry, text, std::strlen(text) + 1); }

// True when the caller's list has ended at `entry`; the port is counted as left out.
bool ListEnded(const char* entry, int* leftOut)
{
    if (entry != nullptr) return false;
    // Adds to the caller's figure without resetting it, so the caller sets the starting value.
    if (leftOut != nullptr) ++*leftOut;
    return true;
}

}  // namespace

int EnumComPortInterfaces(char** out, const GUID* interfaceClass, int* leftOut)
{
    HDEVINFO set = seam::SetupDiGetClassDevsA(interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        Trace("SetupDiGetClassDevs failed");
        return 0;
    }
    int count = 0;
    // The header and a device path of up to 256 characters with its NUL.
    unsigned char* record = new (std::nothrow) unsigned char[kDetailRecordRoom];
    // Without memory for the record the walk is skipped and the result is 0, but the set is still
    // destroyed below.
    if (record != nullptr) {
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(record);
        const char* path = detail->DevicePath;
        SP_DEVICE_INTERFACE_DATA iface;
        std::memset(&iface, 0, sizeof iface);
        iface.cbSize = sizeof iface;
        SP_DEVINFO_DATA device;
        char friendly[kPropertyRoom], description[kPropertyRoom], location[kPropertyRoom];
        char port[kPortNameRoom];
        char upperPath[kDetailRecordRoom];
        char line[kTraceRoom];
        for (DWORD index = 0;; ++index) {
            if (!seam::SetupDiEnumDeviceInterfaces(set, nullptr, interfaceClass, index, &iface)) {
                // ERROR_NO_MORE_ITEMS is the normal end of the walk; other errors are traced, and
                // the ports found so far are still returned.
                if (seam::GetLastError() != ERROR_NO_MORE_ITEMS) Trace("SetupDiEnumDeviceInterfaces failed.");
                break;
            }
            std::memset(record, 0, kDetailRecordRoom);
            // The API wants the size of the fixed structure here, not of the whole record; the
            // record's real size goes in as an argument below.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            std::memset(&device, 0, sizeof device);
            device.cbSize = sizeof device;
            // Also fills `device`, which the property and registry reads below need. A failure
            // ends the walk, not just this member.
            if (!seam::SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, kDetailRecordRoom, nullptr, &device)) {
                Trace("SetupDiGetDeviceInterfaceDetail failed.");
                break;
            }
            record[kDetailRecordRoom - 1] = 0;

            bool qualifies = ReadTextProperty(set, &device, SPDRP_FRIENDLYNAME, friendly, sizeof friendly) &&
                             ReadTextProperty(set, &device, SPDRP_DEVICEDESC, description, sizeof description);
            const bool onUsb = ReadTextProperty(set, &device, SPDRP_LOCATION_INFORMATION, location, sizeof location) &&
                               std::strncmp(location, "USB", 3) == 0;
            // The call stands left of && so that the port name is read even when a text was
            // missing. The location has no say in whether a port qualifies; it only selects a
            // trace line.
            qualifies = ReadPortName(set, &device, port) && qualifies;
            if (!qualifies) continue;

            UpperCaseCopy(path, upperPath, sizeof upperPath);
            if (std::strstr(upperPath, "BLUETOOTH") != nullptr) continue;
            // Tested after the Bluetooth filter, so filtered ports are not counted as left out.
            // `count` stays on the null entry, so later ports end here too: with two entries
            // before the null and four qualifying ports, the result is 2 and *leftOut grows by 2.
            if (ListEnded(out[count], leftOut)) continue;

            TraceFormatted(line, sizeof line, "Device path(%s) for use with CreateFile()", path);
            TraceFormatted(line, sizeof line, "Simple name is %s", port);
            CopyEntry(out[count], port);
            ++count;
            TraceFormatted(line, sizeof line, "Full name (%s)to be displayed to a user", friendly);
            if (onUsb) Trace("Connected to the USB bus");
            TraceFormatted(line, sizeof line, "friendly name(%s) without the COMx", description);
        }
        delete[] record;
    }
    seam::SetupDiDestroyDeviceInfoList(set);
    return count;
}

int EnumUsbPortsByHardwareId(char** out, const GUID* setupClass, const char* hardwareIdPrefix, int* leftOut)
{
    HDEVINFO set = seam::SetupDiGetClassDevsA(setupClass, "USB", nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return 0;
    const size_t prefixLength = hardwareIdPrefix != nullptr ? std::strlen(hardwareIdPrefix) : 0;
    int count = 0;
    SP_DEVINFO_DATA device;
    std::memset(&device, 0, sizeof device);
    char id[kInstanceIdRoom], upperId[kInstanceIdRoom];
    char description[kUsbDescriptionRoom];
    char port[kPortNameRoom];
    char line[kTraceRoom];
    for (DWORD index = 0;; ++index) {
        device.cbSize = sizeof device;
        if (!seam::SetupDiEnumDeviceInfo(set, index, &device)) break;
        std::memset(id, 0, sizeof id);
        // An ID that can't be read, or that fills the buffer without a NUL, skips this device
        // only.
        if (seam::CM_Get_Device_IDA(device.DevInst, id, sizeof id, 0) != CR_SUCCESS || !Terminated(id, sizeof id))
            continue;
        TraceFormatted(line, sizeof line, "InstanceID %s", id);
        UpperCaseCopy(id, upperId, sizeof upperId);
        // Only the ID is upper-cased, so the prefix must be upper case already: "USB\VID_1A"
        // matches "usb\vid_1a2b", while "usb\vid_1a" matches nothing. A null prefix also matches
        // nothing.
        if (hardwareIdPrefix == nullptr || std::strncmp(upperId, hardwareIdPrefix, prefixLength) != 0) continue;

        Trace("Found QN37 USB to Serial");
        if (ReadTextProperty(set, &device, SPDRP_DEVICEDESC, description, sizeof description))
            TraceFormatted(line, sizeof line, "Device Description: %s", description);
        // The name is read first, so a matching device without a port name uses no entry and is
        // not counted as left out.
        if (ReadPortName(set, &device, port) && !ListEnded(out[count], leftOut)) {
            CopyEntry(out[count], port);
            ++count;
            TraceFormatted(line, sizeof line, "%s", port);
        }
    }
    // The loop has no other exit than a refused enumeration, so this is traced after a complete
    // walk too.
    Trace("Can't SetupDiEnumDeviceInfo ");
    seam::SetupDiDestroyDeviceInfoList(set);
    return count;
}
