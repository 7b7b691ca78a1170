/*
 * Drives EnumUsbPortsByHardwareId over a simulated device table and checks what it leaves behind:
 * the count returned, the caller's text buffers, the trace lines and, in two tests, the exact
 * sequence of Windows setup and registry calls. Each test fills the table through Add, runs the
 * walk and compares results. The table is global state, so it is reset before each test, and the
 * open-handle counts are checked after each one. The buffers and the trace capture belong to the
 * fixture and start afresh with every test.
 */
#include <gtest/gtest.h>

#include "base/trace.h"
#include "discovery/device_table.h"
#include "discovery/port_enum.h"
#include "host_list.h"

namespace {

using Lines = std::vector<std::string>;

// In upper case because the walk upper-cases the device's ID but compares the prefix as given.
// Each doubled backslash is a single one in the string.
const char kPrefix[] = "USB\\VID_C0DE&PID_6124";

class UsbPortWalk : public ::testing::Test {
protected:
    void SetUp() override { devtable::Reset(); }
    void TearDown() override
    {
        // Checked after every test, so the paths that skip a device or stop early must also
        // release the device set and the registry key.
        EXPECT_EQ(devtable::Current().openSets, 0);
        EXPECT_EQ(devtable::Current().openKeys, 0);
    }
    // Returns the stored device so that a test can alter one property. The tests use the reference
    // within the same statement, before another push_back could move the elements.
    devtable::Device& Add(const std::string& id, const std::string& port)
    {
        devtable::Current().devices.push_back(devtable::Port(id, port));
        return devtable::Current().devices.back();
    }
    // A non-zero from hands the walk the tail of the list, so its first port lands in entry from
    // and the entries before it must stay as they were.
    int Walk(size_t from = 0, const char* prefix = kPrefix)
    {
        return EnumUsbPortsByHardwareId(list.At(from), &GUID_DEVCLASS_PORTS, prefix);
    }

    HostList list;
    TraceCapture traces;
};

TEST_F(UsbPortWalk, NoDeviceTracesOnlyTheEndOfTheWalk)
{
    EXPECT_EQ(Walk(), 0);
    EXPECT_EQ(traces.Lines(), Lines{"Can't SetupDiEnumDeviceInfo "});
    EXPECT_TRUE(list.UntouchedFrom(0));
    EXPECT_EQ(devtable::Current().calls, (Lines{"SetupDiGetClassDevsA PORTS USB null 0x2", "SetupDiEnumDeviceInfo 0",
                                                "SetupDiDestroyDeviceInfoList"}));
}

// A matching device is in the table, so the zero comes from the failed call alone. The missing
// end-of-walk line shows that enumeration was never begun.
TEST_F(UsbPortWalk, NoDeviceSetGivesZeroWithoutTrace)
{
    Add("USB\\VID_C0DE&PID_6124\\1", "COM5");
    devtable::Current().classDevsFails = true;
    EXPECT_EQ(Walk(), 0);
    EXPECT_EQ(traces.Lines(), Lines{});
    EXPECT_TRUE(list.UntouchedFrom(0));
}

TEST_F(UsbPortWalk, MatchingDeviceIsTracedReadAndWritten)
{
    // The first device has instance handle 0, which is a valid one.
    Add("USB\\VID_C0DE&PID_6124\\0001", "COM5").deviceDesc = "QN37 Boot USB";
    EXPECT_EQ(Walk(3), 1);
    EXPECT_EQ(list.Text(3), "COM5");
    EXPECT_EQ(list.Texts(0, 3), (Lines{"untouched", "untouched", "untouched"}));
    EXPECT_TRUE(list.UntouchedFrom(4));
    EXPECT_EQ(traces.Lines(), (Lines{"InstanceID USB\\VID_C0DE&PID_6124\\0001", "Found QN37 USB to Serial",
                                     "Device Description: QN37 Boot USB", "COM5", "Can't SetupDiEnumDeviceInfo "}));
    // The order matters here: the registry key is closed before the next device is asked for, and
    // the device set is destroyed last, after the enumeration that found no device 1.
    EXPECT_EQ(devtable::Current().calls,
              (Lines{"SetupDiGetClassDevsA PORTS USB null 0x2", "SetupDiEnumDeviceInfo 0", "CM_Get_Device_IDA 0 260 0",
                     "SetupDiGetDeviceRegistryPropertyA 0 1024", "SetupDiOpenDevRegKey 1 0 1 0x20019",
                     "RegQueryValueExA PortName REG_SZ 260", "RegCloseKey", "SetupDiEnumDeviceInfo 1",
                     "SetupDiDestroyDeviceInfoList"}));
}

struct MatchCase {
    const char* id;
    const char* prefix;
    bool matches;
};

TEST_F(UsbPortWalk, OnlyAnUpperCasedIdThatBeginsWithThePrefixMatches)
{
    const MatchCase cases[] = {
        {"USB\\VID_C0DE&PID_6124\\0001", kPrefix, true},
        {"usb\\vid_c0de&pid_6124\\0001", kPrefix, true},
        {"Usb\\Vid_c0DE&Pid_6124\\7&1A2B", kPrefix, true},
        {"USB\\VID_C0DE&PID_2111\\0001", kPrefix, false},
        {"ROOT\\USB\\VID_C0DE&PID_6124\\0001", kPrefix, false},
        {"XUSB\\VID_C0DE&PID_6124", kPrefix, false},
        {"USB\\VID_C0DE&PID_612", kPrefix, false},
        // The prefix is taken as it is: lower-case letters in it never match.
        {"usb\\vid_c0de&pid_6124\\0001", "usb\\vid_c0de&pid_6124", false},
        {"USB\\VID_C0DE&PID_6124\\0001", "USB\\VID_c0de&PID_6124", false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.id + std::string(" / ") + c.prefix);
        // All cases share one fixture, so the table and the traces are emptied for each; otherwise
        // devices and lines of earlier cases would be counted again.
        devtable::Reset();
        traces.Clear();
        HostList fresh;
        Add(c.id, "COM5");
        const int count = EnumUsbPortsByHardwareId(fresh.At(0), &GUID_DEVCLASS_PORTS, c.prefix);
        // The ID is traced for a device that does not match too, and in its original case: the
        // upper-casing must not show in the trace.
        Lines expected{std::string("InstanceID ") + c.id};
        if (c.matches) {
            EXPECT_EQ(count, 1);
            EXPECT_EQ(fresh.Text(0), "COM5");
            EXPECT_TRUE(fresh.UntouchedFrom(1));
            expected.insert(expected.end(), {"Found QN37 USB to Serial", "Device Description: Port", "COM5"});
        } else {
            EXPECT_EQ(count, 0);
            EXPECT_TRUE(fresh.UntouchedFrom(0));
        }
        expected.push_back("Can't SetupDiEnumDeviceInfo ");
        EXPECT_EQ(traces.Lines(), expected);
    }
}

TEST_F(UsbPortWalk, DevicesMissingPartsAreSkippedAndTheWalkGoesOn)
{
    // Without a port name or a hardware key the device is still matched and its description
    // traced, but it takes no entry.
    Add("USB\\VID_C0DE&PID_6124\\1", "COM1").portName.reset();
    Add("USB\\VID_C0DE&PID_6124\\2", "COM2").hardwareKey = false;
    Add("USB\\VID_C0DE&PID_6124\\3", "COM3").deviceDesc.reset();
    Add("", "COM4");                                                               // no instance ID to be had
    Add("USB\\VID_C0DE&PID_6124\\5", "COM5").deviceDesc = std::string(1024, 'd');  // does not fit
    // 259 characters and the terminator exactly fill the 260 bytes offered for PortName.
    Add("USB\\VID_C0DE&PID_6124\\6", std::string(259, 'P'));
    // Devices 3, 5 and 6 are listed, in adjacent entries: a skipped device leaves no gap. A
    // missing or oversized description costs only its trace line, not the port.
    EXPECT_EQ(Walk(), 3);
    EXPECT_EQ(list.Texts(0, 3), (Lines{"COM3", "COM5", std::string(259, 'P')}));
    EXPECT_TRUE(list.UntouchedFrom(3));
    EXPECT_EQ(traces.Lines(),
              (Lines{"InstanceID USB\\VID_C0DE&PID_6124\\1", "Found QN37 USB to Serial", "Device Description: Port",
                     "InstanceID USB\\VID_C0DE&PID_6124\\2", "Found QN37 USB to Serial", "Device Description: Port",
                     "InstanceID USB\\VID_C0DE&PID_6124\\3", "Found QN37 USB to Serial", "COM3",
                     "InstanceID USB\\VID_C0DE&PID_6124\\5", "Found QN37 USB to Serial", "COM5",
                     "InstanceID USB\\VID_C0DE&PID_6124\\6", "Found QN37 USB to Serial", "Device Description: Port",
                     std::string(255, 'P'), "Can't SetupDiEnumDeviceInfo "}));
}

TEST_F(UsbPortWalk, LongDescriptionIsTracedCutToItsLine)
{
    // The longest description that fits: 1023 characters and a terminator make 1024 bytes.
    Add("USB\\VID_C0DE&PID_6124\\1", "COM1").deviceDesc = std::string(1023, 'd');
    EXPECT_EQ(Walk(), 1);
    const Lines lines = traces.Lines();
    ASSERT_EQ(lines.size(), 5u);
    // A trace line holds 255 characters. The label takes 20 of them, so 235 of the 1023 letters
    // remain.
    EXPECT_EQ(lines[2], ("Device Description: " + std::string(1023, 'd')).substr(0, 255));
}

TEST_F(UsbPortWalk, FailingDeviceListEndsTheWalkKeepingWhatWasListed)
{
    Add("USB\\VID_C0DE&PID_6124\\1", "COM1");
    Add("USB\\VID_C0DE&PID_6124\\2", "COM2");
    // The failure comes at index 1, so COM2 is never reached. The closing trace is the same as at
    // an ordinary end of the list.
    devtable::Current().deviceInfoFailsAt = 1;
    EXPECT_EQ(Walk(), 1);
    EXPECT_EQ(list.Text(0), "COM1");
    EXPECT_TRUE(list.UntouchedFrom(1));
    EXPECT_EQ(traces.Lines(), (Lines{"InstanceID USB\\VID_C0DE&PID_6124\\1", "Found QN37 USB to Serial",
                                     "Device Description: Port", "COM1", "Can't SetupDiEnumDeviceInfo "}));
}

TEST_F(UsbPortWalk, OnlyUsbEnumeratedPortsOfTheClassAreWalked)
{
    Add("USB\\VID_C0DE&PID_6124\\1", "COM1").usbEnumerated = false;
    Add("USB\\VID_C0DE&PID_6124\\2", "COM2").setupClass = GUID_DEVINTERFACE_COMPORT;
    Add("USB\\VID_C0DE&PID_6124\\3", "COM3");
    EXPECT_EQ(Walk(), 1);
    EXPECT_EQ(list.Text(0), "COM3");
    // The first two devices leave no InstanceID line: they are filtered out before any ID is read,
    // unlike a device whose prefix differs.
    EXPECT_EQ(traces.Lines(), (Lines{"InstanceID USB\\VID_C0DE&PID_6124\\3", "Found QN37 USB to Serial",
                                     "Device Description: Port", "COM3", "Can't SetupDiEnumDeviceInfo "}));
}

}  // namespace
