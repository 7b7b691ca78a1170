// The flash commands through the product natively, as korvo runs them:
// against the board simulator's NOR flash on serial and USB, on Cortex-M
// and ARM cores, with power cycles between (the flash file), locked
// sectors, power loss, a call that never returns, and an algorithm built
// outside the project's build from the firmware README's recipe.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "monitor/serial_pipe.h"
#include "probe/jlink_pipe.h"
#include "support/board_sim.h"
#include "support/data_pattern.h"
#include "support/korvo_in_process.h"
#include "support/process_state.h"
#include "support/registry_fixture.h"
#include "support/temp_files.h"

namespace {

using Outcome = ToolOutcome;

enum class Kind { Serial, Usb, Probe };
struct Link {
    const char* name;
    Kind kind;
    bool arm;
};
const Link kLinks[] = {{"serial-cortex-m", Kind::Serial, false}, {"usb-arm", Kind::Usb, true},
                       {"serial-arm", Kind::Serial, true},       {"usb-cortex-m", Kind::Usb, false},
                       {"probe-cortex-m", Kind::Probe, false},   {"probe-arm", Kind::Probe, true}};

// A setting of the simulated flash, as the board takes it (--flash-fault
// power-loss=40) and as a probe scenario does (flash_fault = power-loss=40).
struct Setting {
    std::string key, value;
};

class FlashTool : public ::testing::TestWithParam<Link> {
protected:
    ~FlashTool() override
    {
        unsetenv("KORVO_PROBE_SCENARIO");
        m_registry.AdoptRegistered();
    }
    uint32_t Base() const { return GetParam().arm ? 0x01000000u : 0u; }

    bool Probe() const { return GetParam().kind == Kind::Probe; }

    // A target with flash kept in a file of the test's across power cycles:
    // a board process, or a probe's target made afresh from a new scenario.
    void PowerOn(std::vector<Setting> settings = {})
    {
        m_board.reset();
        const std::string file = m_dir.Path() + "/flash.bin";
        if (Probe()) {
            std::string scenario = "# power-on " + std::to_string(++m_powerOns) + "\n[probe 600123456]\nfamily = " +
                                   std::string(GetParam().arm ? "9" : "14") + "\nflash_file = " + file + "\n";
            for (const Setting& s : settings) scenario += (s.key == "flash" ? "flash" : "flash_fault") + (" = " + s.value + "\n");
            if (settings.empty() || settings.front().key != "flash") scenario += "flash = default\n";
            WriteFile(m_dir.Path() + "/scenario.txt", scenario);
            setenv("KORVO_PROBE_SCENARIO", (m_dir.Path() + "/scenario.txt").c_str(), 1);
            return;
        }
        std::vector<std::string> options = {"--mode", GetParam().kind == Kind::Usb ? "usb" : "serial", "--baud", "0",
                                            "--core", GetParam().arm ? "arm9" : "cortex-m4", "--flash-file", file};
        for (const Setting& s : settings) options.insert(options.end(), {"--" + s.key, s.value});
        m_board = std::make_unique<BoardSim>(options);
        ASSERT_TRUE(m_board->Ready()) << m_board->StartOutput();
    }
    // The board's exit status; a probe's target has none.
    int PowerOff() { return m_board ? m_board->Stop() : 0; }

    Outcome Korvo(std::vector<std::string> args)
    {
        std::string name = "\\jlink\\ARM0";
        if (Probe()) {
            CJlinkPipe lister;
            lister.GetEmulatorList();
            m_registry.Register<CJlinkPipe>("\\jlink\\ARM0\\SN:600123456", name)->m_index = 0;
        } else if (GetParam().kind == Kind::Usb) {
            name = "\\USBserial\\COM6";
            m_registry.Register<CUsbSerialPipe>(m_board->Pty(), name);
        } else if (GetParam().kind == Kind::Serial) {
            name = "COM5";
            m_registry.Register<CSerialPipe>(m_board->Pty(), name);
            // The monitor's own route; tests/unit/fastpath flashes over the loader.
            args.insert(args.begin(), "--rom");
        }
        args.insert(args.begin(), {"--device", name});
        return RunKorvoInProcess(*m_object, args);
    }

    std::string File(const std::string& name, const std::string& content)
    {
        const std::string path = m_dir.Path() + "/" + name;
        WriteFile(path, content);
        return path;
    }
    std::string Hex(uint32_t v)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", v);
        return text;
    }
    // What the flash holds now, read through korvo.
    std::string FlashBytes(uint32_t address, uint32_t size)
    {
        const std::string path = m_dir.Path() + "/back.bin";
        const Outcome r = Korvo({"read", Hex(address), std::to_string(size), "-o", path});
        EXPECT_EQ(0, r.exit) << r.err;
        return ReadFile(path);
    }

    TempDir m_dir;
    ProcessStateReset m_state;
    RegistryFixture m_registry;
    CKorvoInProcess::Ref m_object = CKorvoInProcess::Create();
    std::unique_ptr<BoardSim> m_board;
    int m_powerOns = 0;
};

TEST_P(FlashTool, AnImageSurvivesAPowerCycleAndAPartlyTouchedSectorKeepsItsOtherBytes)
{
    PowerOn();
    // 70 KiB: the sixteen 4 KiB sectors and part of the first 64 KiB one.
    const std::string image = Pattern(70 * 1024, 1);
    Outcome r = Korvo({"flash", File("app.bin", image), "--addr", Hex(Base())});
    ASSERT_EQ(0, r.exit) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("flashed 71680 bytes")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("erased 17 sector(s)")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("verified by CRC-32")) << r.out;
    ASSERT_EQ(0, PowerOff());

    PowerOn();
    EXPECT_EQ(image, FlashBytes(Base(), 70 * 1024));
    EXPECT_EQ(std::string(0x10000 - 0x1800, '\xFF'), FlashBytes(Base() + 70 * 1024, 0x10000 - 0x1800));
    // 300 bytes inside sector 1: the rest of that sector is what the first image put there.
    const std::string patch = Pattern(300, 2);
    r = Korvo({"flash", File("patch.bin", patch), "--addr", Hex(Base() + 0x1100), "--verify", "readback"});
    ASSERT_EQ(0, r.exit) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("erased 1 sector(s)")) << r.out;
    ASSERT_EQ(0, PowerOff());

    PowerOn();
    std::string expected = image.substr(0x1000, 0x1000);
    expected.replace(0x100, patch.size(), patch);
    EXPECT_EQ(expected, FlashBytes(Base() + 0x1000, 0x1000));
    EXPECT_EQ(image.substr(0, 0x1000), FlashBytes(Base(), 0x1000));
}

TEST_P(FlashTool, ALockedSectorFailsWithExit3NamingTheSector)
{
    PowerOn({{"flash", "lock=17"}});
    const Outcome r = Korvo({"flash", File("app.bin", Pattern(0x20000, 3)), "--addr", Hex(Base() + 0x10000)});
    EXPECT_EQ(3, r.exit);
    EXPECT_NE(std::string::npos, r.err.find("EraseSector(" + Hex(Base() + 0x20000) + ") returned 4: sector 17 (" +
                                            Hex(Base() + 0x20000) + "-" + Hex(Base() + 0x2FFFF) + ") was not erased"))
        << r.err;
    const Outcome chip = Korvo({"erase", "--chip"});
    EXPECT_EQ(3, chip.exit);
    EXPECT_NE(std::string::npos, chip.err.find("EraseChip() returned 4")) << chip.err;
}

TEST_P(FlashTool, PowerLostWhileProgrammingThenFlashingAgainSucceeds)
{
    PowerOn({{"flash-fault", "power-loss=40"}});
    const std::string image = Pattern(0x8000, 4);
    const Outcome lost = Korvo({"flash", File("app.bin", image), "--addr", Hex(Base())});
    EXPECT_EQ(3, lost.exit) << lost.err;
    if (!Probe()) {
        EXPECT_EQ(3, PowerOff()) << "the board lost its power";
    }

    PowerOn();
    EXPECT_NE(image.substr(0, 0x8000), FlashBytes(Base(), 0x8000));
    const Outcome again = Korvo({"flash", File("app.bin", image), "--addr", Hex(Base())});
    ASSERT_EQ(0, again.exit) << again.err;
    ASSERT_EQ(0, PowerOff());
    PowerOn();
    EXPECT_EQ(image, FlashBytes(Base(), 0x8000));
}

TEST_P(FlashTool, AnEraseThatNeverEndsIsReportedAndTheBoardServesAgain)
{
    // 100 s of simulated time per sector: the board's watchdog or the probe's wait ends the run.
    PowerOn({{"flash", "sector-us=100000000"}});
    const Outcome r = Korvo({"erase", Hex(Base()), "4096"});
    EXPECT_EQ(3, r.exit);
    EXPECT_NE(std::string::npos, r.err.find("EraseSector(" + Hex(Base()) + ") did not return within its time-out")) << r.err;
    if (Probe()) return;
    // Asked while it still runs, a board cannot answer; wait for its watchdog.
    bool reset = false;
    for (int waited = 0; waited < 20000 && !reset; waited += 50) {
        try {
            reset = m_board->HasEvent("watchdog reset");
        } catch (const std::exception&) {
        }
        if (!reset) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(reset);
    const Outcome info = Korvo({"info"});
    EXPECT_EQ(0, info.exit) << info.err;
}

TEST_P(FlashTool, InfoEraseAndBlankCheck)
{
    PowerOn();
    Outcome r = Korvo({"info"});
    ASSERT_EQ(0, r.exit) << r.err;
    EXPECT_NE(std::string::npos, r.out.find(GetParam().arm ? "0x4B570101" : "0x4B570001")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("16 x 4 KiB at " + Hex(Base()) + ", 7 x 64 KiB at " + Hex(Base() + 0x10000)))
        << r.out;
    ASSERT_EQ(0, Korvo({"flash", File("a.bin", Pattern(0x3000, 5)), "--addr", Hex(Base() + 0x1000)}).exit);
    r = Korvo({"blank-check"});
    EXPECT_EQ(4, r.exit);
    EXPECT_NE(std::string::npos, r.err.find(Hex(Base() + 0x1000) + " does not hold the erased value")) << r.err;
    r = Korvo({"erase", Hex(Base() + 0x1000), "0x3000"});
    ASSERT_EQ(0, r.exit) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("erased 3 sector(s)")) << r.out;
    r = Korvo({"blank-check", Hex(Base()), "0x80000"});
    EXPECT_EQ(0, r.exit) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("is blank")) << r.out;
}

// The recipe of firmware/README.md ("A flash algorithm of your own"), as a
// user runs it in a folder of their own: its compiler line, with the
// example source as theirs.
std::string BuildFromTheRecipe(const std::string& dir)
{
    const std::string readme = ReadFile(std::string(KORVO_FIRMWARE_SOURCE) + "/README.md");
    const size_t section = readme.find("### A flash algorithm of your own");
    const size_t start = readme.find("    arm-none-eabi-gcc", section);
    if (section == std::string::npos || start == std::string::npos) return "";
    std::string command;
    for (size_t at = start;;) {
        const size_t end = readme.find('\n', at);
        std::string line = readme.substr(at, end - at);
        const bool more = !line.empty() && line.back() == '\\';
        if (more) line.pop_back();
        command += line;
        if (!more) break;
        at = end + 1;
    }
    WriteFile(dir + "/my_flash.c", ReadFile(std::string(KORVO_FIRMWARE_SOURCE) + "/example_flash.c"));
    const std::string script = "cd '" + dir + "' && ln -s '" + KORVO_FIRMWARE_SOURCE + "' firmware && " + command;
    return std::system(script.c_str()) == 0 ? dir + "/my_flash.FLM" : "";
}

using FlashRecipe = FlashTool;

TEST_P(FlashRecipe, AnAlgorithmBuiltFromTheRecipeFlashesTheBoard)
{
    const std::string algo = BuildFromTheRecipe(m_dir.Path());
    ASSERT_FALSE(algo.empty()) << "the recipe did not build";
    PowerOn();
    Outcome r = Korvo({"info", "--algo", algo, "--ram", "0x20000400:0xFC00"});
    ASSERT_EQ(0, r.exit) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Example: KORVO NOR through the latch")) << r.out;
    const std::string image = Pattern(0x2345, 6);
    r = Korvo({"flash", File("app.bin", image), "--addr", "0x10100", "--algo", algo, "--ram", "0x20000400:0xFC00"});
    ASSERT_EQ(0, r.exit) << r.err;
    ASSERT_EQ(0, PowerOff());
    PowerOn();
    EXPECT_EQ(image, FlashBytes(0x10100, 0x2345));
}

std::string LinkName(const ::testing::TestParamInfo<Link>& info)
{
    std::string name = info.param.name;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Links, FlashTool, ::testing::ValuesIn(kLinks), LinkName);
INSTANTIATE_TEST_SUITE_P(CortexM, FlashRecipe, ::testing::Values(kLinks[0], kLinks[3], kLinks[4]), LinkName);

}  // namespace
