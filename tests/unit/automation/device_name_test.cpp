/*
 * Checks the device name grammar from three sides: names that parse, names that are refused, and
 * names built by BootUsbName and ProbeName that must parse back to the same parts.
 * KindOfDeviceName is checked beside ParseDeviceName in both tables, since it answers from the
 * prefix even where the full parse fails. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <climits>

#include "automation/device_name.h"

namespace {

// One name and the parts expected of it. Parts that a kind does not use stay at their defaults: an
// empty port for a probe, index 0 for a port. An empty serial means that the name has no SN part,
// which is not the same as serial 0.
struct WellFormed {
    const char* name;
    DeviceKind kind;
    const char* port;
    int32_t index;
    std::optional<int32_t> serial;
};

TEST(DeviceName, WellFormedNamesParseIntoTheirParts)
{
    // Each doubled backslash is a single one in the name itself. The last probe rows sit on the
    // limits of int32_t, which must still parse.
    const WellFormed cases[] = {
        {"COM5", DeviceKind::PlainPort, "COM5", 0, std::nullopt},
        {"/dev/ttyUSB0", DeviceKind::PlainPort, "/dev/ttyUSB0", 0, std::nullopt},
        // Only the exact prefix makes a boot USB or probe name.
        {"\\usbserial\\COM6", DeviceKind::PlainPort, "\\usbserial\\COM6", 0, std::nullopt},
        {"X\\USBserial\\COM6", DeviceKind::PlainPort, "X\\USBserial\\COM6", 0, std::nullopt},
        {"jlink\\ARM0", DeviceKind::PlainPort, "jlink\\ARM0", 0, std::nullopt},
        {"\\USBserial\\COM6", DeviceKind::BootUsb, "COM6", 0, std::nullopt},
        {"\\USBserial\\/dev/ttyACM0", DeviceKind::BootUsb, "/dev/ttyACM0", 0, std::nullopt},
        {"\\jlink\\ARM0", DeviceKind::Probe, "", 0, std::nullopt},
        {"\\jlink\\ARM11", DeviceKind::Probe, "", 11, std::nullopt},
        {"\\jlink\\ARM0\\SN:600123456", DeviceKind::Probe, "", 0, 600123456},
        {"\\jlink\\ARM1\\SN:-5", DeviceKind::Probe, "", 1, -5},
        {"\\jlink\\ARM2\\SN:0", DeviceKind::Probe, "", 2, 0},
        {"\\jlink\\ARM3\\SN:-2147483648", DeviceKind::Probe, "", 3, INT32_MIN},
        {"\\jlink\\ARM2147483647\\SN:2147483647", DeviceKind::Probe, "", INT32_MAX, INT32_MAX},
    };
    for (const WellFormed& c : cases) {
        const std::optional<DeviceName> parsed = ParseDeviceName(c.name);
        // ASSERT, not EXPECT: the lines below dereference the optional, so the test must stop here
        // when it is empty.
        ASSERT_TRUE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed->kind, c.kind) << c.name;
        EXPECT_EQ(KindOfDeviceName(c.name), c.kind) << c.name;
        EXPECT_EQ(parsed->port, c.port) << c.name;
        EXPECT_EQ(parsed->index, c.index) << c.name;
        EXPECT_EQ(parsed->serial, c.serial) << c.name;
    }
}

// A number has one accepted spelling: a plus sign, a leading zero, "-0", hex and trailing
// characters are all refused. Values just outside int32_t, such as 2147483648 and -2147483649, are
// refused rather than wrapped, and an index may not be negative although a serial may.
TEST(DeviceName, MalformedNamesAreRefusedWhateverTheirKind)
{
    const struct {
        const char* name;
        DeviceKind kind;  // what the prefix alone says
    } cases[] = {
        {"", DeviceKind::PlainPort},
        {"\\USBserial\\", DeviceKind::BootUsb},
        {"\\jlink\\", DeviceKind::Probe},
        {"\\jlink\\ARM", DeviceKind::Probe},
        {"\\jlink\\arm0", DeviceKind::Probe},
        {"\\jlink\\ARMx", DeviceKind::Probe},
        {"\\jlink\\ARM-1", DeviceKind::Probe},
        {"\\jlink\\ARM+1", DeviceKind::Probe},
        {"\\jlink\\ARM01", DeviceKind::Probe},
        {"\\jlink\\ARM0x1", DeviceKind::Probe},
        {"\\jlink\\ARM2147483648", DeviceKind::Probe},
        {"\\jlink\\ARM0\\", DeviceKind::Probe},
        {"\\jlink\\ARM0\\SN:", DeviceKind::Probe},
        {"\\jlink\\ARM0\\SN:-", DeviceKind::Probe},
        {"\\jlink\\ARM0\\SN:-0", DeviceKind::Probe},
        {"\\jlink\\ARM0\\SN:007", DeviceKind::Probe},
        {"\\jlink\\ARM0\\SN:+7", DeviceKind::Probe},
        {"\\jlink\\ARM0\\SN:0x10", DeviceKind::Probe},
        {"\\jlink\\ARM0\\SN:12 ", DeviceKind::Probe},
        {"\\jlink\\ARM0\\SN:2147483648", DeviceKind::Probe},
        {"\\jlink\\ARM0\\SN:-2147483649", DeviceKind::Probe},
        {"\\jlink\\ARM0\\SN:1\\SN:2", DeviceKind::Probe},
        {"\\jlink\\ARM0\\sn:1", DeviceKind::Probe},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ParseDeviceName(c.name).has_value()) << c.name;
        EXPECT_EQ(KindOfDeviceName(c.name), c.kind) << c.name;
    }
}

// The serial case with 0xFFFFFFFB is 4294967291 unsigned; less 2^32 it is -5, the number expected
// in the name.
TEST(DeviceName, BuiltNamesAreTheScansAndParseBack)
{
    EXPECT_EQ(BootUsbName("COM6"), "\\USBserial\\COM6");
    EXPECT_EQ(ProbeName(0), "\\jlink\\ARM0");
    EXPECT_EQ(ProbeName(11, 600123456), "\\jlink\\ARM11\\SN:600123456");
    // A serial number above 0x7FFFFFFF is printed as the signed value.
    EXPECT_EQ(ProbeName(1, static_cast<int32_t>(0xFFFFFFFBu)), "\\jlink\\ARM1\\SN:-5");

    // Rebuilding from the parsed port must give the same text, so nothing of the port is lost or
    // altered on the way.
    for (const char* port : {"COM6", "COM256", "/dev/ttyACM0", "x"}) {
        const std::optional<DeviceName> parsed = ParseDeviceName(BootUsbName(port));
        ASSERT_TRUE(parsed.has_value()) << port;
        EXPECT_EQ(parsed->kind, DeviceKind::BootUsb);
        EXPECT_EQ(BootUsbName(parsed->port), BootUsbName(port));
    }
    for (int32_t index : {0, 1, 11, INT32_MAX}) {
        // Crossed with every index above, 24 pairs in all. 0 and -1 are included because a parser
        // could easily mistake them for "no serial".
        for (int32_t serial : {0, 1, -1, 600123456, INT32_MIN, INT32_MAX}) {
            const std::optional<DeviceName> parsed = ParseDeviceName(ProbeName(index, serial));
            ASSERT_TRUE(parsed.has_value()) << ProbeName(index, serial);
            EXPECT_EQ(parsed->kind, DeviceKind::Probe);
            EXPECT_EQ(parsed->index, index);
            EXPECT_EQ(parsed->serial, serial);
            EXPECT_EQ(ProbeName(parsed->index, *parsed->serial), ProbeName(index, serial));
        }
        // Without a serial argument the SN part is left out, and parsing must report it as absent,
        // not as 0.
        const std::optional<DeviceName> bare = ParseDeviceName(ProbeName(index));
        ASSERT_TRUE(bare.has_value());
        EXPECT_EQ(bare->index, index);
        EXPECT_FALSE(bare->serial.has_value());
    }
}

}  // namespace
