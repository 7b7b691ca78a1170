#pragma once
// Native discovery of real ports: the serial ports that udev knows fill the
// device table that the discovery seam serves natively (device_table.h), so
// the scan runs unchanged on Linux. Boot-device USB CDC ports (vendor
// BOOT_USB_VID, products 6124 and 2111) are listed by their hardware ID
// only, as on Windows without a COM-port interface; every other present
// serial port carries the interface. Port names are device nodes
// (/dev/ttyACM0), which the native port leaf opens as they are.
#include "discovery/device_table.h"

// Replaces the table's devices with the ports present now; returns how many.
int LoadUdevPorts(devtable::Table& table);

// A serial device node that exists though udev does not list it (a
// pseudo-terminal, a socat or network serial port, a link to one) joins the
// table as a plain serial port named by the path given, as every Linux
// serial tool opens such a node; false when it is no character device or is
// listed already.
bool AddSerialNode(devtable::Table& table, const std::string& path);
