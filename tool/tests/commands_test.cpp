#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fake_session.h"
#include "tool/commands.h"

namespace {

using json = nlohmann::json;
using Lines = std::vector<std::string>;

const char kBoot[] = "\\USBserial\\COM6";
const char kProbe[] = "\\jlink\\ARM0\\SN:600123456";

struct Outcome {
    int exit;
    std::string out, err;
};

class Tool : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/korvo-tool-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_target.devices = {kBoot, "COM5"};
        m_target.clock = &m_now;
    }
    void TearDown() override { std::system(("rm -rf " + m_dir).c_str()); }

    Outcome Run(const Lines& args, bool terminal = false)
    {
        std::ostringstream out, err;
        ToolIo io{out, err, terminal, terminal, [this] { return m_now; }};
        SessionFactory factory = [this](const SessionRequest& request, std::ostream&) {
            m_request = request;
            if (m_onSession) m_onSession();
            return std::unique_ptr<Session>(new FakeSession(m_target));
        };
        const int exit = RunTool(args, io, factory);
        return {exit, out.str(), err.str()};
    }

    std::string File(const std::string& name, const std::string& content)
    {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string Memory(uint32_t address, size_t size) const
    {
        std::string bytes;
        for (size_t i = 0; i < size; ++i) {
            auto it = m_target.memory.find(address + static_cast<uint32_t>(i));
            bytes += static_cast<char>(it == m_target.memory.end() ? 0xFF : it->second);
        }
        return bytes;
    }

    size_t Count(const std::string& prefix) const
    {
        return static_cast<size_t>(std::count_if(m_target.calls.begin(), m_target.calls.end(),
                                                 [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }

    std::string m_dir;
    FakeTarget m_target;
    SessionRequest m_request;
    std::function<void()> m_onSession;  // between the checking pass and the first call
    double m_now = 100.0;
};

std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

struct BadInput {
    Lines args;
    int exit;
    const char* message;
};

// Bad input ends the tool before any session exists, so nothing reaches a
// target; the message names what is wrong.
TEST_F(Tool, BadInputIsRefusedBeforeAnySession)
{
    const std::string badHex = File("bad.hex", ":0400000001020304F1\n:00000001FF\n");
    const std::string raw = File("image.bin", "abcd");
    const std::string goodHex = File("good.hex", ":0400000001020304F2\n:00000001FF\n");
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
        {{"load", raw}, 5, "image.bin: a raw binary needs --addr"},
        {{"load", raw, "--addr", "0xZZ"}, 1, "--addr '0xZZ' is not a number"},
        {{"load", goodHex, "--addr", "0x1000"}, 5, "--addr places raw images only"},
        {{"load", goodHex, "--go", "later"}, 1, "--go address 'later' is not a number"},
        {{"load", "/proc/self/exe", "--format", "elf"}, 5, "exe:offset 4: not a 32-bit ELF file"},
        {{"load", goodHex, "--format", "coff"}, 1, "coff"},
        {{"go", "somewhere"}, 1, "address 'somewhere' is not a number"},
        {{"list", "--swd", "--jtag"}, 1, "excludes"},
    };
    for (const BadInput& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        const Outcome o = Run(c.args);
        EXPECT_EQ(o.exit, c.exit) << line << "\n" << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << line << "\n" << o.err;
        EXPECT_EQ(m_target.sessions, 0) << line;
    }
}

struct Selection {
    Lines devices;
    int exit;
    const char* opened;   // the name opened, or null
    const char* message;  // in the error, or null
};

TEST_F(Tool, OneBootDeviceIsChosenAndSeveralAreRefused)
{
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
            EXPECT_EQ(Count("Open"), 0u);
            EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        }
    }
}

TEST_F(Tool, ANamedDeviceThatDoesNotOpenListsTheKnownNames)
{
    m_target.refused = {"COM9"};
    const Outcome o = Run({"go", "0x20000000", "--device", "COM9"});
    EXPECT_EQ(o.exit, 2);
    EXPECT_NE(o.err.find("'COM9' did not open: the board did not answer or the name is unknown; known names: "
                         "\\USBserial\\COM6 COM5"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(Count("Go"), 0u);

    // A name the scan does not list still goes to the DLL, which may know it.
    const Outcome probe = Run({"go", "0x20000000", "--device", "\\jlink\\ARM0"});
    EXPECT_EQ(probe.exit, 0) << probe.err;
    EXPECT_EQ(Count("Go 0x20000000"), 1u);
}

// Settings reach the DLL before the device opens, the speed right after.
TEST_F(Tool, LinkSettingsPrecedeTheOpen)
{
    const Outcome o = Run({"--usb-comm-type", "1", "--swd", "--run-timeout", "5", "go", "0x20000000", "--speed", "4000",
                           "--verbose", "--trace"});
    ASSERT_EQ(o.exit, 0) << o.err;
    EXPECT_TRUE(m_request.verbose);
    EXPECT_TRUE(m_request.trace);
    const Lines expected{
        "UsbCommType 1",     "JlinkInterface 1", "JlinkTimeout 5", "Scan", "Open \\USBserial\\COM6 -> 7",
        "JlinkSpeed 7 4000", "Go 0x20000000",    "Close 7"};
    EXPECT_EQ(m_target.calls, expected);
    EXPECT_NE(o.err.find("using \\USBserial\\COM6, the one boot device attached"), std::string::npos) << o.err;

    m_target.calls.clear();
    ASSERT_EQ(Run({"go", "0x20000000", "--jtag"}).exit, 0);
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
    EXPECT_EQ(Count("WriteBlock"), 16u);
    EXPECT_EQ(Count("WriteBlock 0x2000F000 4096"), 1u);
    EXPECT_EQ(Count("ReadBlock"), 16u);
    EXPECT_EQ(m_target.calls[m_target.calls.size() - 2], "Go 0x20000100");
    EXPECT_EQ(m_target.calls.back(), "Close 7");
    EXPECT_NE(o.out.find("loaded 65536 bytes in "), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(", verified\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("started at 0x20000100"), std::string::npos) << o.out;

    m_target.calls.clear();
    const Outcome unverified = Run({"load", raw, "--addr", "0x20000000", "--no-verify"});
    ASSERT_EQ(unverified.exit, 0) << unverified.err;
    EXPECT_EQ(Count("ReadBlock"), 0u);
    EXPECT_EQ(Count("Go"), 0u);
    EXPECT_NE(unverified.out.find("not verified"), std::string::npos) << unverified.out;
}

TEST_F(Tool, LoadOfAHexFileWritesOnlyItsSegmentsAndGoesToItsVectorTable)
{
    // Two records apart: the vector table at 0x20000000, one word at 0x20001000.
    const std::string hex = File("image.hex",
                                 ":020000042000DA\n"
                                 ":08000000004000200500002073\n"
                                 ":04100000DEADBEEFB4\n"
                                 ":00000001FF\n");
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
    m_onSession = [&] { File("image.hex", ":0400000005060708E2\n:00000001FF\n"); };
    const Outcome o = Run({"load", hex, "then", "verify", hex});
    ASSERT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(Memory(0, 4), "\x01\x02\x03\x04");

    File("image.hex", ":0400000001020304F2\n:00000001FF\n");
    m_onSession = [&] { File("image.hex", ""); };
    const Outcome raw = Run({"load", hex, "--format", "ihex", "--go"});
    ASSERT_EQ(raw.exit, 0) << raw.err;
    EXPECT_EQ(Count("WriteBlock 0x00000000 4"), 2u);
    EXPECT_NE(raw.out.find("loaded 4 bytes"), std::string::npos) << raw.out;
}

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

TEST_F(Tool, VerifyNamesTheFirstDifferenceWithBothValues)
{
    const std::string raw = File("image.bin", Pattern(9000));
    m_target.corruptOnWrite = {{0x20002123, 0x54}, {0x20002200, 0x00}};
    const Outcome o = Run({"load", raw, "--addr", "0x20000000"});
    const uint8_t expected = static_cast<uint8_t>(Pattern(9000)[0x2123]);
    char message[96];
    std::snprintf(message, sizeof message, "verify failed at 0x20002123: the image has 0x%02X, the target 0x54",
                  expected);
    EXPECT_EQ(o.exit, 4);
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;

    const Outcome alone = Run({"verify", raw, "--addr", "0x20000000", "--json"});
    EXPECT_EQ(alone.exit, 4);
    EXPECT_EQ(Count("WriteBlock"), 3u);  // only the load wrote
    const json result = json::parse(alone.out);
    EXPECT_EQ(result["error"]["exit_code"], 4);
    EXPECT_EQ(result["error"]["address"], 0x20002123u);
    EXPECT_EQ(result["error"]["expected"], expected);
    EXPECT_EQ(result["error"]["actual"], 0x54);

    m_target.corruptOnWrite.clear();
    ASSERT_EQ(Run({"load", raw, "--addr", "0x20000000", "--quiet"}).exit, 0);
    const Outcome match = Run({"verify", raw, "--addr", "0x20000000"});
    EXPECT_EQ(match.exit, 0) << match.err;
    EXPECT_NE(match.out.find("verified 9000 bytes in"), std::string::npos) << match.out;
}

TEST_F(Tool, JsonOutputOfEachCommandParses)
{
    m_target.devices = {kBoot, "COM5", kProbe, "\\jlink\\ARM1\\SN:-5"};
    json list = json::parse(Run({"list", "--json"}).out);
    ASSERT_EQ(list["devices"].size(), 4u);
    EXPECT_EQ(list["devices"][0], json({{"name", kBoot}, {"kind", "boot-usb"}}));
    EXPECT_EQ(list["devices"][1], json({{"name", "COM5"}, {"kind", "serial"}}));
    EXPECT_EQ(list["devices"][2], json({{"name", kProbe}, {"kind", "probe"}, {"serial", 600123456u}}));
    EXPECT_EQ(list["devices"][3]["serial"], 0xFFFFFFFBu);  // the DLL prints serials signed

    m_target.devices = {kBoot};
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
    EXPECT_EQ(go, json({{"command", "go"}, {"device", "COM5"}, {"address", 0x20000000u}}));
    json missing = json::parse(Run({"load", m_dir + "/none.hex", "--json"}).out);
    EXPECT_EQ(missing["error"]["exit_code"], 5);
    EXPECT_NE(missing["error"]["message"].get<std::string>().find("none.hex: cannot be opened"), std::string::npos);
}

TEST_F(Tool, ReadShowsAHexDumpWithAsciiOrWritesAFile)
{
    for (uint32_t i = 0; i < 20; ++i)
        m_target.memory[0x20000000 + i] = static_cast<uint8_t>("Hello, board!\n\x01\x02\x7f ABCD"[i]);
    const Outcome o = Run({"read", "0x20000000", "20"});
    ASSERT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.out,
              "20000000  48 65 6C 6C 6F 2C 20 62  6F 61 72 64 21 0A 01 02  |Hello, board!...|\n"
              "20000010  7F 20 41 42                                       |. AB|\n");
    EXPECT_NE(o.err.find("read 20 bytes at 0x20000000 in"), std::string::npos) << o.err;

    const std::string path = m_dir + "/dump.bin";
    const Outcome file = Run({"read", "0x20000000", "0x14", "-o", path});
    ASSERT_EQ(file.exit, 0) << file.err;
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, Memory(0x20000000, 20));
    EXPECT_NE(file.out.find("to " + path), std::string::npos) << file.out;

    const Outcome half = Run({"read", "0x20000002", "--width", "16"});
    EXPECT_EQ(half.out, "0x20000002: 0x6C6C\n");
}

TEST_F(Tool, WriteStoresOneValueOfTheGivenWidth)
{
    ASSERT_EQ(Run({"write", "0x20000000", "0xA5", "--width", "8"}).exit, 0);
    ASSERT_EQ(Run({"write", "0x20000002", "0xBEEF", "--width", "16"}).exit, 0);
    ASSERT_EQ(Run({"write", "0x20000004", "4294967295"}).exit, 0);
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
    EXPECT_NE(bar.err.find("\rload [#####.........................] 12288/65536 bytes  18%"), std::string::npos)
        << bar.err;
    EXPECT_NE(bar.err.find("[##############################] 65536/65536 bytes 100%"), std::string::npos) << bar.err;
    EXPECT_EQ(bar.err.back(), '\n');

    m_target.secondsPerBlock = 0.01;
    const Outcome quick = Run({"load", raw, "--addr", "0x20000000"});
    EXPECT_EQ(quick.err, "");
    m_target.secondsPerBlock = 0.4;
    const Outcome quiet = Run({"load", raw, "--addr", "0x20000000", "--quiet"});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
}

TEST_F(Tool, ListShowsEachDeviceWithItsKind)
{
    m_target.devices = {kBoot, "COM5", "COM5", kProbe};
    const Outcome o = Run({"list"});
    ASSERT_EQ(o.exit, 0);
    EXPECT_EQ(o.out,
              "NAME                      KIND           SERIAL\n"
              "\\USBserial\\COM6           boot USB port\n"
              "COM5                      serial port\n"
              "\\jlink\\ARM0\\SN:600123456  probe          600123456\n");
    m_target.devices.clear();
    EXPECT_EQ(Run({"list"}).out, "no device attached\n");
}

// Commands chained with "then" share one session and one open device, and
// the whole line is checked before the first command runs.
TEST_F(Tool, ChainedCommandsRunOnOneOpenDevice)
{
    const std::string raw = File("applet.bin", Pattern(100));
    const Outcome o =
        Run({"--device", kBoot, "load", raw, "--addr", "0x20001000", "--no-verify", "then", "write", "0x20001040",
             "0x20010000", "then", "go", "0x20001000", "then", "read", "0x20001040", "--width", "32"});
    ASSERT_EQ(o.exit, 0) << o.err;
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
    const int sessions = m_target.sessions;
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
    m_target.failErr = kErrBlockTransfer;
    const Outcome failed = Run({"load", raw, "--addr", "0x20001000", "then", "go", "0x20001000"});
    EXPECT_EQ(failed.exit, 3);
    EXPECT_EQ(Count("Go"), 0u);
    EXPECT_EQ(m_target.calls.back(), "Close 7");
}

TEST_F(Tool, HelpListsTheCommandsAndTheExitCodes)
{
    const Outcome o = Run({"--help"});
    EXPECT_EQ(o.exit, 0);
    for (const char* part : {"list", "read", "write", "load", "verify", "go", "--device", "--json",
                             "Exit codes: 0 success, 1 usage", "4 verify mismatch, 5 file error"})
        EXPECT_NE(o.out.find(part), std::string::npos) << part;
    EXPECT_EQ(m_target.sessions, 0);
}

}  // namespace
