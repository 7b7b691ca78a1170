/*
 * Runs QN37Boot_Scan against a device table in memory and a simulated probe library, and checks
 * what a scan leaves behind: the names in the host's list, the pipes in g_pipeList and the traces.
 * A test attaches devices and probes, scans through the fixture's Scan and compares whole lists,
 * so order counts. The expected traces show a scan's path: two walks for boot devices, the probe
 * listing, then the COM ports. The device table, registry and environment belong to the whole
 * process, so SetUp and TearDown reset them around each test.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <tuple>

#include "automation/pipe_registry.h"
#include "wiring/in_process.h"
#include "wiring/scan.h"
#include "base/trace.h"
#include "discovery/device_table.h"
#include "host_list.h"
#include "monitor/serial_pipe.h"
#include "probe/jlink_pipe.h"
#include "probe/library_loader.h"
#include "support/process_state.h"
#include "support/registry_fixture.h"

namespace {

using Lines = std::vector<std::string>;
// Kind, m_name, m_virtual_name, m_index (probes only) of a registered pipe.
using Entry = std::tuple<int, std::string, std::string, int>;

class DeviceScan : public ::testing::Test {
protected:
    void SetUp() override
    {
        devtable::Reset();
        ResetProcessState();
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char dir[] = "/tmp/discovery-scan-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        setenv("KORVO_PROBE_SCENARIO", (m_dir + "/scenario.txt").c_str(), 1);
        setenv("KORVO_PROBE_LOG", (m_dir + "/calls.log").c_str(), 1);
        Probes("");
    }
    void TearDown() override
    {
        // The pipes that the scans registered.
        registry.AdoptRegistered();
        // The adopted pipes are released before the reset. The two checks at the end fail a test
        // whose scans left a device set or a key open.
        registry.ReleaseAll();
        ResetProcessState();
        unsetenv("KORVO_PROBE_SCENARIO");
        unsetenv("KORVO_PROBE_LOG");
        std::system(("rm -rf " + m_dir).c_str());
        EXPECT_EQ(devtable::Current().openSets, 0);
        EXPECT_EQ(devtable::Current().openKeys, 0);
    }

    // Starts again with no device and an empty registry, within one test.
    void Fresh()
    {
        // Each round thus gets TearDown's checks as well, and gtest's own SetUp and TearDown stay
        // paired. The trace capture is a member that neither of them empties.
        TearDown();
        SetUp();
        traces.Clear();
    }
    // The probes attached from now on, as a scenario text.
    void Probes(const std::string& scenario) { std::ofstream(m_dir + "/scenario.txt") << scenario << "\n"; }
    static std::string ProbeSections(std::initializer_list<int> serials)
    {
        std::string text;
        // {111, 222} gives two sections, whose order sets the positions: ARM0 for 111 and ARM1 for
        // 222.
        for (int serial : serials) text += "[probe " + std::to_string(serial) + "]\n";
        return text;
    }
    Lines ProbeCalls() const
    {
        std::ifstream in(m_dir + "/calls.log");
        Lines lines;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("#", 0) != 0) lines.push_back(line);
        return lines;
    }

    // comInterface decides whether the COM walk sees the port as well; the boot walks see the
    // device either way.
    static devtable::Device& Add(const std::string& id, const std::string& port, bool comInterface)
    {
        devtable::Current().devices.push_back(devtable::Port(id, port));
        devtable::Current().devices.back().comPortInterface = comInterface;
        return devtable::Current().devices.back();
    }

    // Scans through the method and gives the names up to the null entry.
    Lines Scan(HostList& list)
    {
        EXPECT_EQ(object.QN37Boot_Scan(reinterpret_cast<unsigned char*>(list.At(0))), S_OK);
        Lines names;
        size_t i = 0;
        // Stops at kEntries too, so a scan that left no null entry fails the check below instead
        // of reading past the list.
        for (; i < HostList::kEntries && *list.At(i) != nullptr; ++i) names.push_back(list.Text(i));
        EXPECT_LT(i, HostList::kEntries) << "no null entry";
        EXPECT_TRUE(list.UntouchedFrom(i + 1)) << "an entry behind the null entry was touched";
        return names;
    }
    static std::vector<Entry> Registry()
    {
        std::vector<Entry> entries;
        for (const CPipe* p : g_pipeList.Entries())
            entries.emplace_back(p->m_type, p->m_name, p->m_virtual_name, p->m_type == kPipeProbe ? p->m_index : -1);
        return entries;
    }

    const ScopedProbeLibraryFile m_library{KORVO_PROBESIM_LIB};
    RegistryFixture registry;
    CKorvoInProcess::Ref ref = CKorvoInProcess::Create();
    CKorvoInProcess& object = *ref;
    TraceCapture traces;
    std::string m_dir;
};

const char kBoot6124[] = "USB\\VID_C0DE&PID_6124\\0001";
const char kBoot2111[] = "USB\\VID_C0DE&PID_2111\\0001";

// The traces of one device matching a boot-device walk, with the table's texts.
Lines BootWalkLines(const std::string& id, const std::string& port)
{
    return {"InstanceID " + id, "Found QN37 USB to Serial", "Device Description: Port", port};
}

Lines ComWalkLines(const devtable::Device& d)
{
    return {"Device path(" + d.devicePath + ") for use with CreateFile()", "Simple name is " + *d.portName,
            "Full name (" + *d.friendlyName + ")to be displayed to a user", "Connected to the USB bus",
            "friendly name(" + *d.deviceDesc + ") without the COMx"};
}

Lines Join(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Closes each of the two boot walks, whether or not a device matched; the COM walk gives its total
// instead.
const Lines kEndOfWalk{"Can't SetupDiEnumDeviceInfo "};
// The probe listing's binding.
const Lines kProbeLibraryLoaded{std::string("JLinkARM.dll loaded from ") + KORVO_PROBESIM_LIB};

TEST_F(DeviceScan, NoDeviceGivesOnlyTheNullEntry)
{
    HostList list;
    EXPECT_EQ(Scan(list), Lines{});
    EXPECT_EQ(*list.At(0), nullptr);
    EXPECT_TRUE(Registry().empty());
    // The full order with nothing attached; the library is loaded for the listing even though no
    // probe is there.
    EXPECT_EQ(traces.Lines(), Join({kEndOfWalk, kEndOfWalk, kProbeLibraryLoaded, {"Total  0 serial com ports"}}));
}

TEST_F(DeviceScan, BootDeviceIsListedOnceOrTwiceByItsInterface)
{
    {
        Add(kBoot6124, "COM5", false);
        HostList list;
        EXPECT_EQ(Scan(list), Lines{"\\USBserial\\COM5"});
        EXPECT_EQ(Registry(), (std::vector<Entry>{{kPipeUsb, "COM5", "\\USBserial\\COM5", -1}}));
        EXPECT_EQ(traces.Lines(), Join({BootWalkLines(kBoot6124, "COM5"),
                                        kEndOfWalk,
                                        {"InstanceID " + std::string(kBoot6124)},
                                        kEndOfWalk,
                                        kProbeLibraryLoaded,
                                        {"Total  0 serial com ports"}}));
    }
    Fresh();
    {
        const devtable::Device d = Add(kBoot6124, "COM5", true);
        HostList list;
        EXPECT_EQ(Scan(list), (Lines{"\\USBserial\\COM5", "COM5"}));
        // The COM interface adds a second pipe for the same port: m_name is COM5 in both, but the
        // virtual names differ.
        EXPECT_EQ(Registry(),
                  (std::vector<Entry>{{kPipeUsb, "COM5", "\\USBserial\\COM5", -1}, {kPipeSerial, "COM5", "COM5", -1}}));
        EXPECT_EQ(traces.Lines(), Join({BootWalkLines(kBoot6124, "COM5"),
                                        kEndOfWalk,
                                        {"InstanceID " + std::string(kBoot6124)},
                                        kEndOfWalk,
                                        kProbeLibraryLoaded,
                                        ComWalkLines(d),
                                        {"Total  1 serial com ports", "COM5", "COM5", "COM5", "COM5"}}));
    }
}

TEST_F(DeviceScan, Product2111PortAlsoOnTheComWalkHasOnePipe)
{
    const devtable::Device d = Add(kBoot2111, "COM7", true);
    HostList list;
    // Both a boot walk and the COM walk list the port, but the second finds its pipe already
    // registered under that name.
    EXPECT_EQ(Scan(list), (Lines{"COM7", "COM7"}));
    EXPECT_EQ(Registry(), (std::vector<Entry>{{kPipeSerial, "COM7", "COM7", -1}}));
    const Lines four{"COM7", "COM7", "COM7", "COM7"};
    EXPECT_EQ(traces.Lines(), Join({{"InstanceID " + std::string(kBoot2111)},
                                    kEndOfWalk,
                                    BootWalkLines(kBoot2111, "COM7"),
                                    kEndOfWalk,
                                    four,
                                    kProbeLibraryLoaded,
                                    ComWalkLines(d),
                                    {"Total  1 serial com ports"},
                                    four}));
}

TEST_F(DeviceScan, BothProductsKeepTheirOrderAndNames)
{
    // Added first yet listed last, because the walk for PID_6124 runs before the one for PID_2111.
    // Within one product the table's order holds: COM5 before COM6.
    Add(kBoot2111, "COM7", false);
    Add(kBoot6124, "COM5", false);
    Add("USB\\VID_C0DE&PID_6124\\0002", "COM6", false);
    HostList list;
    EXPECT_EQ(Scan(list), (Lines{"\\USBserial\\COM5", "\\USBserial\\COM6", "COM7"}));
    EXPECT_EQ(Registry(), (std::vector<Entry>{{kPipeUsb, "COM5", "\\USBserial\\COM5", -1},
                                              {kPipeUsb, "COM6", "\\USBserial\\COM6", -1},
                                              {kPipeSerial, "COM7", "COM7", -1}}));
}

TEST_F(DeviceScan, BootPortNameTooLongForAUsbNameIsLeftToTheComWalk)
{
    const std::string fits(20, 'F');
    const std::string tooLong(21, 'L');
    // Stands first to show that leaving it out does not end the walk: the next device is still
    // listed.
    Add("USB\\VID_C0DE&PID_6124\\0001", tooLong, true);
    Add("USB\\VID_C0DE&PID_6124\\0002", fits, false);
    HostList list;
    EXPECT_EQ(Scan(list), (Lines{"\\USBserial\\" + fits, tooLong}));
    EXPECT_EQ(Registry(),
              (std::vector<Entry>{{kPipeUsb, fits, "\\USBserial\\" + fits, -1}, {kPipeSerial, tooLong, tooLong, -1}}));
    const Lines lines = traces.Lines();
    const std::string why = "Port name " + tooLong + " is longer than 20 characters: not listed as \\USBserial\\";
    EXPECT_NE(std::find(lines.begin(), lines.end(), why), lines.end());
}

TEST_F(DeviceScan, ANullEntryInTheHostsListEndsItEarly)
{
    struct Case {
        const char* what;
        // Called after Fresh, which empties the table; devices added while the cases are built
        // would be lost.
        std::function<void()> attach;
        size_t nullAt;
        Lines names;
        std::vector<Entry> registry;
        const char* lastTrace;  // nullptr: the list had room, no such trace
    };
    const Case cases[] = {
        {"two COM ports, room for one",
         [] {
             Add("USB\\VID_1234&PID_0001\\1", "COM3", true);
             Add("USB\\VID_1234&PID_0001\\2", "COM4", true);
         },
         1,
         {"COM3"},
         {{kPipeSerial, "COM3", "COM3", -1}},
         "Host list ends at entry 1; devices not listed: 1"},
        {"a boot port, a probe and a COM port, room for one",
         [this] {
             Add(kBoot6124, "COM5", false);
             Add("USB\\VID_1234&PID_0001\\1", "COM3", true);
             Probes(ProbeSections({111}));
         },
         1,
         {"\\USBserial\\COM5"},
         {{kPipeUsb, "COM5", "\\USBserial\\COM5", -1}},
         "Host list ends at entry 1; devices not listed: 2"},
        {"a probe, no room at all",
         [this] { Probes(ProbeSections({111})); },
         0,
         {},
         {},
         "Host list ends at entry 0; devices not listed: 1"},
        {"two COM ports, room for both",
         [] {
             Add("USB\\VID_1234&PID_0001\\1", "COM3", true);
             Add("USB\\VID_1234&PID_0001\\2", "COM4", true);
         },
         2,
         {"COM3", "COM4"},
         {{kPipeSerial, "COM3", "COM3", -1}, {kPipeSerial, "COM4", "COM4", -1}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        c.attach();
        // The null put at nullAt marks the end of the host's room: the scan fills the entries
        // before it and must keep it. With nullAt 1 and three devices, one is named and 2 are
        // counted as not listed.
        HostList list;
        *list.At(c.nullAt) = nullptr;
        EXPECT_EQ(Scan(list), c.names);
        EXPECT_EQ(*list.At(c.nullAt), nullptr);
        // A device that found no room is not registered either.
        EXPECT_EQ(Registry(), c.registry);
        const Lines lines = traces.Lines();
        if (c.lastTrace != nullptr) {
            EXPECT_EQ(lines.back(), c.lastTrace);
        } else {
            for (const std::string& line : lines) EXPECT_EQ(line.find("Host list ends"), std::string::npos) << line;
        }
    }
}

TEST_F(DeviceScan, ProbesAreListedByFullNameAndRegisteredByPosition)
{
    Probes(ProbeSections({111, 222}));
    HostList list;
    EXPECT_EQ(Scan(list), (Lines{"\\jlink\\ARM0\\SN:111", "\\jlink\\ARM1\\SN:222"}));
    // Unlike a serial port's, the two names differ: m_name carries the serial number,
    // m_virtual_name only the position.
    EXPECT_EQ(Registry(), (std::vector<Entry>{{kPipeProbe, "\\jlink\\ARM0\\SN:111", "\\jlink\\ARM0", 0},
                                              {kPipeProbe, "\\jlink\\ARM1\\SN:222", "\\jlink\\ARM1", 1}}));
    EXPECT_EQ(traces.Lines(), Join({kEndOfWalk, kEndOfWalk, kProbeLibraryLoaded, {"Total  0 serial com ports"}}));
    // A single call lists the probes; its max of 50 is not the limit on listed names, which is
    // twelve.
    EXPECT_EQ(ProbeCalls(), Lines{"JLINKARM_EMU_GetList hostIfs=1 max=50 -> 2"});
}

TEST_F(DeviceScan, SerialNumbersPrintSigned)
{
    // ProbeSections({}) adds nothing; the one probe takes its serial from extra_serial_base.
    // 4294967295 is 2^32 - 1, which a signed 32-bit number shows as -1.
    Probes(ProbeSections({}) + "attached = 1\nextra_serial_base = 4294967295\n");
    HostList list;
    EXPECT_EQ(Scan(list), (Lines{"\\jlink\\ARM0\\SN:-1"}));
}

TEST_F(DeviceScan, AtMostTwelveProbesAreListed)
{
    Probes("attached = 14\nextra_serial_base = 500\n");
    HostList list;
    const Lines names = Scan(list);
    ASSERT_EQ(names.size(), 12u);
    // Serials count up from 500, so the twelfth probe, at position 11, has 511; the last two are
    // left out.
    EXPECT_EQ(names.back(), "\\jlink\\ARM11\\SN:511");
    EXPECT_EQ(Registry().size(), 12u);
}

TEST_F(DeviceScan, SecondScanRegistersNothingNewAndKeepsHandles)
{
    Add(kBoot6124, "COM5", true);
    Add(kBoot2111, "COM7", true);
    Probes(ProbeSections({111}));
    HostList first;
    const Lines names = Scan(first);
    EXPECT_EQ(names, (Lines{"\\USBserial\\COM5", "COM7", "\\jlink\\ARM0\\SN:111", "COM5", "COM7"}));
    const std::vector<const CPipe*> pipes(g_pipeList.Entries().begin(), g_pipeList.Entries().end());
    // Five names but four pipes: COM7 is listed by a boot walk and by the COM walk and shares one
    // pipe, while COM5 has a USB pipe and a serial one.
    ASSERT_EQ(pipes.size(), 4u);
    HostList second;
    EXPECT_EQ(Scan(second), names);
    // Compares pointers: the same objects in the same order, so handles given out after the first
    // scan stay good.
    EXPECT_EQ(std::vector<const CPipe*>(g_pipeList.Entries().begin(), g_pipeList.Entries().end()), pipes);
    for (const CPipe* pipe : pipes) EXPECT_EQ(g_pipeList.CheckHandle(PipeHandle(pipe)), 0);
}

TEST_F(DeviceScan, SwappedProbesKeepTheirFirstPipes)
{
    Probes(ProbeSections({111, 222}));
    HostList first;
    Scan(first);
    Probes(ProbeSections({222, 111}));
    HostList second;
    EXPECT_EQ(Scan(second), (Lines{"\\jlink\\ARM0\\SN:222", "\\jlink\\ARM1\\SN:111"}));
    // The list shows what is attached now, while the registry keeps the first scan's pipes:
    // \jlink\ARM0 was already taken, so its pipe still has SN:111 in m_name.
    EXPECT_EQ(Registry(), (std::vector<Entry>{{kPipeProbe, "\\jlink\\ARM0\\SN:111", "\\jlink\\ARM0", 0},
                                              {kPipeProbe, "\\jlink\\ARM1\\SN:222", "\\jlink\\ARM1", 1}}));

    // The new full name names no pipe; the position reaches the probe now there.
    int handle = -1;
    unsigned char byFullName[] = "\\jlink\\ARM0\\SN:222";
    traces.Clear();
    object.QN37Boot_Open(byFullName, &handle);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(traces.Lines(), Lines{"\\jlink\\ARM0\\SN:222"});
    // Drops the calls logged by the two listings, so that the search below sees only those of the
    // open.
    std::remove((m_dir + "/calls.log").c_str());
    // Set to -1 so that the 0 expected below must come from Open.
    g_jlinkIndex = -1;
    unsigned char byPosition[] = "\\jlink\\ARM0";
    object.QN37Boot_Open(byPosition, &handle);
    EXPECT_EQ(g_jlinkIndex, 0);
    const Lines calls = ProbeCalls();
    // Serial 222 belongs to the probe now at position 0, not to the 111 in the pipe's m_name.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "JLINKARM_EMU_SelectByUSBSN 222 -> 0"), calls.end());
}

}  // namespace
