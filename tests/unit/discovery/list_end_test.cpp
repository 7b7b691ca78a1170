// A null entry in the caller's list ends it: neither walk writes through it
// or past it, and both count the ports that found no entry.
#include <gtest/gtest.h>

#include <functional>

#include "base/trace.h"
#include "discovery/device_table.h"
#include "discovery/port_enum.h"
#include "host_list.h"

namespace {

using Lines = std::vector<std::string>;

struct WalkKind {
    const char* name;
    std::function<int(char** out, int* leftOut)> walk;
};

const WalkKind kWalks[] = {
    {"COM-port interfaces",
     [](char** out, int* leftOut) { return EnumComPortInterfaces(out, &GUID_DEVINTERFACE_COMPORT, leftOut); }},
    {"boot-device ports",
     [](char** out, int* leftOut) {
         return EnumUsbPortsByHardwareId(out, &GUID_DEVCLASS_PORTS, "USB\\VID_C0DE&PID_6124", leftOut);
     }},
};

const Lines kPorts = {"COM5", "COM6", "COM7"};

class ListEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        devtable::Reset();
        for (size_t i = 0; i < kPorts.size(); ++i) {
            devtable::Current().devices.push_back(
                devtable::Port("USB\\VID_C0DE&PID_6124\\000" + std::to_string(i + 1), kPorts[i]));
        }
    }
    void TearDown() override
    {
        EXPECT_EQ(devtable::Current().openSets, 0);
        EXPECT_EQ(devtable::Current().openKeys, 0);
    }
};

TEST_F(ListEnd, ANullEntryEndsTheListAndTheRestAreCounted)
{
    struct Case {
        size_t nullAt;
        int written;
    };
    // Three ports each time; the last case has room for all of them.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    for (const WalkKind& kind : kWalks) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind.name) + ", null entry at " + std::to_string(c.nullAt));
            HostList list;
            *list.At(c.nullAt) = nullptr;
            TraceCapture traces;
            int leftOut = 5;  // added to, not set
            EXPECT_EQ(kind.walk(list.At(0), &leftOut), c.written);
            EXPECT_EQ(leftOut, 5 + 3 - c.written);
            EXPECT_EQ(list.Texts(0, c.nullAt), Lines(kPorts.begin(), kPorts.begin() + c.written));
            EXPECT_EQ(*list.At(c.nullAt), nullptr);
            EXPECT_TRUE(list.UntouchedFrom(c.nullAt + 1));
            // A port left out is not traced as listed either.
            for (size_t i = static_cast<size_t>(c.written); i < kPorts.size(); ++i) {
                for (const std::string& line : traces.Lines())
                    EXPECT_EQ(line.find(kPorts[i]), std::string::npos) << line;
            }
        }
    }
}

TEST_F(ListEnd, WithoutACounterTheWalksStillStopAtTheNullEntry)
{
    for (const WalkKind& kind : kWalks) {
        SCOPED_TRACE(kind.name);
        HostList list;
        *list.At(1) = nullptr;
        EXPECT_EQ(kind.walk(list.At(0), nullptr), 1);
        EXPECT_EQ(list.Text(0), "COM5");
        EXPECT_TRUE(list.UntouchedFrom(2));
    }
}

}  // namespace
