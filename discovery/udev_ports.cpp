/*
 * Fills the device table with the serial ports of a Linux system, described the way Windows would
 * describe them. LoadUdevPorts scans udev's tty devices, drops virtual ones and empty UART slots,
 * and turns the rest into table entries sorted by node name. AddSerialNode appends a single node
 * by path. It has to run after LoadUdevPorts, which empties the device list first.
 */
#include "discovery/udev_ports.h"

#include <sys/stat.h>

#include <libudev.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace {

std::string Upper(std::string text)
{
    // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
    // char above 127 may have.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string Text(const char* value) { return value ? value : ""; }

// The USB device above a tty, with what the instance ID is made of.
struct UsbParent {
    std::string vendor, product, serial, name;
};

bool FindUsbParent(udev_device* tty, UsbParent& usb)
{
    // The parent belongs to `tty` and carries no reference of its own, so it must not be
    // unreferenced and is valid only while `tty` lives.
    udev_device* device = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (device == nullptr) return false;
    usb.vendor = Upper(Text(udev_device_get_sysattr_value(device, "idVendor")));
    usb.product = Upper(Text(udev_device_get_sysattr_value(device, "idProduct")));
    usb.serial = Text(udev_device_get_sysattr_value(device, "serial"));
    // Devices without a serial number get their bus position, such as 1-2, so the instance ID
    // still has a last part.
    if (usb.serial.empty()) usb.serial = Text(udev_device_get_sysname(device));
    usb.name = Text(udev_device_get_sysattr_value(device, "product"));
    return !usb.vendor.empty() && !usb.product.empty();
}

bool IsBootProduct(const UsbParent& usb)
{
    return usb.vendor == Upper(BOOT_USB_VID_TEXT) && (usb.product == "6124" || usb.product == "2111");
}

// The kernel makes ttyS0..ttyS31 whether a UART is there or not; those
// without one have type 0 (unknown).
bool Present(udev_device* tty, bool onUsb)
{
    if (onUsb) return true;
    const char* type = udev_device_get_sysattr_value(tty, "type");
    // A port without the attribute counts as present; only an explicit "0" rules it out.
    return type == nullptr || std::strcmp(type, "0") != 0;
}

devtable::Device Describe(udev_device* tty, const std::string& node)
{
    const std::string sysname = Text(udev_device_get_sysname(tty));
    UsbParent usb;
    const bool onUsb = FindUsbParent(tty, usb);
    devtable::Device d = devtable::Port("", node);
    d.devicePath = Text(udev_device_get_syspath(tty));
    d.portName = node;
    if (onUsb) {
        // Vendor 1a2b, product 0c3d and serial X1 give USB\VID_1A2B&PID_0C3D\X1, the form that the
        // hardware ID prefix of EnumUsbPortsByHardwareId is compared with.
        d.instanceId = "USB\\VID_" + usb.vendor + "&PID_" + usb.product + "\\" + usb.serial;
        d.usbEnumerated = true;
        d.comPortInterface = !IsBootProduct(usb);
        // The leading "USB" is what EnumComPortInterfaces looks for to recognise a port on the USB
        // bus.
        d.locationInfo =
            "USB " +
            Text(udev_device_get_sysname(udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device")));
        const std::string name = usb.name.empty() ? "USB serial port" : usb.name;
        d.deviceDesc = name;
        d.friendlyName = name + " (" + node + ")";
    } else {
        udev_device* parent = udev_device_get_parent(tty);
        const std::string bus = parent ? Upper(Text(udev_device_get_subsystem(parent))) : "TTY";
        // A ttyS0 whose parent is in subsystem pnp becomes PNP\TTYS0; without a parent or a
        // subsystem name the first part is TTY.
        d.instanceId = (bus.empty() ? std::string("TTY") : bus) + "\\" + Upper(sysname);
        d.usbEnumerated = false;
        d.comPortInterface = true;
        d.locationInfo = bus;
        d.deviceDesc = "Serial port";
        d.friendlyName = "Serial port (" + node + ")";
    }
    return d;
}

}  // namespace

int LoadUdevPorts(devtable::Table& table)
{
    table.devices.clear();
    udev* context = udev_new();
    if (context == nullptr) return 0;
    udev_enumerate* walk = udev_enumerate_new(context);
    std::vector<std::pair<std::string, devtable::Device>> found;
    if (walk != nullptr && udev_enumerate_add_match_subsystem(walk, "tty") >= 0 &&
        udev_enumerate_scan_devices(walk) >= 0) {
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(walk))
        {
            udev_device* tty = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            // A device may vanish between the scan and this lookup; it is then skipped.
            if (tty == nullptr) continue;
            const std::string syspath = Text(udev_device_get_syspath(tty));
            const char* node = udev_device_get_devnode(tty);
            // Consoles and pseudo-terminals sit under /devices/virtual.
            if (node != nullptr && syspath.find("/devices/virtual/") == std::string::npos) {
                UsbParent usb;
                // The node name is copied here because udev's string dies with `tty` below.
                if (Present(tty, FindUsbParent(tty, usb))) found.emplace_back(node, Describe(tty, node));
            }
            udev_device_unref(tty);
        }
    }
    if (walk != nullptr) udev_enumerate_unref(walk);
    udev_unref(context);
    // Sorted as text, so /dev/ttyS10 comes before /dev/ttyS2.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& f : found) table.devices.push_back(std::move(f.second));
    return static_cast<int>(table.devices.size());
}

bool AddSerialNode(devtable::Table& table, const std::string& path)
{
    struct stat st;
    // stat follows links, so a link to a character device is accepted. The path must be absolute,
    // which also guarantees that the search for '/' below succeeds.
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    // Compares path texts, not devices: a link and its target count as two ports.
    for (const devtable::Device& d : table.devices)
        if (d.portName == path) return false;
    devtable::Device d = devtable::Port("TTY\\" + Upper(path.substr(path.rfind('/') + 1)), path);
    d.portName = path;
    d.usbEnumerated = false;
    d.locationInfo.reset();
    d.deviceDesc = "Serial port";
    d.friendlyName = "Serial port (" + path + ")";
    table.devices.push_back(std::move(d));
    return true;
}
