// Runs one port enumeration through the real Setup API and prints what it
// wrote: "COUNT n", then "ENTRY i text" for the first n + 2 entries, so that
// entries beyond those written show their untouched marker.
//   discovery_host com
//   discovery_host usb <hardware-ID prefix>
#include <cstdio>
#include <cstring>

#include "discovery/port_enum.h"

namespace {
constexpr int kEntries = 16;
constexpr int kRoom = 300;
char g_buffers[kEntries][kRoom];
char* g_entries[kEntries];
}  // namespace

int main(int argc, char** argv)
{
    const bool com = argc == 2 && std::strcmp(argv[1], "com") == 0;
    const bool usb = argc == 3 && std::strcmp(argv[1], "usb") == 0;
    if (!com && !usb) {
        std::fprintf(stderr, "usage: discovery_host com | usb PREFIX\n");
        return 2;
    }
    for (int i = 0; i < kEntries; ++i) {
        std::strcpy(g_buffers[i], "untouched");
        g_entries[i] = g_buffers[i];
    }
    const int count = com ? EnumComPortInterfaces(g_entries, &GUID_DEVINTERFACE_COMPORT)
                          : EnumUsbPortsByHardwareId(g_entries, &GUID_DEVCLASS_PORTS, argv[2]);
    std::printf("COUNT %d\n", count);
    for (int i = 0; i < count + 2 && i < kEntries; ++i) std::printf("ENTRY %d %s\n", i, g_entries[i]);
    return 0;
}
