// Real code through the product's methods, natively: the firmware's CRC-32
// applet loaded, started with QN37Boot_Go and its result read back on a
// serial board, a USB board and a probe; runaways on both kinds of
// simulator; a long computation and the probe time-out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "automation/errors.h"
#include "automation/pipe_registry.h"
#include "automation/settings.h"
#include "layout.h"
#include "monitor/serial_pipe.h"
#include "probe/jlink_pipe.h"
#include "support/board_sim.h"
#include "support/data_pattern.h"
#include "support/process_state.h"
#include "support/registry_fixture.h"
#include "support/temp_files.h"
#include "wiring/in_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, not an exception.
Bytes FileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), {});
}

Bytes Image(const char* name) { return FileBytes(std::string(KORVO_FIRMWARE_DIR) + "/" + name); }

std::unique_ptr<BoardSim> StartBoard(const std::string& mode, std::vector<std::string> extra = {})
{
    std::vector<std::string> options = {"--mode", mode, "--baud", "0"};
    options.insert(options.end(), extra.begin(), extra.end());
    return std::make_unique<BoardSim>(options);
}

// Waits (bounded) for an event that comes in its own time, such as a
// watchdog's reset; a board busy running code cannot be asked meanwhile.
bool WaitForEvent(BoardSim& board, const std::string& text, int ms = 20000)
{
    // The bound counts the sleeps alone: 20000 ms allows 400 checks, and the time spent in
    // HasEvent comes on top. An exception from HasEvent counts as not seen yet.
    for (int waited = 0; waited < ms; waited += 50) {
        try {
            if (board.HasEvent(text)) return true;
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class ProductRun : public ::testing::Test {
protected:
    // The environment outlives the fixture, so one test's scenario must not reach the next.
    ~ProductRun() override { unsetenv("KORVO_PROBE_SCENARIO"); }

    // A pipe as a scan makes it, opened through the interface.
    int OpenBoard(const BoardSim& board, bool usb)
    {
        if (usb) return Open(*registry.Register<CUsbSerialPipe>(board.Pty(), "\\USBserial\\COM6"));
        return Open(*registry.Register<CSerialPipe>(board.Pty(), "COM5"));
    }
    int OpenProbe(const std::string& scenario)
    {
        // The order matters: the scenario must be written and named in the environment before the
        // listing, and the listing must come before g_jlinkSerial[0] is read for the pipe's name.
        // The temporary stream closes the file at the end of its statement.
        const std::string path = m_dir.Path() + "/scenario.txt";
        std::ofstream(path) << scenario;
        setenv("KORVO_PROBE_SCENARIO", path.c_str(), 1);
        CJlinkPipe lister;
        lister.GetEmulatorList();
        CJlinkPipe* pipe =
            registry.Register<CJlinkPipe>("\\jlink\\ARM0\\SN:" + std::to_string(g_jlinkSerial[0]), "\\jlink\\ARM0");
        pipe->m_index = 0;
        return Open(*pipe);
    }
    int Open(CPipe& pipe)
    {
        // Open takes a writable buffer, hence the copy. A handle still 0 afterwards means that
        // nothing was opened, and the tests stop on it.
        std::string name = pipe.m_virtual_name;
        int handle = 0;
        itf.QN37Boot_Open(reinterpret_cast<unsigned char*>(&name[0]), &handle);
        return handle;
    }

    int Write(int h, uint32_t address, Bytes data)
    {
        // Starts at -1 so that a call that never sets the error cannot pass for a success.
        int err = -1;
        itf.QN37Boot_Write_Data(h, int(address), data.data(), int(data.size()), &err);
        return err;
    }
    int WriteWord(int h, uint32_t address, uint32_t v)
    {
        int err = -1;
        itf.QN37Boot_Write_Int(h, int(v), int(address), &err);
        return err;
    }
    uint32_t ReadWord(int h, uint32_t address, int* errOut = nullptr)
    {
        int err = -1, v = 0;
        itf.QN37Boot_Read_Int(h, &v, int(address), &err);
        // A caller that expects a failure passes errOut; without it an error fails the test here.
        // The value is 0 when the read stored none.
        if (errOut)
            *errOut = err;
        else
            EXPECT_EQ(0, err) << std::hex << address;
        return uint32_t(v);
    }
    int Go(int h, uint32_t address)
    {
        int err = -1;
        itf.QN37Boot_Go(h, int(address), &err);
        return err;
    }
    // Loads the CRC applet and its block; returns the mailbox.
    uint32_t LoadCrc(int h, bool arm, const Bytes& block, uint32_t rounds = 0)
    {
        const uint32_t load = arm ? ARM_LOAD : CORTEX_M_LOAD, data = arm ? ARM_DATA : CORTEX_M_DATA;
        EXPECT_EQ(0, Write(h, load, Image(arm ? "crc32_arm.bin" : "crc32_cortex_m.bin")));
        EXPECT_EQ(0, Write(h, data, block));
        // Mailbox words: data address at +0, size in bytes at +4, rounds at +16. The applet leaves
        // the CRC at +8 and 0x600DC0DE at +12, which the tests read after Go.
        EXPECT_EQ(0, WriteWord(h, MAILBOX_AT(load), data));
        EXPECT_EQ(0, WriteWord(h, MAILBOX_AT(load) + 4, uint32_t(block.size())));
        EXPECT_EQ(0, WriteWord(h, MAILBOX_AT(load) + 16, rounds));
        return MAILBOX_AT(load);
    }

    TempDir m_dir;
    ProcessStateReset state;
    RegistryFixture registry;
    CKorvoInProcess::Ref object = CKorvoInProcess::Create();
    // Refers into object, so it must stay declared after it. Members are destroyed in reverse
    // order: the object before the registry, the temporary directory last.
    IKORVODLL& itf = *object;
};

// The section number is the serial that the listing reports: this probe is registered as
// \jlink\ARM0\SN:4.
const char kCortexMProbe[] = "[probe 4]\nfamily = 14\nmem = 0x400E0740 0x29400000\n";
const char kArm9Probe[] = "[probe 99]\nfamily = 9\nmem = 0xFFFFEE40 0x819A05A1\n";

}  // namespace

TEST_F(ProductRun, CrcAppletOnEveryLinkKind)
{
    const Bytes block = PatternBytes(65536, 9);
    struct Case {
        const char* what;
        int kind;
        bool arm;
        const char* scenario;
    };
    for (const Case& c : {Case{"serial board", 0, false, ""}, Case{"USB board", 1, false, ""},
                          Case{"Cortex-M probe", 2, false, kCortexMProbe}, Case{"ARM9 probe", 2, true, kArm9Probe}}) {
        SCOPED_TRACE(c.what);
        // Declared outside the if, so that the simulated board lives until the end of the round.
        std::unique_ptr<BoardSim> board;
        int h;
        if (c.kind < 2) {
            board = StartBoard(c.kind ? "usb" : "serial");
            ASSERT_TRUE(board->Ready()) << board->StartOutput();
            h = OpenBoard(*board, c.kind == 1);
        } else {
            h = OpenProbe(c.scenario);
        }
        ASSERT_NE(0, h);
        const uint32_t box = LoadCrc(h, c.arm, block);
        EXPECT_EQ(0, Go(h, c.arm ? ARM_LOAD : CORTEX_M_LOAD));
        // Go gives 0 on a board even for code that never returns, as the runaway test shows; this
        // word is what proves that the applet ran to its end.
        EXPECT_EQ(0x600DC0DEu, ReadWord(h, box + 12));
        EXPECT_EQ(Crc32(block), ReadWord(h, box + 8));
        itf.QN37Boot_Close(h);
        if (board) {
            EXPECT_TRUE(WaitForEvent(*board, "run: returned to the monitor"));
        }
    }
}

TEST_F(ProductRun, ProbeRunsEndInTheProductsTimeOutUnlessItIsLongEnough)
{
    // 16 rounds over 64 KiB: about 10.7 million instructions, 10,700 polls;
    // the product waits 9472 polls at setting 0 and 14,472 at setting 10.
    const Bytes block = PatternBytes(65536, 4);
    struct Case {
        int32_t setting;
        int err;
    };
    for (const Case& c : {Case{0, kErrLink}, Case{10, 0}}) {
        SCOPED_TRACE(c.setting);
        const int h = OpenProbe(kCortexMProbe);
        ASSERT_NE(0, h);
        const uint32_t box = LoadCrc(h, false, block, 16);
        itf.QN37Boot_JlinkSetTimeout(c.setting);
        EXPECT_EQ(c.err, Go(h, CORTEX_M_LOAD));
        if (c.err == 0) {
            // The expected value is the CRC of a single pass although 16 rounds ran: the rounds
            // only lengthen the run.
            EXPECT_EQ(Crc32(block), ReadWord(h, box + 8));
            itf.QN37Boot_Close(h);
        } else {
            // CheckHandle gives 0 for a handle in the list; here it is gone, so this branch has
            // nothing to close.
            EXPECT_NE(0, g_pipeList.CheckHandle(h)) << "a run that times out closes the link";
        }
    }
}

TEST_F(ProductRun, ARunawayTimesOutOnTheProbeAndSilencesTheBoardUntilItsWatchdog)
{
    const Bytes fill = Image("fill_cortex_m.bin");
    const uint32_t box = MAILBOX_AT(CORTEX_M_LOAD);
    {
        const int h = OpenProbe(kCortexMProbe);
        ASSERT_NE(0, h);
        ASSERT_EQ(0, Write(h, CORTEX_M_LOAD, fill));
        ASSERT_EQ(0, WriteWord(h, box, CORTEX_M_DATA));
        ASSERT_EQ(0, WriteWord(h, box + 4, 64));
        // On a probe Go waits for the code to return, so the runaway shows up in Go itself.
        EXPECT_EQ(kErrLink, Go(h, CORTEX_M_LOAD));
        EXPECT_NE(0, g_pipeList.CheckHandle(h));
    }
    std::unique_ptr<BoardSim> board = StartBoard("serial", {"--watchdog-ms", "3000"});
    ASSERT_TRUE(board->Ready()) << board->StartOutput();
    int h = OpenBoard(*board, false);
    ASSERT_NE(0, h);
    ASSERT_EQ(0, Write(h, CORTEX_M_LOAD, fill));
    ASSERT_EQ(0, WriteWord(h, box, CORTEX_M_DATA));
    ASSERT_EQ(0, WriteWord(h, box + 4, 64));
    // The fill value, read back at the end from CORTEX_M_DATA + 60, the last word of the 64 bytes.
    ASSERT_EQ(0, WriteWord(h, box + 8, 0xA5A5A5A5));
    EXPECT_EQ(0, Go(h, CORTEX_M_LOAD));
    int err = 0;
    // Go did not wait for the board, so the first call that needs the monitor's answer is the one
    // to fail. Passing errOut keeps ReadWord from failing the test over it.
    ReadWord(h, CORTEX_M_DATA, &err);
    EXPECT_EQ(kErrLink, err) << "the board is silent";
    ASSERT_TRUE(WaitForEvent(*board, "watchdog reset after 3000 ms: back in the monitor"));
    // The board is opened anew after its reset. The simulated memory survives the reset, so the
    // fill and the done word show that the applet finished its work before it ran away.
    h = OpenBoard(*board, false);
    ASSERT_NE(0, h);
    EXPECT_EQ(0xA5A5A5A5u, ReadWord(h, CORTEX_M_DATA + 60));
    EXPECT_EQ(0x600DC0DEu, ReadWord(h, box + 12));
    itf.QN37Boot_Close(h);
}
