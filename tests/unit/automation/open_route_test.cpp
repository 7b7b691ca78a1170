/*
 * Passes names to QN37Boot_Open and checks which registered pipe is opened, what is traced and
 * which handle comes back. A table covers the choice by name; the other tests cover a failing open
 * and null arguments. The handle starts at -1, so a 0 afterwards shows that the method itself
 * wrote its failure value.
 */
#include <gtest/gtest.h>

#include "base/trace.h"
#include "doubles.h"

namespace {

struct RouteCase {
    const char* name;
    const char* opened;  // virtual name of the pipe that gets opened, or nullptr
    // The complete trace in order: a line too many fails the case just as a missing one does.
    std::vector<std::string> traces;
};

TEST(OpenRoute, NameSelectsRouteAndPipe)
{
    // A pipe is found by its exact virtual name. For a probe m_name is a second key:
    // \\jlink\\ARM0\\SN:111 opens the pipe listed as \\jlink\\ARM0, while SN:222 fits neither key
    // and opens nothing.
    const RouteCase cases[] = {
        {"COM5", "COM5", {"Found Name"}},
        {"com5", nullptr, {"com5"}},
        {"COM7", nullptr, {"COM7"}},  // before any scan listed it
        {"\\USBserial\\COM6", "\\USBserial\\COM6", {"\\USBserial\\COM6"}},
        {"X\\USBserial\\COM6", nullptr, {"X\\USBserial\\COM6"}},  // must start at index 1
        {"\\usbserial\\COM6", nullptr, {"\\usbserial\\COM6"}},
        {"\\jlink\\ARM0", "\\jlink\\ARM0", {"\\jlink\\ARM0", "(*itPipe)->m_virtual_name == CSName"}},
        {"\\jlink\\ARM0\\SN:111", "\\jlink\\ARM0", {"\\jlink\\ARM0\\SN:111", "(*itPipe)->m_name == CSName"}},
        {"\\jlink\\ARM0\\SN:222", nullptr, {"\\jlink\\ARM0\\SN:222"}},
        {"jlink\\ARM0", nullptr, {"jlink\\ARM0"}},
        {"", nullptr, {""}},
        // Natively a plain port may be listed by its device node.
        {"/dev/ttyUSB0", "/dev/ttyUSB0", {"Found Name"}},
        {"/dev/ttyUSB1", nullptr, {"/dev/ttyUSB1"}},
        {"x/dev/ttyUSB0", nullptr, {"x/dev/ttyUSB0"}},
    };
    for (const RouteCase& c : cases) {
        Automation a;
        a.Register(kPipeSerial, "COM5");
        a.Register(kPipeSerial, "/dev/ttyUSB0");
        a.Register(kPipeUsb, "\\USBserial\\COM6")->m_name = "COM6";
        FakePipe* probe = a.Register(kPipeProbe, "\\jlink\\ARM0");
        probe->m_name = "\\jlink\\ARM0\\SN:111";
        TraceCapture traces;
        int handle = -1;
        // A writable copy for the call. For the empty name &name[0] is still valid and points at
        // the terminating zero.
        std::string name = c.name;
        EXPECT_EQ(a.object.QN37Boot_Open(reinterpret_cast<unsigned char*>(&name[0]), &handle), S_OK);
        EXPECT_EQ(traces.Lines(), c.traces) << c.name;
        // The calls of both backends are joined, so an open sent to the wrong one or to both would
        // also show.
        std::vector<RecordingBackend::Call> all = a.monitor.calls;
        all.insert(all.end(), a.probe.calls.begin(), a.probe.calls.end());
        if (c.opened == nullptr) {
            EXPECT_EQ(handle, 0) << c.name;
            EXPECT_TRUE(all.empty()) << c.name;
        } else {
            ASSERT_EQ(all.size(), 1u) << c.name;
            EXPECT_EQ(all[0].what, "Open");
            EXPECT_EQ(all[0].pipe->m_virtual_name, c.opened);
            EXPECT_EQ(handle, PipeHandle(all[0].pipe));
            EXPECT_EQ(all[0].state, &ThisModuleState());
        }
        // Looking up a name changes nothing in the list, whether a pipe was found or not.
        EXPECT_EQ(g_pipeList.Entries().size(), 4u) << c.name;
    }
}

TEST(OpenRoute, FailedOpeningClosesThePipeAndALinkFailureKeepsIt)
{
    Automation a;
    FakePipe* pipe = a.Register(kPipeUsb, "\\USBserial\\COM6");
    // A copy, because removal empties the pipe's own names and the last attempt below still needs
    // the text.
    std::string name = pipe->m_virtual_name;
    int handle = -1;
    a.monitor.behaviour = [](const std::string& what, CPipe&, int32_t&) -> uint16_t {
        if (what == "Open") throw CERRORTarget();
        return 0;
    };
    a.object.QN37Boot_Open(reinterpret_cast<unsigned char*>(&name[0]), &handle);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(g_pipeList.CheckHandle(PipeHandle(pipe)), 0);
    // The exception gives handle 0 but runs no close, and the pipe stays registered for another
    // attempt.
    EXPECT_TRUE(a.monitor.closes.empty());

    a.monitor.behaviour = [](const std::string& what, CPipe&, int32_t&) -> uint16_t {
        return what == "Open" ? kStatusNotOpen : 0;
    };
    handle = -1;
    a.object.QN37Boot_Open(reinterpret_cast<unsigned char*>(&name[0]), &handle);
    EXPECT_EQ(handle, 0);
    // The close is recorded under the pipe's name, so it ran before the removal cleared that name.
    EXPECT_EQ(a.monitor.closes, std::vector<std::string>{"\\USBserial\\COM6"});
    EXPECT_NE(g_pipeList.CheckHandle(PipeHandle(pipe)), 0);
    // A second attempt without a new scan finds no pipe.
    a.monitor.calls.clear();
    a.object.QN37Boot_Open(reinterpret_cast<unsigned char*>(&name[0]), &handle);
    EXPECT_EQ(handle, 0);
    EXPECT_TRUE(a.monitor.calls.empty());
}

TEST(OpenRoute, NullArgumentsDoNothing)
{
    Automation a;
    a.Register(kPipeSerial, "COM5");
    int handle = -1;
    EXPECT_EQ(a.object.QN37Boot_Open(nullptr, &handle), S_OK);
    EXPECT_EQ(handle, 0);
    unsigned char name[] = "COM5";
    // With nowhere to store the handle, COM5 is not opened although it is registered.
    EXPECT_EQ(a.object.QN37Boot_Open(name, nullptr), S_OK);
    EXPECT_TRUE(a.monitor.calls.empty());
}

}  // namespace
