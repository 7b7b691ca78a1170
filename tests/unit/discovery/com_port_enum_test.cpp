/*
 * Runs EnumComPortInterfaces against a table of made-up devices that answers the Windows SetupAPI
 * and registry calls. A test fills the table, starts the walk and compares the host's list, the
 * trace lines and sometimes the exact calls made. A port that does not qualify is skipped and the
 * walk goes on, while a failure of the walk itself ends it and keeps what was already listed. The
 * table is global, so the fixture resets it before each test.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/trace.h"
#include "discovery/device_table.h"
#include "discovery/port_enum.h"
#include "host_list.h"

namespace {

using Lines = std::vector<std::string>;

class ComPortWalk : public ::testing::Test {
protected:
    void SetUp() override { devtable::Reset(); }
    void TearDown() override
    {
        // Every set and every key that the walk opened is released again.
        EXPECT_EQ(devtable::Current().openSets, 0);
        EXPECT_EQ(devtable::Current().openKeys, 0);
    }
    // The table keeps a copy, so a test can go on using its device for the expected texts. Devices
    // are walked in the order they were added.
    void Add(const devtable::Device& d) { devtable::Current().devices.push_back(d); }
    // from is the first slot of the host's list to fill. The result counts only the ports added by
    // this walk, so Walk(2) with one port writes slot 2 and returns 1.
    int Walk(size_t from = 0) { return EnumComPortInterfaces(list.At(from), &GUID_DEVINTERFACE_COMPORT); }

    // The traces of one accepted port with the table's default texts.
    static Lines Accepted(const devtable::Device& d, bool onUsb = true)
    {
        // Reads the three optional texts without a check, so it may only be used for a device that
        // has all of them.
        Lines lines{"Device path(" + d.devicePath + ") for use with CreateFile()", "Simple name is " + *d.portName,
                    "Full name (" + *d.friendlyName + ")to be displayed to a user"};
        // The USB line has its fixed place between the full name and the description.
        if (onUsb) lines.push_back("Connected to the USB bus");
        lines.push_back("friendly name(" + *d.deviceDesc + ") without the COMx");
        return lines;
    }

    HostList list;
    TraceCapture traces;
};

TEST_F(ComPortWalk, NoPortGivesNothingAndNoFailureTrace)
{
    EXPECT_EQ(Walk(), 0);
    EXPECT_EQ(traces.Lines(), Lines{});
    EXPECT_TRUE(list.UntouchedFrom(0));
    // The end of the list is found by asking for index 0 and getting nothing. The device set was
    // opened all the same and has to be destroyed.
    EXPECT_EQ(devtable::Current().calls,
              (Lines{"SetupDiGetClassDevsA COMPORT null null 0x12", "SetupDiEnumDeviceInterfaces null COMPORT 0",
                     "SetupDiDestroyDeviceInfoList"}));
}

TEST_F(ComPortWalk, NoDeviceSetTracesAndGivesZero)
{
    Add(devtable::Port("USB\\VID_1234&PID_0001\\1", "COM5"));
    // A port is present in the table, so the 0 comes from the failed device set and not from an
    // empty machine.
    devtable::Current().classDevsFails = true;
    EXPECT_EQ(Walk(), 0);
    EXPECT_EQ(traces.Lines(), Lines{"SetupDiGetClassDevs failed"});
    // No set was obtained, so there is none to destroy and the walk stops after this one call.
    EXPECT_EQ(devtable::Current().calls, Lines{"SetupDiGetClassDevsA COMPORT null null 0x12"});
    EXPECT_TRUE(list.UntouchedFrom(0));
}

TEST_F(ComPortWalk, AcceptedPortIsReadTracedAndWrittenInOrder)
{
    devtable::Device d = devtable::Port("USB\\VID_1234&PID_0001\\1", "COM5");
    d.friendlyName = "USB Serial Device (COM5)";
    d.deviceDesc = "USB Serial Device";
    Add(d);
    // Starting at slot 2 shows that the entries before it and after the new one stay untouched.
    EXPECT_EQ(Walk(2), 1);
    EXPECT_EQ(list.Text(2), "COM5");
    EXPECT_EQ(list.Texts(0, 2), (Lines{"untouched", "untouched"}));
    EXPECT_TRUE(list.UntouchedFrom(3));
    EXPECT_EQ(traces.Lines(),
              (Lines{"Device path(\\\\?\\usb#vid_1234&pid_0001#1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}) for use "
                     "with CreateFile()",
                     "Simple name is COM5", "Full name (USB Serial Device (COM5))to be displayed to a user",
                     "Connected to the USB bus", "friendly name(USB Serial Device) without the COMx"}));
    // The order matters for the registry key: it is opened, read and closed before the walk asks
    // for the next interface. The request for index 1 is the one that finds the end.
    EXPECT_EQ(devtable::Current().calls,
              (Lines{"SetupDiGetClassDevsA COMPORT null null 0x12", "SetupDiEnumDeviceInterfaces null COMPORT 0",
                     "SetupDiGetDeviceInterfaceDetailA 261 null device", "SetupDiGetDeviceRegistryPropertyA 12 256",
                     "SetupDiGetDeviceRegistryPropertyA 0 256", "SetupDiGetDeviceRegistryPropertyA 13 256",
                     "SetupDiOpenDevRegKey 1 0 1 0x20019", "RegQueryValueExA PortName REG_SZ 260", "RegCloseKey",
                     "SetupDiEnumDeviceInterfaces null COMPORT 1", "SetupDiDestroyDeviceInfoList"}));
}

// Each case is a port followed by a plain COM9, which must always be listed:
// a port that does not qualify is skipped and the walk goes on.
struct QualifyCase {
    const char* what;
    // Alters a port that would otherwise be listed, so each case differs from it in one property.
    std::function<void(devtable::Device&)> change;
    bool listed;
    // Has a meaning only if listed is true, since a skipped port leaves no trace.
    bool usbTrace;
};

TEST_F(ComPortWalk, PortsThatDoNotQualifyAreSkippedSilently)
{
    // 255 characters and the closing zero exactly fill the 256 bytes of the property buffer. The
    // cases with 256 characters are one too long and are skipped.
    const std::string longName(255, 'n');
    // The USB trace depends on the location text and not on the path: these devices have PCI paths
    // and are still reported as USB. The comparison heeds case, so a location of usb port 1 loses
    // the trace but keeps the port. Bluetooth is the other way round: it counts in the path and
    // not in the friendly name.
    const QualifyCase cases[] = {
        {"plain", [](devtable::Device&) {}, true, true},
        {"no friendly name", [](devtable::Device& d) { d.friendlyName.reset(); }, false, false},
        {"no description", [](devtable::Device& d) { d.deviceDesc.reset(); }, false, false},
        {"no PortName", [](devtable::Device& d) { d.portName.reset(); }, false, false},
        {"no hardware key", [](devtable::Device& d) { d.hardwareKey = false; }, false, false},
        {"friendly name of 256", [](devtable::Device& d) { d.friendlyName = std::string(256, 'f'); }, false, false},
        {"description of 256", [](devtable::Device& d) { d.deviceDesc = std::string(256, 'd'); }, false, false},
        {"friendly name of 255", [&](devtable::Device& d) { d.friendlyName = longName; }, true, true},
        {"PortName of 260", [](devtable::Device& d) { d.portName = std::string(260, 'P'); }, false, false},
        {"Bluetooth path", [](devtable::Device& d) { d.devicePath = "\\\\?\\bthenum#{x}_LOCALMFG&0000#7&blueTooth#1"; },
         false, false},
        {"Bluetooth in the friendly name only",
         [](devtable::Device& d) { d.friendlyName = "Standard Serial over Bluetooth link (COM5)"; }, true, true},
        {"location in lower case", [](devtable::Device& d) { d.locationInfo = "usb port 1"; }, true, false},
        {"location USB exactly", [](devtable::Device& d) { d.locationInfo = "USB"; }, true, true},
        {"no location", [](devtable::Device& d) { d.locationInfo.reset(); }, true, false},
        {"location Us", [](devtable::Device& d) { d.locationInfo = "Us"; }, true, false},
    };
    for (const QualifyCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one test, so the table, the traces and the list are renewed by hand for
        // each.
        devtable::Reset();
        traces.Clear();
        HostList fresh;
        devtable::Device d = devtable::Port("PCI\\SERIAL\\5", "COM5");
        c.change(d);
        const devtable::Device next = devtable::Port("PCI\\SERIAL\\9", "COM9");
        Add(d);
        Add(next);
        const int count = EnumComPortInterfaces(fresh.At(0), &GUID_DEVINTERFACE_COMPORT);
        Lines expected = c.listed ? Accepted(d, c.usbTrace) : Lines{};
        for (const std::string& line : Accepted(next)) expected.push_back(line);
        // A line longer than its 256-byte buffer is cut to 255 characters.
        for (std::string& line : expected) line = line.substr(0, 255);
        if (c.listed) {
            EXPECT_EQ(count, 2);
            EXPECT_EQ(fresh.Texts(0, 2), (Lines{*d.portName, "COM9"}));
            EXPECT_TRUE(fresh.UntouchedFrom(2));
        } else {
            EXPECT_EQ(count, 1);
            // COM9 moves up to slot 0: a skipped port leaves no gap in the list.
            EXPECT_EQ(fresh.Text(0), "COM9");
            EXPECT_TRUE(fresh.UntouchedFrom(1));
        }
        EXPECT_EQ(traces.Lines(), expected);
        // Checked here as well, because the reset for the next case would clear the counters
        // before TearDown sees them.
        EXPECT_EQ(devtable::Current().openSets, 0);
        EXPECT_EQ(devtable::Current().openKeys, 0);
    }
}

TEST_F(ComPortWalk, LongestNamesAreWrittenWholeAndTracesCutInTheirBuffer)
{
    // 259 characters and the closing zero fill the 260 bytes given to the registry query. A name
    // of 260 is refused in the table of cases above.
    devtable::Device d = devtable::Port("PCI\\SERIAL\\5", std::string(259, 'P'));
    d.friendlyName = "Long";
    d.devicePath = "\\\\?\\" + std::string(252, 'p');  // 256 characters: the longest that fits
    Add(d);
    EXPECT_EQ(Walk(), 1);
    EXPECT_EQ(list.Text(0), std::string(259, 'P'));
    const Lines lines = traces.Lines();
    ASSERT_EQ(lines.size(), 5u);
    // The text before the path has 12 characters, so with the 256 of the path the line would be
    // 268 long. The trace buffer keeps 255 of them, while the list entry is not cut.
    EXPECT_EQ(lines[0], ("Device path(" + d.devicePath).substr(0, 255));
    EXPECT_EQ(lines[1], ("Simple name is " + std::string(259, 'P')).substr(0, 255));
}

TEST_F(ComPortWalk, PathThatDoesNotFitEndsTheWalkKeepingWhatWasListed)
{
    Add(devtable::Port("PCI\\SERIAL\\1", "COM1"));
    Add(devtable::Port("PCI\\SERIAL\\2", "COM2"));
    // The detail buffer has 261 bytes: 4 for the size field, 256 for the path and 1 for the
    // closing zero. A path of 257 characters would need 262.
    devtable::Device tooLong = devtable::Port("PCI\\SERIAL\\3", "COM3");
    tooLong.devicePath = "\\\\?\\" + std::string(253, 'p');  // 257 characters
    Add(tooLong);
    Add(devtable::Port("PCI\\SERIAL\\4", "COM4"));
    EXPECT_EQ(Walk(1), 2);
    EXPECT_EQ(list.Texts(0, 3), (Lines{"untouched", "COM1", "COM2"}));
    EXPECT_TRUE(list.UntouchedFrom(3));
    const Lines lines = traces.Lines();
    // Five lines for each of the two listed ports and one for the failure.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines.back(), "SetupDiGetDeviceInterfaceDetail failed.");
    // The port behind the long path is never visited.
    for (const std::string& call : devtable::Current().calls)
        EXPECT_NE(call, "SetupDiEnumDeviceInterfaces null COMPORT 3");
}

TEST_F(ComPortWalk, FailingInterfaceListEndsTheWalkKeepingWhatWasListed)
{
    Add(devtable::Port("PCI\\SERIAL\\1", "COM1"));
    Add(devtable::Port("PCI\\SERIAL\\2", "COM2"));
    // Index 0 is still delivered, so the failure comes after COM1 has been listed.
    devtable::Current().interfaceFailsAt = 1;
    devtable::Current().interfaceError = ERROR_INVALID_PARAMETER;
    EXPECT_EQ(Walk(), 1);
    EXPECT_EQ(list.Text(0), "COM1");
    EXPECT_TRUE(list.UntouchedFrom(1));
    const Lines lines = traces.Lines();
    // Five lines for COM1 and one for the failure. Reaching the normal end of the list traces
    // nothing, so the last line tells the two endings apart.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.back(), "SetupDiEnumDeviceInterfaces failed.");
}

TEST_F(ComPortWalk, OnlyPortsWithTheInterfaceAreWalked)
{
    // This device has a port name like the others and comes first in the table, but without the
    // interface it is not enumerated and takes no slot.
    devtable::Device hidden = devtable::Port("USB\\VID_C0DE&PID_6124\\1", "COM6");
    hidden.comPortInterface = false;
    Add(hidden);
    Add(devtable::Port("PCI\\SERIAL\\7", "COM7"));
    EXPECT_EQ(Walk(), 1);
    EXPECT_EQ(list.Text(0), "COM7");
}

}  // namespace
