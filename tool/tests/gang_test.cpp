// Eight boards at once through the native korvo under umockdev-wrapper:
// four boot USB ports and four plain serial ports, each a board simulator
// behind a relay, so that every worker finds its board as on a station.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <sstream>

#include "support/data_pattern.h"
#include "support/temp_files.h"
#include "tool/tests/testbed_relay.h"

#include <umockdev.h>

namespace {

using json = nlohmann::json;
// Runs the real korvo program against eight simulated boards and judges it by exit code, output,
// station log and the boards' own events. The fixture creates a mock device tree, then starts one
// simulator per device and joins the two with a relay, so StartBoards has to come before a run.
// Short runs go through Korvo, which waits; tests that must interfere use Start, act on the
// process and then pass its wait status to Collect. Device names tie it together: BoardName gives
// the key by which records, table rows and worker processes are matched to a board.
constexpr int kBoards = 8;
// The image takes 20000 bytes from 0x20000000 and ends at 0x20004E1F, so the stamp lies well above
// it and a later verify of the image still matches.
constexpr char kStampAt[] = "0x20010000";

// Board k: a boot USB port (ttyACMk) for k < 4, else a plain FT232 port.
std::string TestbedDevices()
{
    // Each board becomes two records, the USB device and its tty below it, and an empty line ends
    // a record. Board 5, for example, is the device 1-6 with the node ttyUSB1.
    std::string text;
    for (int k = 0; k < kBoards; ++k) {
        const bool usb = k < kBoards / 2;
        const std::string dev = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(k + 1);
        const std::string tty = usb ? "ttyACM" + std::to_string(k) : "ttyUSB" + std::to_string(k - kBoards / 2);
        text += "P: " + dev + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
        text += usb ? std::string("A: idVendor=" BOOT_USB_VID_TEXT "\nA: idProduct=6124\n")
                    : std::string("A: idVendor=0403\nA: idProduct=6001\n");
        text += "A: serial=S" + std::to_string(k) + "\n\n";
        text += "P: " + dev + "/" + (usb ? "1-" + std::to_string(k + 1) + ":1.0" : tty) + "/tty/" + tty + "\nN: " +
                tty + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + tty + "\n\n";
    }
    return text;
}

// The name as the tool prints and accepts it. Boot USB ports carry a prefix before the node's
// path; StartBoards cuts it off again by looking for "/dev/".
std::string BoardName(int k)
{
    return k < kBoards / 2 ? "\\USBserial\\/dev/ttyACM" + std::to_string(k)
                           : "/dev/ttyUSB" + std::to_string(k - kBoards / 2);
}

struct Outcome {
    int exit;
    std::string out, err;
};

std::vector<json> JsonLines(const std::string& text)
{
    std::vector<json> records;
    std::istringstream in(text);
    // A line that is not complete JSON makes parse throw, so a torn or mixed record fails the
    // test. Empty text gives no records.
    for (std::string line; std::getline(in, line);) records.push_back(json::parse(line));
    return records;
}

// The table's row of a device.
std::string TableRow(const std::string& table, const std::string& device)
{
    std::istringstream in(table);
    // The space after the name keeps a device from matching a longer name that begins with it.
    // Without a matching row the result is empty.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(device + " ", 0) == 0) return line;
    return "";
}

class Gang : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(NewTestbed(m_bed, TestbedDevices().c_str()));
        m_image = m_dir.Path() + "/app.bin";
        WriteFile(m_image, std::string(reinterpret_cast<const char*>(Pattern(20000, 7).data()), 20000));
    }
    void TearDown() override
    {
        // The relays use both ends' descriptors, so they go before the slaves are closed. The
        // testbed, from which the master ends came, is released last.
        m_relays.clear();
        for (int fd : m_slaves) ::close(fd);
        m_boards.clear();
        g_object_unref(m_bed);
    }

    // The eight boards; `faults[k]` are board k's --fault options.
    void StartBoards(const std::map<int, std::vector<std::string>>& faults = {})
    {
        for (int k = 0; k < kBoards; ++k) {
            std::vector<std::string> extra;
            // Boards without an entry in the map start without faults. Each fault string becomes
            // two arguments, the option and its value.
            if (faults.count(k))
                for (const std::string& f : faults.at(k)) extra.insert(extra.end(), {"--fault", f});
            m_boards.push_back(StartOutsideTheTestbed(k < kBoards / 2 ? "usb" : "serial", "0", extra));
            // The simulator must be ready before its pseudo-terminal is opened further down.
            ASSERT_TRUE(m_boards.back()->Ready()) << m_boards.back()->StartOutput();
            const std::string node = BoardName(k).substr(BoardName(k).find("/dev/"));
            const int master = umockdev_testbed_get_dev_fd(m_bed, node.c_str());
            ASSERT_GE(master, 0) << node;
            m_slaves.push_back(::open(m_boards.back()->Pty().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
            ASSERT_GE(m_slaves.back(), 0);
            m_relays.push_back(std::make_unique<Relay>(master, m_slaves.back()));
        }
    }

    std::string Command(const std::string& args) const
    {
        // Runs share the same two output files, so a run's output has to be collected before the
        // next one starts.
        return std::string(KORVO_TOOL) + " " + args + " >" + m_dir.Path() + "/out.txt 2>" + m_dir.Path() + "/err.txt";
    }
    Outcome Collect(int status) const
    {
        // Exit is -1 when the process was ended by a signal and has no exit code of its own.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(m_dir.Path() + "/out.txt"),
                ReadFile(m_dir.Path() + "/err.txt")};
    }
    Outcome Korvo(const std::string& args) const { return Collect(std::system(Command(args).c_str())); }

    // korvo started in the background, by a shell that becomes it.
    pid_t Start(const std::string& args) const
    {
        const pid_t pid = fork();
        if (pid == 0) {
            // The exec replaces the shell, so the returned pid is korvo's: a signal sent to it
            // reaches korvo, and its children are the workers.
            execl("/bin/sh", "sh", "-c", ("exec " + Command(args)).c_str(), static_cast<char*>(nullptr));
            // Reached only if the shell could not be started. It leaves at once, without running
            // the exit handlers copied from the test process.
            _exit(127);
        }
        return pid;
    }

    std::string GangLine(const std::string& extra) const
    {
        return "--device all --log " + m_dir.Path() + "/station.log " + extra + " load " + m_image +
               " --addr 0x20000000";
    }
    std::vector<json> LogRecords() const { return JsonLines(ReadFile(m_dir.Path() + "/station.log")); }

    UMockdevTestbed* m_bed = nullptr;
    TempDir m_dir;
    std::string m_image;
    std::vector<std::unique_ptr<BoardSim>> m_boards;
    std::vector<int> m_slaves;
    std::vector<std::unique_ptr<Relay>> m_relays;
};

// Every board loads and verifies its image and gets the next counter value
// in the order the boards are taken, three at a time; the log and the
// table say so.
TEST_F(Gang, EveryBoardLoadsAndGetsTheNextStampInOrder)
{
    StartBoards();
    const Outcome run = Korvo(GangLine("--jobs 3 --json --stamp " + std::string(kStampAt) + ":serial32=1000"));
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::vector<json> records = JsonLines(run.out);
    ASSERT_EQ(records.size(), size_t(kBoards)) << run.out;
    std::set<std::string> devices;
    for (int k = 0; k < kBoards; ++k) {
        // Stamps follow the order of the records: record 0 has 1000 and record 7 has 1007. Which
        // board comes at which place is left open, so the names are collected in a set and checked
        // afterwards.
        devices.insert(records[k]["device"].get<std::string>());
        EXPECT_EQ(records[k]["outcome"], "ok") << records[k];
        EXPECT_EQ(records[k]["bytes"], 20000);
        EXPECT_EQ(records[k]["stamp"], 1000 + k);
    }
    for (int k = 0; k < kBoards; ++k) EXPECT_EQ(devices.count(BoardName(k)), 1u) << BoardName(k);

    // Each board holds the image and its own stamp: read back apart.
    for (int k = 0; k < kBoards; ++k) {
        const std::string device = records[k]["device"];
        // The quotes are needed because the boot USB names contain backslashes, which the shell
        // would otherwise remove.
        const Outcome verify = Korvo("--device '" + device + "' verify " + m_image + " --addr 0x20000000");
        EXPECT_EQ(verify.exit, 0) << device << verify.err;
        const Outcome word = Korvo("--device '" + device + "' read " + kStampAt + " --width 32 --json");
        ASSERT_EQ(word.exit, 0) << word.err;
        EXPECT_EQ(json::parse(word.out)["value"], 1000 + k) << device;
    }

    // The expected hash comes from a separate program, not from korvo's own code. It is 64 hex
    // digits long, and the cut also drops the line end.
    std::system(("sha256sum " + m_image + " | cut -c1-64 >" + m_dir.Path() + "/sum.txt").c_str());
    const std::string expected = ReadFile(m_dir.Path() + "/sum.txt").substr(0, 64);
    // The log's records come as the boards finish.
    std::map<std::string, json> stampOf;
    // Keyed by device, because the log's order may differ from that of the output.
    for (const json& r : records) stampOf[r["device"]] = r["stamp"];
    const std::vector<json> log = LogRecords();
    ASSERT_EQ(log.size(), size_t(kBoards));
    for (const json& r : log) {
        EXPECT_EQ(r["outcome"], "ok");
        EXPECT_EQ(r["image"], m_image);
        EXPECT_EQ(r["sha256"], expected);
        EXPECT_EQ(r["stamp"]["value"], stampOf.at(r["device"])) << r;
        EXPECT_TRUE(r["time"].is_string());
    }
}

// A board whose link breaks mid-transfer and one that never answers fail on
// their own; the six others load and verify; the exit code is the highest
// and the summary names both with why.
TEST_F(Gang, FailingAndSilentBoardsNeitherStopNorSpoilTheOthers)
{
    StartBoards({{1, {"hangup=3,for=0"}}, {6, {"silent-after=0"}}});
    const Outcome run = Korvo(GangLine(""));
    EXPECT_EQ(run.exit, 3) << run.err;
    EXPECT_NE(run.err.find("2 of 8 boards failed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("  " + BoardName(1) + " ("), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("  " + BoardName(6) + " ("), std::string::npos) << run.err;
    for (int k = 0; k < kBoards; ++k) {
        const bool ok = k != 1 && k != 6;
        // Boot USB boards log a raw block write and serial boards a finished XMODEM transfer. The
        // two faulty boards must show neither, which proves that they failed before their data was
        // in.
        EXPECT_EQ(m_boards[k]->HasEvent(k < kBoards / 2 ? "raw block write" : "xmodem receive: done"), ok) << k;
        // For a missing row the search finds nothing, so this also proves that failed boards are
        // listed.
        EXPECT_EQ(TableRow(run.out, BoardName(k)).rfind(BoardName(k) + " ", 0), 0u) << run.out;
        EXPECT_NE(TableRow(run.out, BoardName(k)).find(ok ? " ok " : " failed "), std::string::npos) << run.out;
    }
    const std::vector<json> log = LogRecords();
    ASSERT_EQ(log.size(), size_t(kBoards));
    for (const json& r : log) {
        const bool bad = r["device"] == BoardName(1) || r["device"] == BoardName(6);
        EXPECT_EQ(r["outcome"], bad ? "failed" : "ok") << r;
        EXPECT_EQ(r["message"].is_string(), bad) << r;
    }
}

pid_t WorkerOf(pid_t gang, const std::string& device)
{
    // The kernel lists the children per thread; the main thread has the same number as the
    // process, hence the pid twice.
    std::istringstream children(ReadFile("/proc/" + std::to_string(gang) + "/task/" + std::to_string(gang) +
                                         "/children"));
    for (pid_t child; children >> child;) {
        const std::string line = ReadFile("/proc/" + std::to_string(child) + "/cmdline");
        // Arguments in cmdline are separated by zero bytes, so a zero on both sides matches the
        // device as one whole argument. The length is given because a string built from "\0" alone
        // would be empty.
        if (line.find(std::string("\0", 1) + device + std::string("\0", 1)) != std::string::npos) return child;
    }
    // Also the result while the worker has not been started yet, which is why the caller asks
    // repeatedly.
    return -1;
}

// A worker killed mid-transfer is a failed board of its own; the log keeps
// what it held and gains one whole record per board.
TEST_F(Gang, AKilledWorkerLeavesEightWholeRecords)
{
    StartBoards({{5, {"hangup=2,for=0"}}});
    WriteFile(m_dir.Path() + "/station.log", "{\"earlier\":true}\n");
    const pid_t gang = Start(GangLine("--board-timeout 600"));
    pid_t worker = -1;
    // Waits up to 400 times 25 ms, 10 seconds in all, for the worker to appear.
    for (int i = 0; i < 400 && worker <= 0; ++i) {
        ::usleep(25000);
        worker = WorkerOf(gang, BoardName(5));
    }
    ASSERT_GT(worker, 0);
    while (!m_boards[5]->HasEvent("fault hangup")) ::usleep(25000);
    ::kill(worker, SIGKILL);
    int status = 0;
    ::waitpid(gang, &status, 0);
    const Outcome run = Collect(status);
    // 137 is 128 plus signal 9, the way a shell reports a killed process.
    EXPECT_EQ(run.exit, 137) << run.err;
    EXPECT_NE(run.err.find(BoardName(5) + " (the worker was killed (signal 9))"), std::string::npos) << run.err;
    const std::vector<json> log = LogRecords();
    // Eight new records follow the line that was there before, and the loop below starts at 1 to
    // skip it.
    ASSERT_EQ(log.size(), size_t(kBoards + 1));
    EXPECT_EQ(log[0], json({{"earlier", true}}));
    int failed = 0;
    for (size_t i = 1; i < log.size(); ++i) failed += log[i]["outcome"] == "failed";
    EXPECT_EQ(failed, 1);
}

// Ctrl-C ends every worker and names the boards left incomplete.
TEST_F(Gang, InterruptedRunNamesTheIncompleteBoards)
{
    StartBoards({{2, {"hangup=1,for=0"}}, {7, {"hangup=1,for=0"}}});
    // With eight jobs no board has to wait for a free place, so boards 2 and 7 can both be held in
    // their fault when the signal is sent.
    const pid_t gang = Start(GangLine("--jobs 8"));
    while (!m_boards[2]->HasEvent("fault hangup") || !m_boards[7]->HasEvent("fault hangup")) ::usleep(25000);
    ::kill(gang, SIGINT);
    int status = 0;
    ::waitpid(gang, &status, 0);
    const Outcome run = Collect(status);
    // 130 is 128 plus signal 2, the interrupt.
    EXPECT_EQ(run.exit, 130) << run.err;
    const size_t said = run.err.find("interrupted: ");
    ASSERT_NE(said, std::string::npos) << run.err;
    // Only the text from "interrupted: " on is searched, so a board named earlier in the error
    // output does not count.
    const std::string incomplete = run.err.substr(said);
    EXPECT_NE(incomplete.find(BoardName(2)), std::string::npos) << incomplete;
    EXPECT_NE(incomplete.find(BoardName(7)), std::string::npos) << incomplete;
}

}  // namespace
