// Runs under umockdev-wrapper: a testbed of described devices stands in for
// /sys and the udev database, and each described tty is a pty. The board
// simulator serves the pty behind the boot device's port through a relay, so
// the native korvo finds and loads a board as it would a real one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "automation/korvodll.h"
#include "automation/pipe_registry.h"
#include "support/board_sim.h"
#include "tool/tests/testbed_relay.h"
#include "discovery/udev_ports.h"
#include "tool/image.h"
#include "wiring/scan.h"

// After the product headers: glib leaves their TRUE and FALSE alone.
#include <umockdev.h>

namespace {

using json = nlohmann::json;

const char kDevices[] =
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_device\n"
    "A: idVendor=" BOOT_USB_VID_TEXT
    "\n"
    "A: idProduct=6124\n"
    "A: serial=B0001\n"
    "A: product=QN37 Boot\n"
    "\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_interface\n"
    "E: DRIVER=cdc_acm\n"
    "\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/tty/ttyACM0\n"
    "N: ttyACM0\n"
    "E: SUBSYSTEM=tty\n"
    "E: DEVNAME=/dev/ttyACM0\n"
    "\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_device\n"
    "A: idVendor=" BOOT_USB_VID_TEXT
    "\n"
    "A: idProduct=2111\n"
    "A: serial=B0002\n"
    "\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM1\n"
    "N: ttyACM1\n"
    "E: SUBSYSTEM=tty\n"
    "E: DEVNAME=/dev/ttyACM1\n"
    "\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_device\n"
    "A: idVendor=0403\n"
    "A: idProduct=6001\n"
    "A: serial=FT42\n"
    "A: product=FT232R USB UART\n"
    "\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/ttyUSB0/tty/ttyUSB0\n"
    "N: ttyUSB0\n"
    "E: SUBSYSTEM=tty\n"
    "E: DEVNAME=/dev/ttyUSB0\n"
    "\n"
    "P: /devices/platform/serial8250\n"
    "E: SUBSYSTEM=platform\n"
    "E: DRIVER=serial8250\n"
    "\n"
    "P: /devices/platform/serial8250/tty/ttyS4\n"
    "N: ttyS4\n"
    "E: SUBSYSTEM=tty\n"
    "E: DEVNAME=/dev/ttyS4\n"
    "A: type=4\n"
    "\n"
    "P: /devices/platform/serial8250/tty/ttyS5\n"
    "N: ttyS5\n"
    "E: SUBSYSTEM=tty\n"
    "E: DEVNAME=/dev/ttyS5\n"
    "A: type=0\n"
    "\n"
    "P: /devices/virtual/tty/tty7\n"
    "N: tty7\n"
    "E: SUBSYSTEM=tty\n"
    "E: DEVNAME=/dev/tty7\n";

const char kBoot[] = "\\USBserial\\/dev/ttyACM0";

class Object final : public KORVODLL {
public:
    Object() = default;
};

struct Outcome {
    int exit;
    std::string out, err;
};

class UdevDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(NewTestbed(m_bed, kDevices));
        devtable::Reset();
        g_pipeList.DropAll();
    }
    void TearDown() override
    {
        g_pipeList.DropAll();
        g_object_unref(m_bed);
    }

    // korvo in a child process, which inherits the testbed.
    Outcome Korvo(const std::string& args, const std::string& environment = "")
    {
        const std::string out = m_dir.Path() + "/out.txt", err = m_dir.Path() + "/err.txt";
        const std::string command = environment + " " + KORVO_TOOL + " " + args + " >" + out + " 2>" + err;
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
    }

    UMockdevTestbed* m_bed = nullptr;
    TempDir m_dir;
};

// Boot ports by their hardware ID alone, every other present port with the
// COM-port interface; absent UARTs and virtual terminals are left out.
TEST_F(UdevDiscovery, DescribedPortsFillTheDeviceTable)
{
    devtable::Table table;
    ASSERT_EQ(LoadUdevPorts(table), 4);
    struct Expected {
        const char* node;
        const char* instanceId;
        bool usb, comPort;
    } expected[] = {
        {"/dev/ttyACM0", "USB\\VID_" BOOT_USB_VID_TEXT "&PID_6124\\B0001", true, false},
        {"/dev/ttyACM1", "USB\\VID_" BOOT_USB_VID_TEXT "&PID_2111\\B0002", true, false},
        {"/dev/ttyS4", "PLATFORM\\TTYS4", false, true},
        {"/dev/ttyUSB0", "USB\\VID_0403&PID_6001\\FT42", true, true},
    };
    for (size_t i = 0; i < 4; ++i) {
        const devtable::Device& d = table.devices[i];
        EXPECT_EQ(d.portName, std::optional<std::string>(expected[i].node));
        EXPECT_EQ(d.instanceId, expected[i].instanceId);
        EXPECT_EQ(d.usbEnumerated, expected[i].usb) << expected[i].node;
        EXPECT_EQ(d.comPortInterface, expected[i].comPort) << expected[i].node;
        EXPECT_EQ(d.locationInfo.value_or("").rfind("USB", 0) == 0, expected[i].usb) << expected[i].node;
    }
    EXPECT_EQ(table.devices[0].friendlyName, std::optional<std::string>("QN37 Boot (/dev/ttyACM0)"));
}

// The product's own scan over those ports: the 6124 port as a USB boot
// port, the 2111 port by its plain name, then the COM-port walk.
TEST_F(UdevDiscovery, TheScanListsThemInItsOrder)
{
    LoadUdevPorts(devtable::Current());
    std::vector<std::vector<unsigned char>> room(16, std::vector<unsigned char>(300, 0));
    unsigned char* list[16];
    for (int i = 0; i < 16; ++i) list[i] = room[i].data();
    Object object;
    object.QN37Boot_Scan(reinterpret_cast<unsigned char*>(list));
    std::vector<std::string> names;
    for (int i = 0; i < 16 && list[i] != nullptr; ++i) names.emplace_back(reinterpret_cast<char*>(list[i]));
    EXPECT_EQ(names, (std::vector<std::string>{kBoot, "/dev/ttyACM1", "/dev/ttyS4", "/dev/ttyUSB0"}));
}

TEST_F(UdevDiscovery, KorvoListsTheBoardsAndTheProbe)
{
    const std::string scenario = m_dir.Path() + "/probe.scenario";
    WriteFile(scenario, "[probe 4711]\nfamily = 14\n");
    const Outcome run = Korvo("list --json");
    ASSERT_EQ(run.exit, 0) << run.err;
    const json devices = json::parse(run.out)["devices"];
    ASSERT_EQ(devices.size(), 4u) << run.out;
    EXPECT_EQ(devices[0], json({{"name", kBoot}, {"kind", "boot-usb"}}));
    EXPECT_EQ(devices[1]["name"], "/dev/ttyACM1");
    EXPECT_EQ(devices[3]["name"], "/dev/ttyUSB0");

    // The probe library is found by dlopen on LD_LIBRARY_PATH, as a real one.
    const Outcome withProbe = Korvo("list --json", "KORVO_PROBE_SCENARIO=" + scenario);
    ASSERT_EQ(withProbe.exit, 0) << withProbe.err;
    const json probed = json::parse(withProbe.out)["devices"];
    ASSERT_EQ(probed.size(), 5u) << withProbe.out;
    EXPECT_EQ(probed[2], json({{"name", "\\jlink\\ARM0\\SN:4711"}, {"kind", "probe"}, {"serial", 4711}}));
}

TEST_F(UdevDiscovery, KorvoLoadsRunsAndReadsTheOneBootDevice)
{
    const int master = umockdev_testbed_get_dev_fd(m_bed, "/dev/ttyACM0");
    ASSERT_GE(master, 0);
    std::unique_ptr<BoardSim> started = StartOutsideTheTestbed("usb");
    BoardSim& board = *started;
    ASSERT_TRUE(board.Ready());
    const int slave = ::open(board.Pty().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    {
        Relay relay(master, slave);
        const std::string elf = std::string(KORVO_TOOL_FIXTURES) + "/cortexm.elf";
        const Outcome load = Korvo("load " + elf + " --go --verbose");
        EXPECT_EQ(load.exit, 0) << load.err;
        EXPECT_NE(load.err.find(std::string("using ") + kBoot + ", the one boot device attached"), std::string::npos)
            << load.err;
        EXPECT_NE(load.out.find("verified"), std::string::npos) << load.out;
        EXPECT_NE(load.out.find("started at 0x20000000"), std::string::npos) << load.out;

        // A pipe gives its bytes once: what was checked is what is sent.
        const std::string hexFile = std::string(KORVO_TOOL_FIXTURES) + "/cortexm-objcopy.hex";
        const Outcome piped = Korvo("load /dev/stdin --format ihex --go --json < " + hexFile);
        EXPECT_EQ(piped.exit, 0) << piped.err;
        const Image checked = LoadImage(hexFile, std::nullopt, std::nullopt);
        if (piped.exit == 0) {
            EXPECT_EQ(json::parse(piped.out)["bytes"], checked.Bytes()) << piped.out;
            EXPECT_EQ(json::parse(piped.out)["go"], 0x20000000u) << piped.out;
        }

        const Image image = LoadImage(elf, std::nullopt, std::nullopt);
        const Outcome back = Korvo("read 0x20002000 16 --json");
        ASSERT_EQ(back.exit, 0) << back.err;
        std::string hex;
        char pair[3];
        for (size_t i = 0; i < 16; ++i) {
            std::snprintf(pair, sizeof pair, "%02X", image.segments[1].data[i]);
            hex += pair;
        }
        EXPECT_EQ(json::parse(back.out)["data"], hex);

        EXPECT_EQ(Korvo("write 0x20003000 0xBEEF --width 16").exit, 0);
        EXPECT_EQ(Korvo("read 0x20003000 --width 16").out, "0x20003000: 0xBEEF\n");
        EXPECT_EQ(Korvo("verify " + elf).exit, 0);
        EXPECT_EQ(Korvo("write 0x20002001 0x00 --width 8").exit, 0);
        const Outcome mismatch = Korvo("verify " + elf);
        EXPECT_EQ(mismatch.exit, 4);
        EXPECT_NE(mismatch.err.find("verify failed at 0x20002001"), std::string::npos) << mismatch.err;
        EXPECT_EQ(Korvo("go 0x20000100").exit, 0);
    }
    ::close(slave);
    EXPECT_TRUE(board.HasEvent("go 20000000"));
    EXPECT_TRUE(board.HasEvent("go 20000100"));
    EXPECT_TRUE(board.HasEvent("command S20000000,"));
}

// A plain serial port is named by its device node and opens as a serial
// link: XMODEM blocks through it.
TEST_F(UdevDiscovery, KorvoLoadsThroughAPlainPortByItsDeviceNode)
{
    const int master = umockdev_testbed_get_dev_fd(m_bed, "/dev/ttyUSB0");
    ASSERT_GE(master, 0);
    std::unique_ptr<BoardSim> started = StartOutsideTheTestbed("serial");
    BoardSim& board = *started;
    ASSERT_TRUE(board.Ready());
    const int slave = ::open(board.Pty().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    {
        Relay relay(master, slave);
        const std::string elf = std::string(KORVO_TOOL_FIXTURES) + "/cortexm.elf";
        const Outcome load = Korvo("--device /dev/ttyUSB0 load " + elf);
        EXPECT_EQ(load.exit, 0) << load.err;
        EXPECT_NE(load.out.find("verified"), std::string::npos) << load.out;
    }
    ::close(slave);
    EXPECT_TRUE(board.HasEvent("xmodem receive: done"));
}

// A serial device node that udev does not list (here a pseudo-terminal;
// a link to one, as socat makes, in tests/wine/sim) opens when named, as a
// plain serial port; what is no device node still gets the list of the
// known names.
TEST_F(UdevDiscovery, KorvoOpensADeviceNodeThatUdevDoesNotList)
{
    std::unique_ptr<BoardSim> started = StartOutsideTheTestbed("serial");
    BoardSim& board = *started;
    ASSERT_TRUE(board.Ready());
    const Outcome write = Korvo("--device " + board.Pty() + " write 0x20000000 0x12345678");
    EXPECT_EQ(write.exit, 0) << write.err;
    const Outcome read = Korvo("--device " + board.Pty() + " read 0x20000000 --width 32");
    EXPECT_EQ(read.exit, 0) << read.err;
    EXPECT_NE(read.out.find("0x12345678"), std::string::npos) << read.out;
    EXPECT_EQ(Korvo("list").out.find(board.Pty()), std::string::npos) << "named, not listed";

    const Outcome file = Korvo("--device " + m_dir.Path() + "/out.txt read 0x20000000");
    EXPECT_EQ(file.exit, 2) << file.err;
    EXPECT_NE(file.err.find("/dev/ttyUSB0"), std::string::npos) << file.err;
}

// Ctrl-C stops a load between two calls, as under Windows: the tool says
// how far it got and exits 130, and the board gets no more blocks.
TEST_F(UdevDiscovery, KorvoStopsALoadBetweenCallsOnCtrlC)
{
    const int master = umockdev_testbed_get_dev_fd(m_bed, "/dev/ttyUSB0");
    ASSERT_GE(master, 0);
    // At 115200 baud 64 KiB take about six seconds.
    std::unique_ptr<BoardSim> started = StartOutsideTheTestbed("serial", "115200");
    BoardSim& board = *started;
    ASSERT_TRUE(board.Ready());
    const int slave = ::open(board.Pty().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    const std::string image = m_dir.Path() + "/image.bin", err = m_dir.Path() + "/err.txt";
    WriteFile(image, std::string(64 * 1024, '\x5A'));
    int status = 0;
    {
        Relay relay(master, slave);
        // The monitor's route: the relay carries bytes, not the line's rate, so no faster rate would hold.
        const std::string command = std::string("exec ") + KORVO_TOOL + " --device /dev/ttyUSB0 --rom load " + image +
                                    " --addr 0x20000000 --go 2>" + err;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 3000 && !board.HasEvent("command S"); ++i) ::usleep(10000);
        EXPECT_TRUE(board.HasEvent("command S"));
        ::kill(pid, SIGINT);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    ::close(slave);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::string message = ReadFile(err);
    size_t blocks = 0;
    for (const std::string& e : board.Events()) blocks += e.rfind("command S", 0) == 0;
    EXPECT_NE(message.find("korvo: interrupted: stopped between two calls with " + std::to_string(blocks * 4096) +
                           " bytes written and 0 verified"),
              std::string::npos)
        << message;
    EXPECT_LT(blocks, 16u);
    EXPECT_FALSE(board.HasEvent("go 20000000"));
}

// The probe, found through the library that dlopen loads, takes the same
// commands; its target lives as long as the korvo process.
TEST_F(UdevDiscovery, KorvoLoadsAndRunsThroughTheProbe)
{
    const std::string scenario = m_dir.Path() + "/probe.scenario", log = m_dir.Path() + "/probe.log";
    WriteFile(scenario, "[probe 4711]\nfamily = 14\nmem = 0x400E0740 0x8A5C07C1\nmem = 0x20000100 0xCAFEF00D\n");
    const std::string env = "KORVO_PROBE_SCENARIO=" + scenario + " KORVO_PROBE_LOG=" + log;
    const std::string elf = std::string(KORVO_TOOL_FIXTURES) + "/arm.elf";
    const Outcome load = Korvo("--device '\\jlink\\ARM0' load " + elf + " --go", env);
    ASSERT_EQ(load.exit, 0) << load.err;
    EXPECT_NE(load.out.find(", verified"), std::string::npos) << load.out;
    const Image image = LoadImage(elf, std::nullopt, std::nullopt);
    char started[64];
    std::snprintf(started, sizeof started, "started at 0x%08X", *image.entry);
    EXPECT_NE(load.out.find(started), std::string::npos) << load.out;
    EXPECT_NE(ReadFile(log).find("JLINKARM_Go "), std::string::npos);
    const Outcome word = Korvo("--device '\\jlink\\ARM0' read 0x20000100 --width 32", env);
    EXPECT_EQ(word.out, "0x20000100: 0xCAFEF00D\n") << word.err;
    const Outcome two = Korvo("read 0x20000100 --width 32", env);
    EXPECT_EQ(two.exit, 2);
    EXPECT_NE(two.err.find("2 boot devices are attached"), std::string::npos) << two.err;
}

}  // namespace
