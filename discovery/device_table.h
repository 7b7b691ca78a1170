#pragma once
// Native stand-in for the system's device database: the devices that the
// discovery seam reports, filled by tests, and a log of the calls it served.
#include <optional>
#include <string>
#include <vector>

#include "discovery/setupapi_seam.h"

namespace devtable {

struct Device {
    // What CM_Get_Device_IDA gives; empty: the call fails.
    std::string instanceId;
    GUID setupClass;               // GUID_DEVCLASS_PORTS unless set
    bool usbEnumerated = true;     // a member of the class walk with enumerator "USB"
    bool comPortInterface = true;  // a member of the interface walk
    std::string devicePath;
    std::optional<std::string> friendlyName;
    std::optional<std::string> deviceDesc;
    std::optional<std::string> locationInfo;
    bool hardwareKey = true;
    std::optional<std::string> portName;
    Device();
};

struct Table {
    std::vector<Device> devices;
    bool classDevsFails = false;
    // The interface walk fails at this member index with this error.
    int interfaceFailsAt = -1;
    DWORD interfaceError = ERROR_INVALID_PARAMETER;
    // The class walk fails at this member index.
    int deviceInfoFailsAt = -1;

    // One line per call, with the arguments that the discovery code relies on.
    std::vector<std::string> calls;
    int openSets = 0;
    int openKeys = 0;
};

// The table that the seam reads; Reset() empties it.
Table& Current();
void Reset();

// A typical port: the names derived from `port`, a COM-port interface, on USB.
Device Port(const std::string& instanceId, const std::string& port);

}  // namespace devtable
