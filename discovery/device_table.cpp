/*
 * Answers the SetupAPI, configuration manager and registry calls used to find serial ports from a
 * table of devices in memory. The table is filled through Current(), and the functions in
 * namespace seam read it. Sets and keys are heap objects owned by g_sets and g_keys; their
 * addresses serve as handles, which later calls look up by comparison. Device records carry an
 * index into the table, so devices must not be removed or reordered while a set or key is open.
 * Apart from GetLastError, each seam function logs its call in the table, which also counts the
 * handles still open. All state is global and has no lock.
 */
#include "discovery/device_table.h"

#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "discovery/port_enum.h"

namespace devtable {

namespace {

Table g_table;
// Set when a SetupDi function fails and left alone when one succeeds. The CM and Reg functions
// return their error codes directly and do not touch it.
DWORD g_lastError = 0;

// A device information set: the members of one walk, in table order.
struct DeviceSet {
    // Indexes into g_table.devices, not copies, so a change to a device shows up in sets already
    // open.
    std::vector<size_t> members;
};

// Held by pointer so that a set's address, which is its handle, stays the same when the vector
// grows.
std::vector<std::unique_ptr<DeviceSet>> g_sets;

std::string GuidName(const GUID* guid)
{
    if (guid == nullptr) return "null";
    if (*guid == GUID_DEVCLASS_PORTS) return "PORTS";
    if (*guid == GUID_DEVINTERFACE_COMPORT) return "COMPORT";
    return "other";
}

// Declared apart from the definition because GCC does not take the attribute on a definition in
// this position. It lets the compiler check arguments against the format.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...)
{
    // Longer lines are cut to 511 characters.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_table.calls.emplace_back(line);
}

// Compares addresses and does not dereference the handle, so INVALID_HANDLE_VALUE or null simply
// finds nothing.
DeviceSet* FindSet(HDEVINFO handle)
{
    for (auto& set : g_sets)
        if (set.get() == handle) return set.get();
    return nullptr;
}

BOOL Fail(DWORD error)
{
    g_lastError = error;
    return FALSE;
}

// The table device behind a device-information record of a set.
const Device* DeviceOf(HDEVINFO handle, const SP_DEVINFO_DATA* record)
{
    DeviceSet* set = FindSet(handle);
    if (set == nullptr || record == nullptr || record->cbSize != sizeof(SP_DEVINFO_DATA)) return nullptr;
    if (record->DevInst >= g_table.devices.size()) return nullptr;
    return &g_table.devices[record->DevInst];
}

// Leaves cbSize as the caller set it. DevInst is the table index, which is how later calls get
// from the record back to the device.
void FillRecord(SP_DEVINFO_DATA* record, size_t device)
{
    record->ClassGuid = g_table.devices[device].setupClass;
    record->DevInst = static_cast<DWORD>(device);  // the first device is 0, as on Wine
    record->Reserved = 0;
}

// A key is the address of a heap value holding its device's index.
std::vector<std::unique_ptr<size_t>> g_keys;

}  // namespace

Device::Device() : setupClass(GUID_DEVCLASS_PORTS) {}

Table& Current() { return g_table; }

// Also zeroes the open counts and the call log, which live in the table. Handles given out earlier
// are no longer found afterwards.
void Reset()
{
    g_table = Table();
    g_sets.clear();
    g_keys.clear();
    g_lastError = 0;
}

Device Port(const std::string& instanceId, const std::string& port)
{
    Device d;
    d.instanceId = instanceId;
    // Shaped as Wine makes it: lower case, backslashes of the ID as '#'.
    std::string id = instanceId;
    // tolower is undefined for negative values, hence the cast to unsigned char.
    for (char& c : id) c = c == '\\' ? '#' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    d.devicePath = "\\\\?\\" + id + "#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
    d.friendlyName = "Port (" + port + ")";
    d.deviceDesc = "Port";
    d.locationInfo = "USB port";
    d.portName = port;
    return d;
}

}  // namespace devtable

using devtable::g_keys;
using devtable::g_lastError;
using devtable::g_sets;
using devtable::g_table;

namespace seam {

// parent is just logged, and of the flags DIGCF_DEVICEINTERFACE alone changes the result. When no
// device matches, the caller still gets a valid, empty set that it has to destroy.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND parent, DWORD flags)
{
    devtable::Log("SetupDiGetClassDevsA %s %s %s 0x%x", devtable::GuidName(classGuid).c_str(),
                  enumerator ? enumerator : "null", parent ? "window" : "null", flags);
    if (g_table.classDevsFails || classGuid == nullptr) {
        g_lastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<devtable::DeviceSet>();
    const bool interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
    for (size_t i = 0; i < g_table.devices.size(); ++i) {
        const devtable::Device& d = g_table.devices[i];
        // An interface walk ignores the enumerator. A class walk takes null for all devices of the
        // class or "USB" for the USB ones; another enumerator matches none.
        bool member = interfaces
                          ? (d.comPortInterface && *classGuid == GUID_DEVINTERFACE_COMPORT)
                          : (d.setupClass == *classGuid &&
                             (enumerator == nullptr || (std::strcmp(enumerator, "USB") == 0 && d.usbEnumerated)));
        if (member) set->members.push_back(i);
    }
    // Taken before the move, which leaves set null.
    HDEVINFO handle = set.get();
    g_sets.push_back(std::move(set));
    ++g_table.openSets;
    return handle;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, SP_DEVINFO_DATA* device, const GUID* interfaceClass,
                                 DWORD memberIndex, SP_DEVICE_INTERFACE_DATA* data)
{
    devtable::Log("SetupDiEnumDeviceInterfaces %s %s %u", device ? "device" : "null",
                  devtable::GuidName(interfaceClass).c_str(), memberIndex);
    devtable::DeviceSet* set = devtable::FindSet(handle);
    if (set == nullptr || data == nullptr || interfaceClass == nullptr) return devtable::Fail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return devtable::Fail(ERROR_INVALID_USER_BUFFER);
    // The planned failure is tested before the end of the list, so it can also be placed at or
    // past the last member.
    if (static_cast<int>(memberIndex) == g_table.interfaceFailsAt) return devtable::Fail(g_table.interfaceError);
    // Ends a walk: with three members, indexes 0 to 2 succeed and 3 gets this error.
    if (memberIndex >= set->members.size()) return devtable::Fail(ERROR_NO_MORE_ITEMS);
    data->InterfaceClassGuid = *interfaceClass;
    data->Flags = 1;
    // Carries the table index to SetupDiGetDeviceInterfaceDetailA, so the caller must pass the
    // record on unchanged.
    data->Reserved = set->members[memberIndex];
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detailSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* device)
{
    devtable::Log("SetupDiGetDeviceInterfaceDetailA %u %s %s", detailSize, requiredSize ? "required" : "null",
                  device ? "device" : "null");
    if (devtable::FindSet(handle) == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return devtable::Fail(ERROR_INVALID_PARAMETER);
    // cbSize is the size of the fixed structure, not of the buffer. A null detail is refused here
    // too, before requiredSize is written.
    if (detail == nullptr || detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return devtable::Fail(ERROR_INVALID_USER_BUFFER);
    if (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA))
        return devtable::Fail(ERROR_INVALID_USER_BUFFER);
    const size_t index = data->Reserved;
    const std::string& path = g_table.devices[index].devicePath;
    // Counts the bytes ahead of the path, the path and its terminator. With DevicePath at offset
    // 4, a path of 50 characters needs 55.
    const size_t needed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1;
    if (requiredSize) *requiredSize = static_cast<DWORD>(needed);
    // As on Wine: the device record is filled even when the path does not fit.
    if (device != nullptr) devtable::FillRecord(device, index);
    if (needed > detailSize) return devtable::Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD memberIndex, SP_DEVINFO_DATA* device)
{
    devtable::Log("SetupDiEnumDeviceInfo %u", memberIndex);
    devtable::DeviceSet* set = devtable::FindSet(handle);
    if (set == nullptr || device == nullptr) return devtable::Fail(ERROR_INVALID_PARAMETER);
    if (device->cbSize != sizeof(SP_DEVINFO_DATA)) return devtable::Fail(ERROR_INVALID_USER_BUFFER);
    // Tested ahead of the end of the list, so a walk can be made to break off with an error that
    // differs from running out of devices.
    if (static_cast<int>(memberIndex) == g_table.deviceInfoFailsAt) return devtable::Fail(ERROR_INVALID_PARAMETER);
    if (memberIndex >= set->members.size()) return devtable::Fail(ERROR_NO_MORE_ITEMS);
    devtable::FillRecord(device, set->members[memberIndex]);
    return TRUE;
}

// Needs no open set, just the DevInst from a record. A device with an empty instance ID is treated
// as if it did not exist.
CONFIGRET CM_Get_Device_IDA(DEVINST device, char* buffer, ULONG length, ULONG flags)
{
    devtable::Log("CM_Get_Device_IDA %u %u %u", device, length, flags);
    if (device >= g_table.devices.size() || g_table.devices[device].instanceId.empty()) return CR_NO_SUCH_DEVNODE;
    const std::string& id = g_table.devices[device].instanceId;
    // length includes the terminator: an ID of 20 characters needs 21.
    if (id.size() + 1 > length) return 0x1A;  // CR_BUFFER_SMALL
    std::memcpy(buffer, id.c_str(), id.size() + 1);
    return CR_SUCCESS;
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle, SP_DEVINFO_DATA* record, DWORD property, DWORD* dataType,
                                       BYTE* buffer, DWORD size, DWORD* requiredSize)
{
    devtable::Log("SetupDiGetDeviceRegistryPropertyA %u %u", property, size);
    const devtable::Device* d = devtable::DeviceOf(handle, record);
    if (d == nullptr) return devtable::Fail(ERROR_INVALID_PARAMETER);
    // Three properties are known. An unknown one and an unset text fail alike, while a text that
    // is set but empty succeeds with its terminator alone.
    const std::optional<std::string>* text = property == SPDRP_FRIENDLYNAME           ? &d->friendlyName
                                             : property == SPDRP_DEVICEDESC           ? &d->deviceDesc
                                             : property == SPDRP_LOCATION_INFORMATION ? &d->locationInfo
                                                                                      : nullptr;
    if (text == nullptr || !text->has_value()) return devtable::Fail(13);  // ERROR_INVALID_DATA
    const size_t needed = (*text)->size() + 1;
    // Size and type are reported before the room is checked, so a caller whose buffer was too
    // small learns what to allocate.
    if (requiredSize) *requiredSize = static_cast<DWORD>(needed);
    if (dataType) *dataType = REG_SZ;
    if (needed > size) return devtable::Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, (*text)->c_str(), needed);
    return TRUE;
}

// Failure is INVALID_HANDLE_VALUE, not null, so callers must compare with that. The scope,
// profile, key type and access are logged and otherwise ignored.
HKEY SetupDiOpenDevRegKey(HDEVINFO handle, SP_DEVINFO_DATA* record, DWORD scope, DWORD hwProfile, DWORD keyType,
                          REGSAM access)
{
    devtable::Log("SetupDiOpenDevRegKey %u %u %u 0x%x", scope, hwProfile, keyType, access);
    const devtable::Device* d = devtable::DeviceOf(handle, record);
    if (d == nullptr || !d->hardwareKey) {
        g_lastError = ERROR_FILE_NOT_FOUND;
        return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    // Each call makes a new key, so opening one device twice takes two closes.
    g_keys.push_back(std::make_unique<size_t>(record->DevInst));
    ++g_table.openKeys;
    return reinterpret_cast<HKEY>(g_keys.back().get());
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size)
{
    devtable::Log("RegQueryValueExA %s %s %u", valueName ? valueName : "null",
                  type ? (*type == REG_SZ ? "REG_SZ" : "other") : "null", size ? *size : 0);
    const size_t* index = nullptr;
    for (auto& k : g_keys)
        if (reinterpret_cast<HKEY>(k.get()) == key) index = k.get();
    if (index == nullptr || reserved != nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
    const devtable::Device& d = g_table.devices[*index];
    if (valueName == nullptr || std::strcmp(valueName, "PortName") != 0 || !d.portName) return ERROR_FILE_NOT_FOUND;
    const size_t needed = d.portName->size() + 1;
    // Saved first because *size is both the room offered and the length returned. COM5 needs 5
    // bytes: with room for 4 the caller gets ERROR_MORE_DATA, *size 5 and untouched data.
    const DWORD room = *size;
    *size = static_cast<DWORD>(needed);
    if (type) *type = REG_SZ;
    if (needed > room) return ERROR_MORE_DATA;
    std::memcpy(data, d.portName->c_str(), needed);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key)
{
    devtable::Log("RegCloseKey");
    for (auto it = g_keys.begin(); it != g_keys.end(); ++it) {
        if (reinterpret_cast<HKEY>(it->get()) == key) {
            // Frees the index and invalidates the iterator, so the function returns without
            // looping on. A second close of the key finds nothing and leaves the count alone.
            g_keys.erase(it);
            --g_table.openKeys;
            return ERROR_SUCCESS;
        }
    }
    return 6;  // ERROR_INVALID_HANDLE
}

// Keys opened through the set stay usable, since each holds its own device index; they still have
// to be closed.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle)
{
    devtable::Log("SetupDiDestroyDeviceInfoList");
    for (auto it = g_sets.begin(); it != g_sets.end(); ++it) {
        if (it->get() == handle) {
            g_sets.erase(it);
            --g_table.openSets;
            return TRUE;
        }
    }
    return devtable::Fail(6);
}

// Reports the error kept by this table, not the thread's real Windows error.
DWORD GetLastError() { return g_lastError; }

}  // namespace seam
