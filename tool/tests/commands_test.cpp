/*
 * Runs the complete tool inside the test process through RunTool, with a fake session and a fake
 * loader link in place of hardware, and checks the exit code, both output streams and the exact
 * calls made. A test sets up the fake target, runs a command line, then reads the target's memory
 * and call log. That target outlives a single run, so memory, counters and the log carry over to
 * the next run in the same test unless cleared. The second fixture adds what the serial loader
 * route needs: a UART identity in memory and the loader's image.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fake_link.h"
#include "fake_session.h"
#include "tool/commands.h"
#include "tool/flash_builtin.h"

namespace {

using json = nlohmann::json;
using Lines = std::vector<std::string>;

const char kBoot[] = "\\USBserial\\COM6";
const char kProbe[] = "\\jlink\\ARM0\\SN:600123456";

struct Outcome {
    int exit;
    std::string out, err;
};

// GoogleTest builds a new fixture object for each test, so the target, the loader and the
// temporary directory start fresh there; within one test they are shared by all runs.
class Tool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/korvo-tool-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_target.devices = {kBoot, "COM5"};
        // The fake target advances m_now and the tool reads the same variable through ToolIo, so
        // elapsed times come out exact and no test has to sleep.
        m_target.clock = &m_now;
    }
    void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }

    // Runs one command line with fresh output streams. The terminal flag feeds both terminal
    // fields of ToolIo. The clock and the interrupt check are wrapped in lambdas that look at the
    // members when called, so a test can replace m_interrupted between runs.
    Outcome Run(const Lines& args, bool terminal = false)
    {
        std::ostringstream out, err;
        ToolIo io{out, err, terminal, terminal, [this] { return m_now; }, [this] { return m_interrupted(); }};
        // The request is stored before the hook runs, and a new FakeSession is made over the same
        // m_target, which is how state survives from one run to the next.
        SessionFactory factory = [this](const SessionRequest& request, std::ostream&) {
            m_request = request;
            if (m_onSession) m_onSession();
            return std::unique_ptr<Session>(new FakeSession(m_target));
        };
        const int exit = RunTool(args, io, factory, FakeLinks(m_target, m_loader));
        return {exit, out.str(), err.str()};
    }

    // Writes a file in the test's directory and returns its path. The temporary stream closes at
    // the end of its statement, so the content is complete before the path is used. A second call
    // with the same name replaces the content, which the tests that change a file after its check
    // depend on.
    std::string File(const std::string& name, const std::string& content)
    {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Reads the fake memory directly, without adding to the call log. An address that was not
    // written gives 0xFF, the value a read through the tool shows for it too, so an untouched gap
    // differs from written zeros.
    std::string Memory(uint32_t address, size_t size) const
    {
        std::string bytes;
        for (size_t i = 0; i < size; ++i) {
            auto it = m_target.memory.find(address + static_cast<uint32_t>(i));
            bytes += static_cast<char>(it == m_target.memory.end() ? 0xFF : it->second);
        }
        return bytes;
    }

    // Counts the logged calls that begin with the prefix. Because the match is tied to the start,
    // "Open" does not count "Link Open", while a shortened address such as "WriteBlock 0x2000"
    // takes in the blocks from 0x20000000 to 0x2000FFFF.
    size_t Count(const std::string& prefix) const
    {
        return static_cast<size_t>(std::count_if(m_target.calls.begin(), m_target.calls.end(),
                                                 [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }

    std::string m_dir;
    FakeTarget m_target;
    FakeLoader m_loader;
    SessionRequest m_request;
    std::function<void()> m_onSession;  // between the checking pass and the first call
    std::function<bool()> m_interrupted = [] { return false; };
    double m_now = 100.0;
};

// Makes test data in which neighbouring pages differ. The term i * 7 alone would repeat every 256
// bytes; i / 256 shifts each page by one, so byte 0 is 0 and byte 256 is 1792 + 1 = 1793, cut to
// 1. A block written to the wrong place within 64 KiB is thus noticed.
std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

// A command line with its expected exit code and a piece of text that must appear on standard
// error; the rest of the error text is left open.
struct BadInput {
    Lines args;
    int exit;
    std::string message;
};

// Bad input ends the tool before any session exists, so nothing reaches a
// target; the message names what is wrong.
TEST_F(Tool, BadInputIsRefusedBeforeAnySession)
{
    // The bytes of the first record add up to 0x0E, so its checksum has to be 0xF2. This file says
    // 0xF1 and is refused; good.hex below has the right value.
    const std::string badHex = File("bad.hex", ":0400000001020304F1\n:00000001FF\n");
    const std::string raw = File("image.bin", "abcd");
    const std::string goodHex = File("good.hex", ":0400000001020304F2\n:00000001FF\n");
    // Exit code 1 stands for a wrong command line and 5 for a file that cannot be used. Some cases
    // sit on a limit: 1K from 0xFFFFFF00 would end at 0x100000300, beyond 32 bits. /proc/self/exe
    // is the running test program, which on a 64-bit host is an ELF file with the wrong class byte
    // at offset 4.
    const BadInput cases[] = {
        {{}, 1, "A subcommand is required"},
        {{"frobnicate"}, 1, "frobnicate"},
        {{"read", "zz"}, 1, "address 'zz' is not a number"},
        {{"read", "0x20000001", "--width", "32"}, 1, "address 0x20000001 is not aligned for 32-bit access"},
        {{"read", "0", "--width", "12"}, 1, "12"},
        {{"read", "0", "0"}, 1, "length must be 1 to"},
        {{"read", "0", "1Q"}, 1, "length '1Q' is not a size"},
        {{"read", "0xFFFFFF00", "1K"}, 1, "runs past the end of the address space"},
        {{"read", "0", "4", "--width", "8"}, 1, "--width reads one value"},
        {{"read", "0", "16", "-o", "/nonexistent/dir/out.bin"}, 5, "/nonexistent/dir/out.bin: cannot be written"},
        {{"write", "0x20000000", "0x1FF", "--width", "8"}, 1, "value 0x1FF does not fit in 8 bits"},
        {{"write", "0x20000002", "1"}, 1, "not aligned for 32-bit access"},
        {{"write", "0x20000000"}, 1, "VALUE is required"},
        {{"load"}, 1, "FILE is required"},
        {{"load", m_dir + "/missing.hex"}, 5, "missing.hex: cannot be opened"},
        {{"load", badHex}, 5, "bad.hex:line 1: bad checksum"},
        {{"verify", badHex}, 5, "bad.hex:line 1: bad checksum"},
        {{"load", raw}, 1, "image.bin: a raw binary needs --addr"},
        {{"load", raw, "--addr", "0xZZ"}, 1, "--addr '0xZZ' is not a number"},
        {{"load", goodHex, "--addr", "0x1000"}, 1, "--addr places raw images only; " + goodHex + " is ihex"},
        {{"verify", raw, "--format", "raw"}, 1, "image.bin: a raw binary needs --addr"},
        {{"load", goodHex, "--go", "later"}, 1, "--go address 'later' is not a number"},
        {{"load", "/proc/self/exe", "--format", "elf"}, 5, "exe:offset 4: not a 32-bit ELF file"},
        {{"load", goodHex, "--format", "coff"}, 1, "coff"},
        {{"go", "somewhere"}, 1, "address 'somewhere' is not a number"},
        {{"list", "--swd", "--jtag"}, 1, "excludes"},
        {{"--baud", "600", "read", "0", "64K"}, 1, "600 not in range 1200 to 3000000"},
        {{"--baud", "fast", "read", "0", "64K"}, 1, "fast"},
        {{"--baud", "921600", "--rom", "read", "0", "64K"}, 1, "excludes"},
    };
    // The arguments are joined into a line so that a failing check shows which case it came from.
    // The session counter is not reset between the cases, so it has to stay at zero through the
    // whole table.
    for (const BadInput& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        const Outcome o = Run(c.args);
        EXPECT_EQ(o.exit, c.exit) << line << "\n" << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << line << "\n" << o.err;
        EXPECT_EQ(m_target.sessions, 0) << line;
    }
}

// In a case, either opened or message is set. The loop reads message only when opened is null and
// passes it on as a C string, so a case with both null would not work.
struct Selection {
    Lines devices;
    int exit;
    const char* opened;   // the name opened, or null
    const char* message;  // in the error, or null
};

TEST_F(Tool, OneBootDeviceIsChosenAndSeveralAreRefused)
{
    // Probes and boot USB ports count as boot devices, plain COM ports do not. That is why one
    // probe next to COM1 is chosen, a doubled COM7 does no harm, and a boot port beside a probe is
    // refused with both names in the message.
    const Selection cases[] = {
        {{kBoot, "COM5"}, 0, kBoot, nullptr},
        {{"COM1", kProbe}, 0, kProbe, nullptr},
        {{kBoot, "COM7", "COM7"}, 0, kBoot, nullptr},
        {{kBoot, kProbe, "COM5"},
         2,
         nullptr,
         "2 boot devices are attached; give one with --device: \\USBserial\\COM6 "
         "\\jlink\\ARM0\\SN:600123456"},
        {{"COM1", "COM5"}, 2, nullptr, "no boot device is attached; give one with --device: COM1 COM5"},
        {{}, 2, nullptr, "no boot device is attached (nothing is attached)"},
    };
    for (const Selection& c : cases) {
        m_target.devices = c.devices;
        m_target.calls.clear();
        const Outcome o = Run({"read", "0x20000000", "--width", "32"});
        EXPECT_EQ(o.exit, c.exit) << o.err;
        if (c.opened) {
            EXPECT_EQ(Count(std::string("Open ") + c.opened), 1u) << o.err;
        } else {
            // A refusal happens after the scan but before an open, so no device is touched when
            // the choice is unclear.
            EXPECT_EQ(Count("Open"), 0u);
            EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        }
    }
}

struct OpenFailure {
    const char* name;
    std::vector<std::string> said;  // the DLL's traces during the open
    const char* message;
};

// A device that does not open: the sentence tells a board that did not
// answer from a name that nobody lists.
TEST_F(Tool, ANamedDeviceThatDoesNotOpenSaysWhy)
{
    // The sentence depends on two facts: whether the scan lists the name, and what was traced
    // during the open. COM9 is unlisted and silent, so it is reported as not attached. /dev/ttyS9
    // is unlisted too, but its trace shows that a port was reached, so the board is named instead.
    // COM5 without traces is merely attached and not openable.
    const OpenFailure cases[] = {
        {"COM9", {"CreateFile failed"}, "'COM9' did not open: no device of that name is attached; known names: "
                                        "\\USBserial\\COM6 COM5"},
        {"COM5", {"ReadPipe Timeout!", "The board did not answer"},
         "'COM5' did not open: the board did not answer; check that it is powered, in its boot monitor"},
        {"/dev/ttyS9", {"The board did not answer"},
         "'/dev/ttyS9' did not open: the board did not answer (the scan does not list it)"},
        {"COM5", {}, "'COM5' did not open: it is attached but could not be opened"},
    };
    for (const OpenFailure& c : cases) {
        m_target.calls.clear();
        // Both settings are replaced for each case, so a refusal or a trace from the previous name
        // does not leak into this one.
        m_target.refused = {c.name};
        m_target.openTraces = {{c.name, c.said}};
        const Outcome o = Run({"go", "0x20000000", "--device", c.name});
        EXPECT_EQ(o.exit, 2);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(Count("Go"), 0u);
    }

    // A name the scan does not list still goes to the DLL, which may know it.
    m_target.refused.clear();
    // The scan list still holds just the boot port and COM5, so this name is unknown to it; the
    // run succeeds because the open itself is the test of a name.
    const Outcome probe = Run({"go", "0x20000000", "--device", "\\jlink\\ARM0"});
    EXPECT_EQ(probe.exit, 0) << probe.err;
    EXPECT_EQ(Count("Go 0x20000000"), 1u);
}

// Windows port names ignore case and may carry the \\.\ prefix; a device
// node is a path and is taken as given.
TEST_F(Tool, PortNamesAreMatchedAsWindowsMatchesThem)
{
    m_target.devices = {kBoot, "COM5", "/dev/ttyUSB0"};
    // The first name is what the user types, the second what must reach the open. The last pair
    // keeps its lower case although the scan lists /dev/ttyUSB0, because the two are different
    // paths.
    const std::pair<const char*, const char*> cases[] = {
        {"com5", "COM5"},
        {"\\\\.\\COM5", "COM5"},
        {"\\\\.\\com5", "COM5"},
        {"\\usbserial\\com6", kBoot},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/ttyusb0", "/dev/ttyusb0"},
    };
    for (const auto& c : cases) {
        m_target.calls.clear();
        Run({"--device", c.first, "go", "0x20000000"});
        // The arrow in the prefix marks the end of the name, so COM5 would not be mistaken for a
        // longer name such as COM55.
        EXPECT_EQ(Count(std::string("Open ") + c.second + " -> "), 1u) << c.first;
    }
}

// A run through the probe that does not come back names the run time-out;
// the same err_code on a serial link keeps the link's sentence.
TEST_F(Tool, AProbeRunThatDoesNotComeBackNamesTheRunTimeout)
{
    m_target.devices = {kProbe, "COM5"};
    // Stays set for both runs, so the two sentences differ by the kind of device alone. The first
    // run needs no --device, since the probe is the one boot device beside a plain port.
    m_target.goErr = kErrLink;
    const Outcome probe = Run({"go", "0x20000000"});
    EXPECT_EQ(probe.exit, 3);
    EXPECT_NE(probe.err.find("starting at 0x20000000: the code did not stop within the run time-out (61445) and the "
                             "DLL closed the link: give a longer --run-timeout"),
              std::string::npos)
        << probe.err;
    const Outcome serial = Run({"--device", "COM5", "go", "0x20000000"});
    EXPECT_EQ(serial.exit, 3);
    EXPECT_NE(serial.err.find("the link failed (61445) and the DLL closed it"), std::string::npos) << serial.err;
}

// What the tool cannot do is said, not left out: probes beyond the DLL's
// list, probe options for a port that is no probe.
TEST_F(Tool, WhatIsLeftOutOrIgnoredIsSaid)
{
    m_target.devices = {kProbe};
    // The numbers in the warning come from this trace and not from the list, which has a single
    // probe here: 15 attached less 12 listed leaves 3.
    m_target.scanTraces = {"15 J-Link probes attached, only the first 12 are listed"};
    const Outcome list = Run({"list"});
    EXPECT_EQ(list.exit, 0);
    EXPECT_NE(list.err.find("korvo: warning: 15 probes are attached and the DLL lists the first 12: 3 left out"),
              std::string::npos)
        << list.err;
    m_target.scanTraces.clear();
    // With the trace gone the same command must be silent, which shows that the warning is not
    // printed as a matter of course.
    EXPECT_EQ(Run({"list"}).err, "");

    m_target.devices = {kBoot, "COM5", kProbe};
    const Outcome serial = Run({"--device", "COM5", "--swd", "--speed", "4000", "go", "0x20000000"});
    EXPECT_EQ(serial.exit, 0);
    EXPECT_NE(serial.err.find("korvo: warning: --swd, --speed applies to probes only: ignored for COM5"),
              std::string::npos)
        << serial.err;
    // The same options on a probe give no warning, as they apply there.
    EXPECT_EQ(Run({"--device", kProbe, "--swd", "--speed", "4000", "go", "0x20000000"}).err, "");
    EXPECT_NE(Run({"--device", kBoot, "--baud", "460800", "go", "0"}).err.find(
                  "korvo: warning: --baud applies to plain serial ports only: ignored for \\USBserial\\COM6"),
              std::string::npos);
}

// Settings reach the DLL before the device opens, the speed right after.
TEST_F(Tool, LinkSettingsPrecedeTheOpen)
{
    // The options are scattered before and after the subcommand on purpose: the order of the calls
    // below comes from the tool, not from the command line.
    const Outcome o = Run({"--usb-comm-type", "1", "--swd", "--run-timeout", "5", "go", "0x20000000", "--speed", "4000",
                           "--verbose", "--trace"});
    ASSERT_EQ(o.exit, 0) << o.err;
    EXPECT_TRUE(m_request.verbose);
    EXPECT_TRUE(m_request.trace);
    // The speed call carries the handle 7 that the open returned, so it cannot come earlier; the
    // other three settings need no handle and are made ahead of the scan. The list is compared
    // whole, so an additional call would fail the test as well.
    const Lines expected{
        "UsbCommType 1",     "JlinkInterface 1", "JlinkTimeout 5", "Scan", "Open \\USBserial\\COM6 -> 7",
        "JlinkSpeed 7 4000", "Go 0x20000000",    "Close 7"};
    EXPECT_EQ(m_target.calls, expected);
    EXPECT_NE(o.err.find("using \\USBserial\\COM6, the one boot device attached"), std::string::npos) << o.err;

    m_target.calls.clear();
    ASSERT_EQ(Run({"go", "0x20000000", "--jtag"}).exit, 0);
    // --jtag selects interface 0 where --swd selected 1. Being the first call also shows that the
    // USB setting is not sent when its option is absent.
    EXPECT_EQ(m_target.calls.front(), "JlinkInterface 0");
}

// A 64 KiB segment goes in 4 KiB calls, is read back the same way, and the
// image starts where asked.
TEST_F(Tool, LoadWritesInChunksVerifiesAndStarts)
{
    const std::string data = Pattern(65536);
    const std::string raw = File("image.bin", data);
    const Outcome o = Run({"load", raw, "--addr", "0x20000000", "--go", "0x20000100"});
    ASSERT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(Memory(0x20000000, data.size()), data);
    // 65536 bytes in pieces of 4096 make 16 calls, and the last one begins at 0x20000000 + 15 *
    // 4096 = 0x2000F000. Verification reads the same 16 pieces.
    EXPECT_EQ(Count("WriteBlock"), 16u);
    EXPECT_EQ(Count("WriteBlock 0x2000F000 4096"), 1u);
    EXPECT_EQ(Count("ReadBlock"), 16u);
    // The start is the last thing done before the device is closed, so it follows the verification
    // and not just the write.
    EXPECT_EQ(m_target.calls[m_target.calls.size() - 2], "Go 0x20000100");
    EXPECT_EQ(m_target.calls.back(), "Close 7");
    EXPECT_NE(o.out.find("loaded 65536 bytes in "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(", verified in "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("started at 0x20000100"), std::string::npos) << o.out;

    m_target.calls.clear();
    // The log was cleared above, so the zero counts below belong to this run: --no-verify drops
    // the reads, and without --go nothing is started.
    const Outcome unverified = Run({"load", raw, "--addr", "0x20000000", "--no-verify"});
    ASSERT_EQ(unverified.exit, 0) << unverified.err;
    EXPECT_EQ(Count("ReadBlock"), 0u);
    EXPECT_EQ(Count("Go"), 0u);
    EXPECT_NE(unverified.out.find("not verified"), std::string::npos) << unverified.out;
}

// The type 04 record sets the upper half of the address to 0x2000, so the data records at 0x0000
// and 0x1000 land at 0x20000000 and 0x20001000. Read low byte first, the first one holds
// 0x20004000 and 0x20000005, the stack pointer and the entry of a Cortex-M vector table.
TEST_F(Tool, LoadOfAHexFileWritesOnlyItsSegmentsAndGoesToItsVectorTable)
{
    // Two records apart: the vector table at 0x20000000, one word at 0x20001000.
    const std::string hex = File("image.hex",
                                 ":020000042000DA\n"
                                 ":08000000004000200500002073\n"
                                 ":04100000DEADBEEFB4\n"
                                 ":00000001FF\n");
    // A bare --go passes on the address of the table, 0x20000000, and not the entry address stored
    // inside it.
    const Outcome o = Run({"load", hex, "--go"});
    ASSERT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(Count("WriteBlock 0x20000000 8"), 1u);
    EXPECT_EQ(Count("WriteBlock 0x20001000 4"), 1u);
    EXPECT_EQ(Count("WriteBlock"), 2u);
    EXPECT_EQ(Memory(0x20000008, 4), std::string(4, '\xFF'));  // the gap stays unwritten
    EXPECT_EQ(Count("Go 0x20000000"), 1u);
}

// The checking pass reads the file once; what is sent is what was checked,
// even when the file changes (or, like a pipe, cannot be read again).
TEST_F(Tool, TheImageSentIsTheOneChecked)
{
    const std::string hex = File("image.hex", ":0400000001020304F2\n:00000001FF\n");
    // The hook fires when the session is made, after the check. The replacement is itself a valid
    // record with other bytes, so reading the file again would not fail but would send 05 06 07
    // 08.
    m_onSession = [&] { File("image.hex", ":0400000005060708E2\n:00000001FF\n"); };
    const Outcome o = Run({"load", hex, "then", "verify", hex});
    ASSERT_EQ(o.exit, 0) << o.err;
    // The same line also verifies the file and succeeds, so verify compares with the checked
    // content too and not with what is on the disk by then.
    EXPECT_EQ(Memory(0, 4), "\x01\x02\x03\x04");

    File("image.hex", ":0400000001020304F2\n:00000001FF\n");
    // An emptied file stands for a pipe that has been drained: a second read would find no bytes.
    m_onSession = [&] { File("image.hex", ""); };
    const Outcome raw = Run({"load", hex, "--format", "ihex", "--go"});
    ASSERT_EQ(raw.exit, 0) << raw.err;
    // The log was not cleared between the runs, so the two calls are one from each.
    EXPECT_EQ(Count("WriteBlock 0x00000000 4"), 2u);
    EXPECT_NE(raw.out.find("loaded 4 bytes"), std::string::npos) << raw.out;
}

// Here err is the code the fake reports, and closes tells whether the DLL drops the handle with
// it. closedByTool says whether a Close call must follow, which depends on both.
struct Failure {
    int err;
    bool closes;
    int exit;
    const char* message;
    bool closedByTool;
};

// Each err_code becomes its sentence and exit code; a link the DLL kept is
// closed by the tool, one it closed is left alone.
TEST_F(Tool, TransferFailuresBecomeSentencesAndExitCodes)
{
    const std::string raw = File("image.bin", Pattern(20000));
    // The same link error appears twice, closed by the DLL and still open, and gives different
    // sentences and a different number of Close calls. A bad handle means that there is nothing
    // left to close, and its exit code is 2, as for a device that did not open.
    const Failure cases[] = {
        {kErrBlockTransfer, false, 3,
         "writing 4096 bytes at 0x20001000: the block transfer failed after its retries (61444): check the cable and "
         "the baud rate",
         true},
        {kErrLink, true, 3, "the link failed (61445) and the DLL closed it: check the board and the cable", false},
        {kErrLink, false, 3, "the link failed (61445) and is still open", true},
        {kErrBadHandle, false, 2, "the device is no longer open (61441): list the devices and open it again", false},
    };
    for (const Failure& c : cases) {
        m_target.calls.clear();
        // Block calls count from zero, so 1 is the second one, at 0x20000000 + 4096 = 0x20001000.
        // The image needs five calls, hence two writes in the log prove that the load stopped at
        // the failure.
        m_target.failBlockCall = 1;
        m_target.failErr = c.err;
        m_target.failureCloses = c.closes;
        const Outcome o = Run({"load", raw, "--addr", "0x20000000", "--go"});
        EXPECT_EQ(o.exit, c.exit) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(Count("WriteBlock"), 2u);
        EXPECT_EQ(Count("ReadBlock"), 0u);
        EXPECT_EQ(Count("Go"), 0u);
        EXPECT_EQ(Count("Close"), c.closedByTool ? 1u : 0u) << o.err;
    }
}

// The last three counts are the calls expected in the log when the run has ended, by kind.
struct Interruption {
    Lines args;
    size_t afterCalls;  // Ctrl-C once the log holds this many calls
    const char* message;
    size_t writes, reads, goes;
};

// Ctrl-C stops at the next call boundary: nothing more is sent, the device
// is closed, and the tool says how far it got, with exit 130.
TEST_F(Tool, AnInterruptStopsBetweenCallsAndSaysHowFarItGot)
{
    const std::string raw = File("image.bin", Pattern(65536));
    // The limits count log entries, Scan and Open included. 2 + 3 gives three blocks, 3 * 4096 =
    // 12288 bytes; 2 + 16 + 2 gives a full write and 8192 bytes read back. With 2 + 16 + 16 the
    // image is complete and verified, yet the start is still held back. In the last case the first
    // go is the third entry, so the message speaks of the second command.
    const Interruption cases[] = {
        // Scan, Open, then three blocks.
        {{"load", raw, "--addr", "0x20000000", "--go"}, 5, "stopped between two calls with 12288 bytes written and 0 verified",
         3, 0, 0},
        {{"load", raw, "--addr", "0x20000000", "--go"}, 2 + 16 + 2,
         "stopped between two calls with 65536 bytes written and 8192 verified", 16, 2, 0},
        {{"load", raw, "--addr", "0x20000000", "--go"}, 2 + 16 + 16,
         "stopped between two calls with 65536 bytes written and 65536 verified", 16, 16, 0},
        {{"read", "0x20000000", "64K", "-o", m_dir + "/back.bin"}, 3, "stopped between two calls with 4096 bytes read",
         0, 1, 0},
        {{"go", "0x20000000", "then", "go", "0x20000100"}, 3, "interrupted before anything was sent", 0, 0, 1},
    };
    for (const Interruption& c : cases) {
        m_target.calls.clear();
        // The test is "at least", so the interrupt stays raised after its first moment, as the log
        // can only grow.
        m_interrupted = [&] { return m_target.calls.size() >= c.afterCalls; };
        const Outcome o = Run(c.args);
        EXPECT_EQ(o.exit, 130) << o.err;
        EXPECT_NE(o.err.find("korvo: interrupted"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(Count("WriteBlock"), c.writes) << o.err;
        EXPECT_EQ(Count("ReadBlock"), c.reads) << o.err;
        EXPECT_EQ(Count("Go"), c.goes) << o.err;
        EXPECT_EQ(m_target.calls.back(), "Close 7");
    }

    m_target.calls.clear();
    // Two blocks of 4096 bytes give the 8192 below. The interrupt is reported as a JSON document
    // on standard output, with the same two figures as the text.
    m_interrupted = [&] { return Count("WriteBlock") == 2; };
    const Outcome o = Run({"load", raw, "--addr", "0x20000000", "--json"});
    EXPECT_EQ(o.exit, 130);
    const json record = json::parse(o.out);
    EXPECT_EQ(record["command"], "load");
    EXPECT_EQ(record["error"]["exit_code"], 130);
    EXPECT_EQ(record["error"]["written"], 8192);
    EXPECT_EQ(record["error"]["verified"], 0);
}

// A start that fails after a good load reports the load all the same, in
// text and in JSON, and the failure with its own exit code.
TEST_F(Tool, ALoadWhoseStartFailsStillReportsTheLoad)
{
    const std::string raw = File("image.bin", Pattern(5000));
    // Affects the start alone, so the write and the verification before it succeed. It stays set
    // for the JSON run as well.
    m_target.goErr = kErrLink;
    const Outcome text = Run({"load", raw, "--addr", "0x20000000", "--go"});
    EXPECT_EQ(text.exit, 3);
    EXPECT_NE(text.out.find("loaded 5000 bytes in "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(", verified in "), std::string::npos) << text.out;
    // The load line must be there without a claim that the code runs.
    EXPECT_EQ(text.out.find("started at"), std::string::npos) << text.out;
    EXPECT_NE(text.err.find("starting at 0x20000000: the link failed (61445)"), std::string::npos) << text.err;

    const Outcome o = Run({"load", raw, "--addr", "0x20000000", "--go", "--json"});
    EXPECT_EQ(o.exit, 3);
    std::istringstream lines(o.out);
    std::string line;
    std::vector<json> records;
    while (std::getline(lines, line)) records.push_back(json::parse(line));
    // The load and its failed start share one record: the load's figures are filled in, go is
    // null, and error holds the exit code. A reader of the output therefore does not have to join
    // two lines.
    ASSERT_EQ(records.size(), 1u) << o.out;
    EXPECT_EQ(records[0]["command"], "load");
    EXPECT_EQ(records[0]["bytes"], 5000);
    EXPECT_EQ(records[0]["verified"], true);
    EXPECT_TRUE(records[0]["go"].is_null());
    EXPECT_EQ(records[0]["error"]["exit_code"], 3);
}

TEST_F(Tool, VerifyNamesTheFirstDifferenceWithBothValues)
{
    const std::string raw = File("image.bin", Pattern(9000));
    // Two bytes are damaged as they are written, and the message must name the lower address. Both
    // lie in the third block, which starts at 0x20002000, so the search inside a block matters
    // here.
    m_target.corruptOnWrite = {{0x20002123, 0x54}, {0x20002200, 0x00}};
    const Outcome o = Run({"load", raw, "--addr", "0x20000000"});
    // The offset 0x2123 is 8483, and 8483 * 7 + 33 = 59414, whose low byte is 0x16. It differs
    // from the damaged value 0x54, as it must for the case to mean something.
    const uint8_t expected = static_cast<uint8_t>(Pattern(9000)[0x2123]);
    char message[96];
    std::snprintf(message, sizeof message, "verify failed at 0x20002123: the image has 0x%02X, the target 0x54",
                  expected);
    EXPECT_EQ(o.exit, 4);
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;

    // Works on the memory the failed load left behind, damage included, and so finds the same
    // address without writing.
    const Outcome alone = Run({"verify", raw, "--addr", "0x20000000", "--json"});
    EXPECT_EQ(alone.exit, 4);
    // 9000 bytes take three calls, 4096 + 4096 + 808. The log still covers the load, so a write by
    // verify would raise the count.
    EXPECT_EQ(Count("WriteBlock"), 3u);  // only the load wrote
    const json result = json::parse(alone.out);
    EXPECT_EQ(result["error"]["exit_code"], 4);
    EXPECT_EQ(result["error"]["address"], 0x20002123u);
    EXPECT_EQ(result["error"]["expected"], expected);
    EXPECT_EQ(result["error"]["actual"], 0x54);

    // The second load overwrites the damaged bytes, so the following verify has a matching target.
    m_target.corruptOnWrite.clear();
    ASSERT_EQ(Run({"load", raw, "--addr", "0x20000000", "--quiet"}).exit, 0);
    const Outcome match = Run({"verify", raw, "--addr", "0x20000000"});
    EXPECT_EQ(match.exit, 0) << match.err;
    EXPECT_NE(match.out.find("verified 9000 bytes in"), std::string::npos) << match.out;
}

TEST_F(Tool, JsonOutputOfEachCommandParses)
{
    // The last probe has a negative serial. As an unsigned 32-bit number it is 4294967296 - 5 =
    // 4294967291, which is 0xFFFFFFFB.
    m_target.devices = {kBoot, "COM5", kProbe, "\\jlink\\ARM1\\SN:-5"};
    json list = json::parse(Run({"list", "--json"}).out);
    ASSERT_EQ(list["devices"].size(), 4u);
    // Whole objects are compared, so a field too many fails too: a boot port and a serial port
    // carry no serial field.
    EXPECT_EQ(list["devices"][0], json({{"name", kBoot}, {"kind", "boot-usb"}}));
    EXPECT_EQ(list["devices"][1], json({{"name", "COM5"}, {"kind", "serial"}}));
    EXPECT_EQ(list["devices"][2], json({{"name", kProbe}, {"kind", "probe"}, {"serial", 600123456u}}));
    EXPECT_EQ(list["devices"][3]["serial"], 0xFFFFFFFBu);  // the DLL prints serials signed

    m_target.devices = {kBoot};
    // The bytes are stored low byte first, so a 32-bit read gives 0x12345678, while the block read
    // below prints them in address order as 78563412. Its last two bytes were not written and come
    // back as FF.
    m_target.memory = {{0x20000010, 0x78}, {0x20000011, 0x56}, {0x20000012, 0x34}, {0x20000013, 0x12}};
    json word = json::parse(Run({"read", "0x20000010", "--width", "32", "--json"}).out);
    EXPECT_EQ(word["value"], 0x12345678u);
    EXPECT_EQ(word["address"], 0x20000010u);
    EXPECT_EQ(word["device"], kBoot);
    json block = json::parse(Run({"read", "0x20000010", "6", "--json"}).out);
    EXPECT_EQ(block["data"], "78563412FFFF");
    EXPECT_EQ(block["bytes"], 6);

    const std::string raw = File("image.bin", Pattern(5000));
    json load = json::parse(Run({"load", raw, "--addr", "0x20000000", "--go", "--json"}).out);
    EXPECT_EQ(load["format"], "raw");
    EXPECT_EQ(load["bytes"], 5000);
    EXPECT_EQ(load["verified"], true);
    EXPECT_EQ(load["go"], 0x20000000u);
    EXPECT_EQ(load["segments"], json::array({json({{"address", 0x20000000u}, {"bytes", 5000}})}));
    EXPECT_TRUE(load["seconds"].is_number());

    json go = json::parse(Run({"--device", "COM5", "go", "0x20000000", "--json"}).out);
    // Complete comparison again: the record of a go holds these three fields and nothing else.
    EXPECT_EQ(go, json({{"command", "go"}, {"device", "COM5"}, {"address", 0x20000000u}}));
    json missing = json::parse(Run({"load", m_dir + "/none.hex", "--json"}).out);
    EXPECT_EQ(missing["error"]["exit_code"], 5);
    EXPECT_NE(missing["error"]["message"].get<std::string>().find("none.hex: cannot be opened"), std::string::npos);
}

TEST_F(Tool, ReadShowsAHexDumpWithAsciiOrWritesAFile)
{
    // The space after \x7f is needed: a hex escape takes in as many hex digits as follow, and
    // would swallow ABCD. The 20 bytes end with B, four of them falling into the second row of the
    // dump.
    for (uint32_t i = 0; i < 20; ++i)
        m_target.memory[0x20000000 + i] = static_cast<uint8_t>("Hello, board!\n\x01\x02\x7f ABCD"[i]);
    const Outcome o = Run({"read", "0x20000000", "20"});
    ASSERT_EQ(o.exit, 0) << o.err;
    // The short second row is padded so that its text column stays in line with the first. Control
    // characters and 0x7F appear as dots, a space as itself. The dump has standard output to
    // itself; the summary goes to standard error.
    EXPECT_EQ(o.out,
              "20000000  48 65 6C 6C 6F 2C 20 62  6F 61 72 64 21 0A 01 02  |Hello, board!...|\n"
              "20000010  7F 20 41 42                                       |. AB|\n");
    EXPECT_NE(o.err.find("read 20 bytes at 0x20000000 in"), std::string::npos) << o.err;

    const std::string path = m_dir + "/dump.bin";
    // The length may be given in hex: 0x14 is the same 20 bytes. With a file as the destination,
    // the summary moves to standard output.
    const Outcome file = Run({"read", "0x20000000", "0x14", "-o", path});
    ASSERT_EQ(file.exit, 0) << file.err;
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, Memory(0x20000000, 20));
    EXPECT_NE(file.out.find("to " + path), std::string::npos) << file.out;

    // Bytes 2 and 3 are both the letter l, 0x6C, so this shows the width and the format of the
    // line but not the byte order.
    const Outcome half = Run({"read", "0x20000002", "--width", "16"});
    EXPECT_EQ(half.out, "0x20000002: 0x6C6C\n");
}

// "-o -" is standard output: the bytes alone there, the summary on
// standard error; next to --json it is refused.
TEST_F(Tool, ReadToADashWritesTheBytesToStandardOutput)
{
    // 300 steps of 3 pass through all 256 byte values, zero and both line-end characters among
    // them, so a translated or added byte would break the comparison.
    for (uint32_t i = 0; i < 300; ++i) m_target.memory[0x20000000 + i] = static_cast<uint8_t>(i * 3);
    const Outcome o = Run({"read", "0x20000000", "300", "-o", "-"});
    ASSERT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.out, Memory(0x20000000, 300));
    EXPECT_NE(o.err.find("read 300 bytes at 0x20000000 in "), std::string::npos) << o.err;
    // Neither the test's directory nor the working directory may hold a file called "-", which
    // would mean that the dash was taken as a name.
    EXPECT_FALSE(std::ifstream(m_dir + "/-").good());
    EXPECT_FALSE(std::ifstream("-").good());

    const Outcome json = Run({"read", "0x20000000", "300", "-o", "-", "--json"});
    EXPECT_EQ(json.exit, 1);
    EXPECT_NE(json.err.find("-o - and --json both want standard output"), std::string::npos) << json.err;
}

TEST_F(Tool, WriteStoresOneValueOfTheGivenWidth)
{
    // The three writes use addresses 0, 2 and 4 bytes on, each aligned for its width. The third
    // leaves the width out, which means 32 bits, and gives the largest value in decimal.
    ASSERT_EQ(Run({"write", "0x20000000", "0xA5", "--width", "8"}).exit, 0);
    ASSERT_EQ(Run({"write", "0x20000002", "0xBEEF", "--width", "16"}).exit, 0);
    ASSERT_EQ(Run({"write", "0x20000004", "4294967295"}).exit, 0);
    // Byte 1 was not written and reads 0xFF, and 0xBEEF lies low byte first. The last four bytes
    // would be 0xFF even without a write, so the Write32 count below is what proves that one.
    EXPECT_EQ(Memory(0x20000000, 8), std::string("\xA5\xFF\xEF\xBE\xFF\xFF\xFF\xFF", 8));
    EXPECT_EQ(Count("Write8 0x20000000 0xA5"), 1u);
    EXPECT_EQ(Count("Write16 0x20000002 0xBEEF"), 1u);
    EXPECT_EQ(Count("Write32 0x20000004 0xFFFFFFFF"), 1u);
}

// Progress, driven by a clock that each block call moves on by 0.4 s: plain
// lines when not on a terminal, a bar redrawn in place on one, and nothing
// for a transfer that is over within the first second.
TEST_F(Tool, ProgressShowsOnlyForLongTransfers)
{
    // 16 blocks at 0.4 s make 6.4 s, and 4096 / 0.4 is 10 KiB/s. The first report comes at 1.2 s,
    // after three blocks: 12288 of 65536 bytes is 18.75 percent, shown as 18, and the remaining
    // 53248 bytes need 5.2 s, shown as 5.
    const std::string raw = File("image.bin", Pattern(65536));
    m_target.secondsPerBlock = 0.4;
    const Outcome plain = Run({"load", raw, "--addr", "0x20000000", "--no-verify"});
    ASSERT_EQ(plain.exit, 0) << plain.err;
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);
    EXPECT_NE(plain.err.find("load: 12288/65536 bytes  18% 10.0 KiB/s 5 s left\n"), std::string::npos) << plain.err;
    const size_t lines = static_cast<size_t>(std::count(plain.err.begin(), plain.err.end(), '\n'));
    EXPECT_EQ(lines, 5u);  // at 1.2, 2.4, 3.6, 4.8 and 6.0 s
    EXPECT_NE(plain.out.find("loaded 65536 bytes in 6.40 s (10.0 KiB/s), not verified"), std::string::npos)
        << plain.out;

    const Outcome bar = Run({"load", raw, "--addr", "0x20000000", "--no-verify"}, true);
    ASSERT_EQ(bar.exit, 0);
    // The bar is 30 characters wide; 18.75 percent of it is 5.6, which is cut to five marks. The
    // carriage return takes the cursor back so that the next state overwrites this one.
    EXPECT_NE(bar.err.find("\rload [#####.........................] 12288/65536 bytes  18%"), std::string::npos)
        << bar.err;
    EXPECT_NE(bar.err.find("[##############################] 65536/65536 bytes 100%"), std::string::npos) << bar.err;
    // The finished bar ends its line, so that later messages do not run into it.
    EXPECT_EQ(bar.err.back(), '\n');

    // Now 32 calls, writes and reads, take 0.32 s in all, so no progress is due.
    m_target.secondsPerBlock = 0.01;
    const Outcome quick = Run({"load", raw, "--addr", "0x20000000"});
    EXPECT_EQ(quick.err, "");
    // Back to the slow clock: the transfer is long enough for progress again, so the silence is
    // due to --quiet.
    m_target.secondsPerBlock = 0.4;
    const Outcome quiet = Run({"load", raw, "--addr", "0x20000000", "--quiet"});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
}

// The write and the verify are timed apart; JSON gives both and the total.
TEST_F(Tool, TheLoadSummaryGivesTheWriteAndTheVerifyTime)
{
    const std::string raw = File("image.bin", Pattern(65536));
    // 16 calls of 0.25 s make 4 s for the write and 4 s for the verification, and 65536 / 4 is
    // 16384 bytes a second. A quarter has an exact binary form, so the sums carry no rounding
    // error.
    m_target.secondsPerBlock = 0.25;
    const Outcome text = Run({"load", raw, "--addr", "0x20000000"});
    ASSERT_EQ(text.exit, 0) << text.err;
    EXPECT_EQ(text.out, "loaded 65536 bytes in 4.00 s (16.0 KiB/s), verified in 4.00 s (16.0 KiB/s)\n");

    const json o = json::parse(Run({"load", raw, "--addr", "0x20000000", "--json"}).out);
    EXPECT_DOUBLE_EQ(o["write"]["seconds"], 4.0);
    EXPECT_DOUBLE_EQ(o["write"]["bytes_per_second"], 16384.0);
    EXPECT_DOUBLE_EQ(o["verify"]["seconds"], 4.0);
    EXPECT_DOUBLE_EQ(o["seconds"], 8.0);
    // The overall rate counts the image once over both phases, 65536 / 8, and so is half of the
    // rate of a single phase.
    EXPECT_DOUBLE_EQ(o["bytes_per_second"], 8192.0);

    const json unverified = json::parse(Run({"load", raw, "--addr", "0x20000000", "--json", "--no-verify"}).out);
    // The field stays in the record as null when there was no verification, so a reader can tell
    // the two cases apart without looking for a missing key.
    EXPECT_TRUE(unverified["verify"].is_null());
    EXPECT_DOUBLE_EQ(unverified["seconds"], 4.0);
}

TEST_F(Tool, ListShowsEachDeviceWithItsKind)
{
    // The boot device's port COM6 is also a plain COM port to the scan.
    m_target.devices = {kBoot, "COM5", "COM5", kProbe, "com6"};
    // Five names come from the scan and three are shown: the second COM5 is dropped, and com6 is
    // recognised as the boot device's port although its case differs.
    const Outcome o = Run({"list"});
    ASSERT_EQ(o.exit, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out,
              "NAME                      KIND           SERIAL\n"
              "\\USBserial\\COM6           boot USB port\n"
              "COM5                      serial port\n"
              "\\jlink\\ARM0\\SN:600123456  probe          600123456\n");
    const Outcome verbose = Run({"list", "--verbose", "--json"});
    EXPECT_NE(verbose.err.find("com6 is the boot device's USB port \\USBserial\\com6: the scan lists it twice, the "
                               "tool once"),
              std::string::npos)
        << verbose.err;
    EXPECT_EQ(json::parse(verbose.out)["devices"].size(), 3u);
    // COM6 is merged away only when its boot name is in the same scan. Alone it must remain
    // usable, or a board could vanish from the list.
    m_target.devices = {"COM6", "COM5"};
    EXPECT_EQ(Run({"go", "0", "--device", "COM6"}).exit, 0);  // without its boot name it stays a port
    m_target.devices.clear();
    EXPECT_EQ(Run({"list"}).out, "no device attached\n");
}

// Commands chained with "then" share one session and one open device, and
// the whole line is checked before the first command runs.
TEST_F(Tool, ChainedCommandsRunOnOneOpenDevice)
{
    // The write goes to offset 0x40, inside the 100 bytes just loaded, as a parameter for the code
    // would. It has to come after the load, which would overwrite it, and before the start.
    const std::string raw = File("applet.bin", Pattern(100));
    const Outcome o =
        Run({"--device", kBoot, "load", raw, "--addr", "0x20001000", "--no-verify", "then", "write", "0x20001040",
             "0x20010000", "then", "go", "0x20001000", "then", "read", "0x20001040", "--width", "32"});
    ASSERT_EQ(o.exit, 0) << o.err;
    // One Scan, one Open and one Close surround four commands. No ReadBlock appears because of
    // --no-verify.
    const Lines expected{"Scan",
                         "Open \\USBserial\\COM6 -> 7",
                         "WriteBlock 0x20001000 100",
                         "Write32 0x20001040 0x20010000",
                         "Go 0x20001000",
                         "Read32 0x20001040",
                         "Close 7"};
    EXPECT_EQ(m_target.calls, expected);
    EXPECT_NE(o.out.find("0x20001040: 0x20010000\n"), std::string::npos) << o.out;

    m_target.calls.clear();
    const Outcome json = Run({"--json", "write", "0x20000000", "1", "then", "read", "0x20000000", "--width", "8"});
    ASSERT_EQ(json.exit, 0) << json.err;
    std::istringstream lines(json.out);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(json::parse(first)["command"], "write");
    EXPECT_EQ(json::parse(second)["value"], 1);

    m_target.calls.clear();
    // Earlier runs in this test have opened sessions, so the count is remembered and compared
    // instead of expected to be zero.
    const int sessions = m_target.sessions;
    // In each case the first go is valid and the fault comes later in the line, yet that go must
    // not be sent: a half-run chain could leave the board in a state nobody asked for.
    const BadInput refused[] = {
        {{"go", "0x20000000", "then", "read", "zz"}, 1, "address 'zz' is not a number"},
        {{"go", "0x20000000", "then", "load", m_dir + "/none.hex"}, 5, "none.hex: cannot be opened"},
        {{"go", "0x20000000", "then", "go", "1", "--device", "COM5"}, 1, "--device belongs before the first 'then'"},
        {{"go", "0x20000000", "then"}, 1, "A subcommand is required"},
    };
    for (const BadInput& c : refused) {
        const Outcome bad = Run(c.args);
        EXPECT_EQ(bad.exit, c.exit) << bad.err;
        EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
    }
    EXPECT_EQ(m_target.sessions, sessions);
    EXPECT_TRUE(m_target.calls.empty());

    // A failing command ends the line; the device is closed all the same.
    m_target.failBlockCall = 0;
    // With the first block call failing, the load stops at once and the go behind it is skipped,
    // so code that arrived incomplete is not started.
    m_target.failErr = kErrBlockTransfer;
    const Outcome failed = Run({"load", raw, "--addr", "0x20001000", "then", "go", "0x20001000"});
    EXPECT_EQ(failed.exit, 3);
    EXPECT_EQ(Count("Go"), 0u);
    EXPECT_EQ(m_target.calls.back(), "Close 7");
}

TEST_F(Tool, VersionGivesTheToolsAndTheDllsVersion)
{
    // Both version lines must come without a scan or an open, so the command works with no board
    // attached.
    const Outcome o = Run({"--version"});
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.out, std::string("korvo ") + kToolVersion + "\nKORVO_DLL 1.0.0.2 (fake)\n");
    EXPECT_TRUE(m_target.calls.empty());
}

// With --json every document is one line, errors too, so that each line of
// the output parses alone.
TEST_F(Tool, JsonIsOneDocumentPerLine)
{
    const std::string raw = File("image.bin", Pattern(100));
    // Block calls are counted across the commands of a line, reads and writes together. The
    // 16-byte read is number 0 and passes, the first block of the load is number 1 and fails; the
    // single-value write is not a block call.
    m_target.failBlockCall = 1;
    m_target.failErr = kErrBlockTransfer;
    const Outcome o = Run({"--json", "write", "0x20000000", "1", "then", "read", "0x20000000", "16", "then", "load",
                           raw, "--addr", "0x20000000"});
    EXPECT_EQ(o.exit, 3);
    std::istringstream lines(o.out);
    std::vector<json> records;
    for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
    // The commands that finished before the failure keep their records, and the failing one adds
    // its own, error included.
    ASSERT_EQ(records.size(), 3u) << o.out;
    EXPECT_EQ(records[0]["command"], "write");
    EXPECT_EQ(records[1]["command"], "read");
    EXPECT_EQ(records[2]["command"], "load");
    EXPECT_EQ(records[2]["error"]["exit_code"], 3);
    const std::string one = Run({"--json", "go", "0x20000000"}).out;
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 1) << one;
}

TEST_F(Tool, HelpListsTheCommandsAndTheExitCodes)
{
    // Only pieces of the text are looked for, so the wording may change around them, but the
    // commands, the options and the exit codes must be mentioned. Help needs no session.
    const Outcome o = Run({"--help"});
    EXPECT_EQ(o.exit, 0);
    for (const char* part : {"list", "read", "write", "load", "verify", "go", "--device", "--json",
                             "--version", "JSON Lines",
                             "Exit codes: 0 success, 1 usage", "4 verify mismatch, 5 file error, 130 interrupted"})
        EXPECT_NE(o.out.find(part), std::string::npos) << part;
    EXPECT_EQ(m_target.sessions, 0);
}

}  // namespace

// The fast serial path: the loader started through the DLL on a plain
// serial port, the line's transfers over its link, the board handed back.
class FastPath : public Tool {
protected:
    // The base class runs first because File needs its directory. The board then gets a UART
    // identity, without which the tool would not try the loader.
    void SetUp() override
    {
        Tool::SetUp();
        m_target.devices = {kBoot, "COM5"};
        Uart(0x4002001C);
        m_image = Pattern(65536);
        m_raw = File("image.bin", m_image);
        m_loaderImage = BuiltinFile("loader_cortex_m.bin");
        ASSERT_FALSE(m_loaderImage.empty()) << "built without the loader";
    }
    // The UART's identity register answers at `at`.
    void Uart(uint32_t at)
    {
        // Stored low byte first, so that a 32-bit read of the address returns the value.
        const uint32_t id = 0x4B554152;
        for (uint32_t i = 0; i < 4; ++i) m_target.memory[at + i] = static_cast<uint8_t>(id >> (8 * i));
    }
    // What the tool did up to the loader's link, for a Cortex-M board.
    Lines Start() const
    {
        // The DLL's device is closed before the loader's link opens, as both use COM5. The three
        // rates are offered from the fastest down; the tests that follow find their own calls from
        // the length of this list on.
        return {"Scan",
                "Open COM5 -> 7",
                "Read32 0x4002001C",
                "WriteBlock 0x20030000 " + std::to_string(m_loaderImage.size()),
                "Go 0x20030000",
                "Close 7",
                "Link Open \\\\.\\COM5 921600 460800 230400"};
    }
    // Cuts a piece out of the call log. The end is held to the log's size, so a log that is too
    // short gives a shorter list and a failed comparison instead of a read past the end. The start
    // is not checked and must lie within the log.
    Lines Calls(size_t from, size_t count) const
    {
        return Lines(m_target.calls.begin() + static_cast<long>(from),
                     m_target.calls.begin() + static_cast<long>(std::min(from + count, m_target.calls.size())));
    }

    std::string m_image, m_raw, m_loaderImage;
};

TEST_F(FastPath, ALoadOverTheLoaderIsWrittenCheckedOnTheTargetAndTheBoardGivenBack)
{
    const Outcome o = Run({"--device", "COM5", "--json", "load", m_raw, "--addr", "0x20000000"});
    ASSERT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(Memory(0x20000000, m_image.size()), m_image);
    EXPECT_EQ(Memory(0x20030000, m_loaderImage.size()), m_loaderImage);
    Lines expected = Start();
    // The write is logged as one call for the whole image, while the check runs in pieces of 32768
    // bytes, so a mismatch can be narrowed down to one piece. The board is given back at the end.
    expected.insert(expected.end(), {"Link Write 0x20000000 65536", "Link Crc32 0x20000000 32768",
                                     "Link Crc32 0x20008000 32768", "Link Return"});
    EXPECT_EQ(m_target.calls, expected);
    const json record = json::parse(o.out);
    EXPECT_EQ(record["link"]["route"], "loader");
    EXPECT_EQ(record["link"]["baud"], 921600);
    // The payload is the image alone, counted once. What was sent is larger by ten bytes for each
    // of the four frames: 65536 + 40 = 65576.
    EXPECT_EQ(record["link"]["payload"], 65536);
    EXPECT_EQ(record["link"]["frames"], 4);  // two blocks, two CRCs
    EXPECT_EQ(record["link"]["resent"], 0);
    EXPECT_EQ(record["link"]["sent"], 65536 + 4 * 10);
}

// An empty said means that standard error must stay empty, not merely that the text is unchecked.
struct RouteCase {
    const char* what;
    Lines args;
    bool loader;
    std::string said;  // on standard error
};

// The loader is taken on a plain serial port for a line that moves at
// least 8 KiB, without --rom, on a board with the UART, outside the RAM the
// loader uses; otherwise the ROM route, said where the user expects more.
TEST_F(FastPath, TheRouteFollowsThePortTheOptionsTheBoardAndTheLine)
{
    const std::string small = File("small.bin", Pattern(4000));
    // The limit is 8192 bytes for the whole line, with verification counted as a second pass. So
    // 4000 bytes make 8000 and stay on the ROM route, while two reads of 4096 reach the limit
    // exactly. The last load runs from 0x20028000 to 0x20037FFF and so cuts into the loader's RAM.
    const RouteCase cases[] = {
        {"loader", {"--device", "COM5", "load", m_raw, "--addr", "0x20000000"}, true, ""},
        {"--rom", {"--device", "COM5", "--rom", "load", m_raw, "--addr", "0x20000000"}, false, ""},
        {"4000 bytes, verified: 8000", {"--device", "COM5", "load", small, "--addr", "0x20000000"}, false, ""},
        {"two reads, 8 KiB in all",
         {"--device", "COM5", "read", "0x20000000", "4K", "-o", m_dir + "/a.bin", "then", "read", "0x20001000", "4K",
          "-o", m_dir + "/b.bin"},
         true,
         ""},
        {"boot USB", {"--device", kBoot, "load", m_raw, "--addr", "0x20000000"}, false, ""},
        {"from address 0, a flash", {"--device", "COM5", "read", "0", "64K", "-o", m_dir + "/zero.bin"}, true, ""},
        {"into the loader's RAM",
         {"--device", "COM5", "load", m_raw, "--addr", "0x20028000"},
         false,
         "korvo: the line touches 0x20030000, in the RAM the loader uses (0x20030000-0x2003FFFF): the ROM route at "
         "115200 baud"},
    };
    for (const RouteCase& c : cases) {
        m_target.calls.clear();
        const Outcome o = Run(c.args);
        ASSERT_EQ(o.exit, 0) << c.what << ": " << o.err;
        EXPECT_EQ(Count("Link Open"), c.loader ? 1u : 0u) << c.what;
        EXPECT_EQ(Count("Link Return"), c.loader ? 1u : 0u) << c.what;
        // The identity is read when the loader is in the running, even if the line then turns out
        // to touch its RAM. Where the port, --rom or the size has already decided, the board is
        // not asked.
        EXPECT_EQ(Count("Read32 0x4002001C"), c.loader || !c.said.empty() ? 1u : 0u) << c.what;
        EXPECT_EQ(Count("WriteBlock 0x20030000 " + std::to_string(m_loaderImage.size())), c.loader ? 1u : 0u) << c.what;
        EXPECT_EQ(c.said.empty() ? "" : c.said + "\n", o.err) << c.what;
    }
    // The last case ran over the ROM route, so the image must be whole even where it covers the
    // loader's RAM, which earlier cases had filled with the loader.
    EXPECT_EQ(Memory(0x20028000, m_image.size()), m_image);
}

TEST_F(FastPath, ABoardWithoutTheUartOrAnArmBoardIsToldByTheIdentity)
{
    // Removes the identity that SetUp placed. The tool then finds neither address and says so, but
    // the load must still succeed.
    m_target.memory.clear();
    Outcome o = Run({"--device", "COM5", "--json", "load", m_raw, "--addr", "0x20000000"});
    ASSERT_EQ(o.exit, 0) << o.err;
    EXPECT_NE(o.err.find("korvo: the board has no UART the loader knows (no identity at 0x4002001C or 0xF002001C): "
                         "the ROM route at 115200 baud"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(Count("Link Open"), 0u);
    // The ROM route writes in blocks of 4096 bytes, 16 for this image, instead of the loader's one
    // long write.
    EXPECT_EQ(Count("WriteBlock 0x2000"), 16u);
    EXPECT_EQ(json::parse(o.out)["link"], json({{"route", "rom"}, {"baud", 115200}}));
    EXPECT_EQ(Memory(0x20000000, m_image.size()), m_image);

    m_target.memory.clear();
    m_target.calls.clear();
    // The identity now answers at the second address alone, which leads the tool to the other
    // loader image and to another place in RAM.
    Uart(0xF002001C);
    const std::string arm = BuiltinFile("loader_arm.bin");
    ASSERT_FALSE(arm.empty());
    o = Run({"--device", "COM5", "--baud", "460800", "load", m_raw, "--addr", "0x00310000"});
    ASSERT_EQ(o.exit, 0) << o.err;
    // Both addresses are read, the second because the first gave no identity. A rate named with
    // --baud is the only one offered, so there is no fallback list here.
    const Lines start{"Read32 0x4002001C", "Read32 0xF002001C", "WriteBlock 0x00330000 " + std::to_string(arm.size()),
                      "Go 0x00330000", "Close 7", "Link Open \\\\.\\COM5 460800", "Link Write 0x00310000 65536"};
    // Starts at 2 to skip Scan and Open.
    EXPECT_EQ(Calls(2, start.size()), start);
    EXPECT_EQ(Memory(0x00310000, m_image.size()), m_image);
}

TEST_F(FastPath, EachFallbackStepIsSaidInOneLine)
{
    // The fake loader reports these lines while its link opens, and baud is the rate it ends with.
    // The tool has to pass each line on with its own prefix.
    m_loader.steps = {"921600 baud did not hold; trying 460800"};
    m_loader.baud = 460800;
    Outcome o = Run({"--device", "COM5", "--json", "read", "0x20000000", "64K", "-o", m_dir + "/back.bin"});
    ASSERT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.err, "korvo: 921600 baud did not hold; trying 460800\n");
    EXPECT_EQ(json::parse(o.out)["link"]["baud"], 460800);

    // No rate held: the loader gives the board back and the DLL's link is opened again.
    m_loader.steps = {"921600 baud did not hold; trying 460800", "460800 baud did not hold; trying 230400",
                      "230400 baud did not hold"};
    // A rate of 0 stands for a link on which no rate held.
    m_loader.baud = 0;
    m_target.calls.clear();
    o = Run({"--device", "COM5", "load", m_raw, "--addr", "0x20000000", "--no-verify"});
    ASSERT_EQ(o.exit, 0) << o.err;
    EXPECT_NE(o.err.find("korvo: 460800 baud did not hold; trying 230400\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("korvo: no rate above 115200 baud held: the ROM route at 115200 baud\n"), std::string::npos)
        << o.err;
    // The board goes back to its monitor first; only then can the DLL scan and open it again, and
    // the load begins from its first block. The data reaches the target although the loader did
    // start.
    const Lines back{"Link Return", "Scan", "Open COM5 -> 7", "WriteBlock 0x20000000 4096"};
    EXPECT_EQ(Calls(Start().size(), back.size()), back);
    EXPECT_EQ(Count("WriteBlock 0x2000"), 16u);
    EXPECT_EQ(Memory(0x20000000, m_image.size()), m_image);
}

TEST_F(FastPath, AMismatchReadsBackItsPieceAndNamesTheFirstDifferentByte)
{
    // Both damaged bytes lie in the second piece, from 0x20008000 on, so the first CRC matches. A
    // CRC tells that a piece differs but not where, hence the read of that one piece to find the
    // byte.
    m_loader.corruptOnWrite = {{0x20009123, 0x54}, {0x2000A000, 0x00}};
    const Outcome o = Run({"--device", "COM5", "load", m_raw, "--addr", "0x20000000"});
    char message[96];
    // For offset 0x9123 the pattern gives 37155 * 7 + 145 = 260230, low byte 0x86, against the
    // 0x54 on the target.
    std::snprintf(message, sizeof message, "korvo: verify failed at 0x20009123: the image has 0x%02X, the target 0x54",
                  static_cast<uint8_t>(m_image[0x9123]));
    EXPECT_EQ(o.exit, 4);
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
    // A failed verification must not leave the board in the loader, so the return still comes
    // last.
    const Lines tail{"Link Crc32 0x20000000 32768", "Link Crc32 0x20008000 32768", "Link Read 0x20008000 32768",
                     "Link Return"};
    EXPECT_EQ(Calls(m_target.calls.size() - tail.size(), tail.size()), tail);
}

// Ctrl-C or a port that fails: what the target confirmed is said, and the
// board is given back (or left to the loader's own time-out).
TEST_F(FastPath, AnInterruptOrAFailingPortSaysWhatTheTargetConfirmed)
{
    // 0x20007FFF is the last byte of the first block of 32768, so the interrupt is raised once
    // that block has arrived. The second block is then not sent, and the message counts one block.
    m_interrupted = [&] { return m_target.memory.count(0x20007FFF) != 0; };
    Outcome o = Run({"--device", "COM5", "load", m_raw, "--addr", "0x20000000"});
    EXPECT_EQ(o.exit, 130);
    EXPECT_NE(o.err.find("korvo: interrupted: stopped between two calls with 32768 bytes written and 0 verified"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(Count("Link Crc32"), 0u);
    EXPECT_EQ(m_target.calls.back(), "Link Return");

    // The memory keeps its content, so the old condition would still be true and would stop the
    // next run before it began.
    m_interrupted = [] { return false; };
    // Counted from zero: blocks are calls 0 and 1, CRCs are 2 and 3. The last CRC fails, which
    // leaves 65536 bytes written and 32768 verified.
    m_loader.failCall = 3;  // two blocks and a CRC confirmed
    m_target.calls.clear();
    o = Run({"--device", "COM5", "--json", "load", m_raw, "--addr", "0x20000000"});
    EXPECT_EQ(o.exit, 3);
    EXPECT_NE(o.err.find("korvo: verifying 32768 bytes at 0x20008000 over the loader: the serial port failed: the "
                         "device was removed; the target confirmed 65536 bytes written and 32768 verified before"),
              std::string::npos)
        << o.err;
    const json record = json::parse(o.out);
    EXPECT_EQ(record["error"]["written"], 65536);
    EXPECT_EQ(record["error"]["verified"], 32768);
    EXPECT_EQ(m_target.calls.back(), "Link Return");
}

// A loader that stops answering mid-transfer: the link moves to a lower rate
// and the transfer goes on from the last block the target confirmed; with no
// lower rate, the command fails saying what was confirmed.
TEST_F(FastPath, ARateThatStopsHoldingMidTransferStepsDown)
{
    // Call 1 is the second data block, so 32768 bytes are confirmed when the loader falls silent.
    // The unanswered flag sets this apart from a failing port, which ends the command in the test
    // above; here the tool may try again at the rate in lower.
    m_loader.failCall = 1;
    m_loader.failure = "the loader did not answer DATA after 6 tries at 921600 baud";
    m_loader.unanswered = true;
    m_loader.lower = 460800;
    Outcome o = Run({"--device", "COM5", "--json", "load", m_raw, "--addr", "0x20000000"});
    ASSERT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.err, "korvo: 921600 baud stopped holding (the loader did not answer DATA after 6 tries at 921600 "
                     "baud): trying a lower rate\n");
    // The second write starts at 0x20008000 with the 32768 bytes that remain; the confirmed block
    // is not sent again. Verification still begins at the start of the image.
    const Lines steps{"Link Write 0x20000000 65536", "Link StepDown", "Link Write 0x20008000 32768",
                      "Link Crc32 0x20000000 32768"};
    EXPECT_EQ(Calls(Start().size(), steps.size()), steps);
    EXPECT_EQ(Memory(0x20000000, m_image.size()), m_image);
    EXPECT_EQ(json::parse(o.out)["link"]["baud"], 460800);

    // The run above ended at 460800, so the first rate is put back; a lower rate of 0 means that
    // there is none to step down to.
    m_loader.baud = 921600;
    m_loader.lower = 0;
    m_target.memory.clear();
    // Clearing the memory took the identity away as well. Without it the tool would choose the ROM
    // route and the failure would not occur.
    Uart(0x4002001C);
    o = Run({"--device", "COM5", "load", m_raw, "--addr", "0x20000000"});
    EXPECT_EQ(o.exit, 3);
    EXPECT_NE(o.err.find("korvo: writing 65536 bytes at 0x20000000 over the loader: the loader did not answer DATA "
                         "after 6 tries at 921600 baud; the target confirmed 32768 bytes written and 0 verified before"),
              std::string::npos)
        << o.err;
}

// A command that is no transfer (go, write, a value) runs on the monitor:
// the loader gives the board back first, and a later transfer starts it again.
TEST_F(FastPath, ACommandOutsideTheTransfersRunsOnTheMonitor)
{
    // The line mixes both kinds of work: the load and the verify use the loader, the start and the
    // single write need the monitor between them. The write lies beyond the image, so the verify
    // still matches.
    const Outcome o = Run({"--device", "COM5", "load", m_raw, "--addr", "0x20000000", "--go", "0x20000100", "then",
                           "write", "0x20040000", "7", "then", "verify", m_raw, "--addr", "0x20000000"});
    ASSERT_EQ(o.exit, 0) << o.err;
    // The 3 added below skips one write and two CRCs. One return serves both monitor commands, and
    // the final identity read shows the verify starting the loader anew on the device that is
    // already open.
    const Lines middle{"Link Return", "Scan", "Open COM5 -> 7", "Go 0x20000100", "Write32 0x20040000 0x7",
                       "Read32 0x4002001C"};
    EXPECT_EQ(Calls(Start().size() + 3, middle.size()), middle);
    EXPECT_EQ(Count("Link Open"), 2u);
    EXPECT_EQ(Count("Link Return"), 2u);
    // Two pieces for the check after the load and two for the separate verify.
    EXPECT_EQ(Count("Link Crc32"), 4u);
    EXPECT_EQ(m_target.calls.back(), "Link Return");
}
