#pragma once
// The device scan behind QN37Boot_Scan: the boot device's USB ports (products
// 6124 and 2111), the J-Link probes, then every COM port. Each device gets a
// pipe unless the registry knows its virtual name already, and its name goes
// into the host's list, which ends with a null entry. A null entry that the
// host put in the list ends it early: the devices that find it are left out.
#include "automation/device_name.h"
#include "automation/link_backend.h"

void ScanDevices(unsigned char** list);

// A boot-device port name longer than this cannot form a "\USBserial\"
// name in the 31 characters that a listed name has.
constexpr unsigned kMaxUsbPortNameLength = 31 - (sizeof kBootUsbPrefix - 1);
static_assert(kMaxUsbPortNameLength == 20, "the prefix takes 11 characters");
