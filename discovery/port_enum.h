#pragma once
// The serial ports that the system knows at this moment. Both operations
// write port names (the "PortName" of each port, such as COM3) into the
// caller's consecutive entries starting at `out`, each with its NUL, and
// return how many they wrote. They write no end marker and throw nothing.
// A null entry ends the caller's list: nothing is written through it or
// past it, and the ports that found no entry are added to *leftOut.
#include "base/trace.h"
#include "discovery/setupapi_seam.h"

#ifdef _WIN32
#include <devguid.h>
// ntddser.h does not compile with mingw.
DEFINE_GUID(GUID_DEVINTERFACE_COMPORT, 0x86E0D1E0, 0x8089, 0x11D0, 0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73);
#else
extern const GUID GUID_DEVCLASS_PORTS;
extern const GUID GUID_DEVINTERFACE_COMPORT;
#endif

// Every present port exposing the device interface class, Bluetooth ports left out.
int EnumComPortInterfaces(char** out, const GUID* interfaceClass, int* leftOut = nullptr);

// The present, USB-enumerated devices of the setup class whose upper-cased
// instance ID begins with `hardwareIdPrefix` (taken as it is).
int EnumUsbPortsByHardwareId(char** out, const GUID* setupClass, const char* hardwareIdPrefix, int* leftOut = nullptr);

// Sizes of the working records; a port name fills at most kPortNameRoom.
constexpr unsigned kDetailRecordRoom = 261;
constexpr unsigned kPropertyRoom = 256;
constexpr unsigned kUsbDescriptionRoom = 1024;
constexpr unsigned kInstanceIdRoom = 260;
constexpr unsigned kPortNameRoom = 260;
