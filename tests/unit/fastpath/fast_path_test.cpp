// The fast serial path through the product natively, as korvo runs it: the
// loader started through the DLL on the board simulator's UART, load, read,
// verify and flash over its link, each checked against what the board holds
// (its --save file, its flash file); bytes lost and corrupted at the fast
// rate, a rate the board cannot keep, a board without the UART, --rom; and
// the monitor answering the next command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "monitor/serial_pipe.h"
#include "support/board_sim.h"
#include "support/data_pattern.h"
#include "support/korvo_in_process.h"
#include "support/process_state.h"
#include "support/registry_fixture.h"
#include "support/temp_files.h"

namespace {

using json = nlohmann::json;

struct Outcome : ToolOutcome {
    // The last JSON record.
    json Record() const
    {
        std::istringstream lines(out);
        std::string line, last;
        while (std::getline(lines, line))
            if (!line.empty()) last = line;
        return json::parse(last);
    }
};

struct Core {
    const char* name;
    const char* core;
    uint32_t data;   // where the tests put their bytes, clear of the loader
    uint32_t flash;  // the board's flash
};
const Core kCores[] = {{"cortex_m", "cortex-m4", 0x20040000u, 0u}, {"arm", "arm9", 0x00310000u, 0x01000000u}};

std::string Hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

class FastPath : public ::testing::TestWithParam<Core> {
protected:
    ~FastPath() override { m_registry.AdoptRegistered(); }

    // A serial board whose monitor is unpaced; the UART keeps the rate the
    // loader sets. Its RAM at the data address is saved on each close.
    void Start(std::vector<std::string> options = {}, uint32_t saved = 0x10000)
    {
        m_board.reset();
        m_saved = m_dir.Path() + "/ram.bin";
        std::vector<std::string> all = {"--mode", "serial", "--baud", "0", "--core", GetParam().core,
                                        "--save", Hex(GetParam().data) + ":" + std::to_string(saved) + ":" + m_saved,
                                        "--save-on-close"};
        all.insert(all.end(), options.begin(), options.end());
        m_board = std::make_unique<BoardSim>(all);
        ASSERT_TRUE(m_board->Ready()) << m_board->StartOutput();
    }

    // korvo in this process, the board by its pty's path as a native scan names a port.
    Outcome Korvo(std::vector<std::string> args)
    {
        m_registry.Register<CSerialPipe>(m_board->Pty(), m_board->Pty());
        args.insert(args.begin(), {"--device", m_board->Pty()});
        return {RunKorvoInProcess(*m_object, args)};
    }

    std::string File(const std::string& name, const std::string& content)
    {
        const std::string path = m_dir.Path() + "/" + name;
        WriteFile(path, content);
        return path;
    }
    // What the board's RAM holds at the data address, as it saved it.
    std::string Saved(size_t size) { return ReadFile(m_saved).substr(0, size); }

    // A load, verified, whose record is returned; the bytes are checked
    // against the board's own copy.
    json Load(const std::string& image, std::vector<std::string> options = {})
    {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--json", "load", File("image.bin", image), "--addr", Hex(GetParam().data)});
        const Outcome o = Korvo(args);
        EXPECT_EQ(0, o.exit) << o.err;
        m_said = o.err;
        EXPECT_TRUE(image == Saved(image.size())) << "the board holds other bytes";
        return o.exit == 0 ? o.Record() : json{{"link", {{"route", "failed"}, {"resent", 0}, {"baud", 0}}}};
    }

    TempDir m_dir;
    ProcessStateReset m_state;
    RegistryFixture m_registry;
    CKorvoInProcess::Ref m_object = CKorvoInProcess::Create();
    std::unique_ptr<BoardSim> m_board;
    std::string m_saved, m_said;
};

TEST_P(FastPath, LoadReadAndVerifyOverTheLoaderAndTheMonitorAnswersAfter)
{
    Start();
    const std::string image = Pattern(40 * 1024, 1) + std::string(24 * 1024, '\x5A');
    const json load = Load(image);
    EXPECT_EQ(load["link"]["route"], "loader");
    EXPECT_EQ(load["link"]["baud"], 921600);
    EXPECT_LT(load["link"]["sent"].get<uint64_t>(), image.size()) << "the zeros compress";

    const std::string back = m_dir.Path() + "/back.bin";
    Outcome o = Korvo({"--json", "read", Hex(GetParam().data), std::to_string(image.size()), "-o", back});
    ASSERT_EQ(0, o.exit) << o.err;
    EXPECT_EQ(o.Record()["link"]["route"], "loader");
    EXPECT_TRUE(image == ReadFile(back)) << "read back other bytes";
    o = Korvo({"verify", File("image.bin", image), "--addr", Hex(GetParam().data)});
    EXPECT_EQ(0, o.exit) << o.err;
    EXPECT_NE(std::string::npos, o.out.find("they match")) << o.out;

    // One byte changed behind the loader's back: the verify names it.
    ASSERT_EQ(0, Korvo({"write", Hex(GetParam().data + 0x1234), "0x11223344"}).exit);
    o = Korvo({"verify", File("image.bin", image), "--addr", Hex(GetParam().data)});
    EXPECT_EQ(4, o.exit);
    char message[96];
    std::snprintf(message, sizeof message, "verify failed at %s: the image has 0x%02X, the target 0x44",
                  Hex(GetParam().data + 0x1234).c_str(), static_cast<uint8_t>(image[0x1234]));
    EXPECT_NE(std::string::npos, o.err.find(message)) << o.err;

    // The monitor serves the next host as before.
    o = Korvo({"read", Hex(GetParam().data + 0x1234), "--width", "32"});
    ASSERT_EQ(0, o.exit) << o.err;
    EXPECT_EQ(Hex(GetParam().data + 0x1234) + ": 0x11223344\n", o.out);
}


// Every Nth byte lost or spoilt at the fast rate, each way (N above a
// frame's 4 KiB, or no frame would ever get through): the frames hit are
// resent and the bytes arrive whole.
TEST_P(FastPath, BytesLostOrSpoiltAtTheFastRateStillGiveTheRightBytes)
{
    const std::string faults[] = {"rx-drop=9973", "rx-corrupt=10007", "tx-drop=7919", "tx-corrupt=8009"};
    const std::string image = Pattern(24 * 1024, 2);
    for (const std::string& spec : faults) {
        Start({"--uart-fault", spec});
        const json load = Load(image);
        EXPECT_EQ(load["link"]["route"], "loader") << spec;
        const std::string back = m_dir.Path() + "/back.bin";
        const Outcome read = Korvo({"--json", "read", Hex(GetParam().data), std::to_string(image.size()), "-o", back});
        ASSERT_EQ(0, read.exit) << spec << ": " << read.err;
        EXPECT_TRUE(image == ReadFile(back)) << spec << ": read back other bytes";
        const uint64_t resent = load["link"]["resent"].get<uint64_t>() + read.Record()["link"]["resent"].get<uint64_t>();
        EXPECT_GT(resent, 0u) << spec << ": the fault did not hit";
        EXPECT_TRUE(m_board->HasEvent("uart: fault " + spec.substr(0, spec.find('=')))) << spec;
    }
}

TEST_P(FastPath, ARateTheBoardCannotMakeFallsBackToTheNextAndSaysSo)
{
    Start({"--uart-max", "460800"});
    const json load = Load(Pattern(16 * 1024, 3));
    EXPECT_EQ(load["link"]["route"], "loader");
    EXPECT_EQ(load["link"]["baud"], 460800);
    EXPECT_NE(std::string::npos, m_said.find("korvo: 921600 baud did not hold; trying 460800")) << m_said;
}

TEST_P(FastPath, ABoardWithoutTheUartOrWithRomKeepsTheRomRoute)
{
    Start({"--uart", "none"});
    json load = Load(Pattern(12 * 1024, 4));
    EXPECT_EQ(load["link"], json({{"route", "rom"}, {"baud", 115200}}));
    EXPECT_NE(std::string::npos, m_said.find("korvo: the board has no UART the loader knows")) << m_said;

    Start();
    load = Load(Pattern(12 * 1024, 5), {"--rom"});
    EXPECT_EQ(load["link"], json({{"route", "rom"}, {"baud", 115200}}));
    EXPECT_EQ("", m_said);
    EXPECT_FALSE(m_board->HasEvent("uart: enabled"));
}

TEST_P(FastPath, FlashOverTheLoaderHoldsTheImageAfterThePowerGoes)
{
    const std::string file = m_dir.Path() + "/flash.bin";
    Start({"--flash-file", file});
    // In the 64 KiB sector at +0x20000, after 4 KiB of it that are read and kept.
    const uint32_t at = 0x21000;
    ASSERT_EQ(0, Korvo({"--rom", "flash", File("old.bin", std::string(0x1000, '\x3C')), "--addr",
                        Hex(GetParam().flash + 0x20000)}).exit);
    const std::string image = Pattern(40 * 1024, 6);
    const Outcome o = Korvo({"--json", "flash", File("app.bin", image), "--addr", Hex(GetParam().flash + at)});
    ASSERT_EQ(0, o.exit) << o.err;
    const json record = o.Record();
    EXPECT_EQ(record["link"]["route"], "loader");
    EXPECT_EQ(record["sectors_erased"], 1);
    // At the flash's start (address 0 on Cortex-M) the kept bytes are read
    // through the loader too.
    ASSERT_EQ(0, Korvo({"--rom", "flash", File("head.bin", std::string(0x800, '\x3C')), "--addr",
                        Hex(GetParam().flash)}).exit);
    const std::string head = Pattern(12 * 1024, 9);
    const Outcome h = Korvo({"--json", "flash", File("app2.bin", head), "--addr", Hex(GetParam().flash + 0x800)});
    ASSERT_EQ(0, h.exit) << h.err;
    EXPECT_EQ(h.Record()["link"]["route"], "loader") << h.err;
    ASSERT_EQ(0, m_board->Stop());
    const std::string flash = ReadFile(file);
    ASSERT_GE(flash.size(), at + image.size());
    EXPECT_TRUE(std::string(0x1000, '\x3C') == flash.substr(0x20000, 0x1000)) << "the kept bytes changed";
    EXPECT_TRUE(image == flash.substr(at, image.size())) << "the flash holds other bytes";
    EXPECT_TRUE(std::string(0x800, '\x3C') == flash.substr(0, 0x800)) << "the kept bytes at the start changed";
    EXPECT_TRUE(head == flash.substr(0x800, head.size())) << "the flash's start holds other bytes";
}

// The board gone mid-write (a pulled cable): the message says what the
// target had confirmed, a whole number of blocks.
TEST_P(FastPath, APortThatFailsMidWriteSaysWhatTheTargetConfirmed)
{
    Start();
    // 128 KiB: at 0x00310000 on ARM they end where the loader's RAM begins.
    const std::string image = File("big.bin", Pattern(128 * 1024, 7));
    Outcome o;
    std::thread korvo([&] { o = Korvo({"load", image, "--addr", Hex(GetParam().data)}); });
    // Pulled once the loader has answered a first INFLATE (a block
    // confirmed), however slow the machine is.
    const std::string inflated = std::string("\xA5") + char(0x11 | 0x80);
    bool fast = false, confirmed = false;
    for (int waited = 0; waited < 20000 && !confirmed; waited += 20) {
        fast = fast || m_board->HasEvent("uart: rate 921600");
        confirmed = fast && m_board->Wire("TX").find(inflated) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_board->Stop();
    korvo.join();
    ASSERT_TRUE(fast) << o.err;
    EXPECT_EQ(3, o.exit) << o.err;
    const std::regex said("writing 131072 bytes at " + Hex(GetParam().data) +
                          " over the loader: .*; the target confirmed ([0-9]+) bytes written and 0 verified before");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.err, m, said)) << o.err;
    const unsigned long written = std::stoul(m[1]);
    EXPECT_GT(written, 0u) << o.err;
    EXPECT_LT(written, 128u * 1024) << o.err;
    EXPECT_EQ(0u, written % (32 * 1024)) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Cores, FastPath, ::testing::ValuesIn(kCores),
                         [](const ::testing::TestParamInfo<Core>& info) { return std::string(info.param.name); });

}  // namespace
