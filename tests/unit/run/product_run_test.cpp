// Real code through the product's methods, natively: the firmware's CRC-32
// applet loaded, started with QN37Boot_Go and its result read back on a
// serial board, a USB board and a probe; runaways on both kinds of
// simulator; a long computation and the probe time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "automation/korvodll.h"
#include "automation/pipe_registry.h"
#include "automation/settings.h"
#include "layout.h"
#include "monitor/serial_pipe.h"
#include "probe/jlink_pipe.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), {});
}

Bytes Image(const char* name) { return FileBytes(std::string(KORVO_FIRMWARE_DIR) + "/" + name); }

std::string Temp(const std::string& name) {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + "product_run_" + t->name() + "_" + name;
}

Bytes Pattern(size_t n, uint32_t seed) {
    Bytes v(n);
    uint32_t s = seed;
    for (auto& b : v) {
        s = s * 1103515245u + 12345u;
        b = uint8_t(s >> 16);
    }
    return v;
}

uint32_t HostCrc(const Bytes& v) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : v) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// korvo-board-sim on a pty, stopped with the test.
class Board {
public:
    Board(const std::string& mode, std::vector<std::string> extra) : m_log(Temp(mode + ".log")) {
        int out[2];
        if (pipe(out) != 0) return;
        std::vector<std::string> args = {KORVO_BOARD_SIM, "--mode", mode, "--baud", "0", "--log", m_log};
        args.insert(args.end(), extra.begin(), extra.end());
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[256];
        if (f && std::fgets(line, sizeof line, f) && std::string(line).rfind("PTY ", 0) == 0) {
            m_pty = std::string(line + 4);
            m_pty.erase(m_pty.find_last_not_of("\r\n") + 1);
            std::fgets(line, sizeof line, f);  // READY
        }
        if (f) std::fclose(f);
    }
    ~Board() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& Pty() const { return m_pty; }
    // Waits (bounded) until the board's log holds the text.
    bool WaitFor(const std::string& text, int ms = 20000) const {
        for (int waited = 0; waited < ms; waited += 20) {
            std::ifstream f(m_log);
            std::string all((std::istreambuf_iterator<char>(f)), {});
            if (all.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    pid_t m_pid = -1;
    std::string m_log, m_pty;
};

class Object final : public KORVODLL {
public:
    Object() : KORVODLL(KorvoServices{&MonitorBackend(), &ProbeBackend(), &ProbeSpeed(), nullptr}) {}
};

class ProductRun : public ::testing::Test {
protected:
    ProductRun() { g_pipeList.DropAll(); }
    ~ProductRun() override {
        for (CPipe* pipe : g_pipeList.Entries())
            if (auto* probe = dynamic_cast<CJlinkPipe*>(pipe)) probe->Disconnect();
        g_pipeList.DropAll();
        for (auto& p : m_serial) p->ClosePort();
        for (auto& p : m_usb) p->ClosePort();
        g_jlinkTimeout = 0;
        unsetenv("KORVO_PROBE_SCENARIO");
    }

    // A pipe as a scan makes it, opened through the interface.
    int OpenBoard(const Board& board, bool usb) {
        CPipe* pipe;
        if (usb) {
            m_usb.emplace_back(new CUsbSerialPipe);
            pipe = m_usb.back().get();
        } else {
            m_serial.emplace_back(new CSerialPipe);
            pipe = m_serial.back().get();
        }
        pipe->m_virtual_name = usb ? "\\USBserial\\COM6" : "COM5";
        pipe->m_name = board.Pty();
        return Open(pipe);
    }
    int OpenProbe(const std::string& scenario) {
        const std::string path = Temp("scenario.txt");
        std::ofstream(path) << scenario;
        setenv("KORVO_PROBE_SCENARIO", path.c_str(), 1);
        CJlinkPipe lister;
        lister.GetEmulatorList();
        auto* pipe = new CJlinkPipe;
        pipe->m_index = 0;
        pipe->m_virtual_name = "\\jlink\\ARM0";
        pipe->m_name = pipe->m_virtual_name + "\\SN:" + std::to_string(g_jlinkSerial[0]);
        m_probes.emplace_back(pipe);
        return Open(pipe);
    }
    int Open(CPipe* pipe) {
        g_pipeList.AddPipe(pipe);
        std::string name = pipe->m_virtual_name;
        int handle = 0;
        itf.QN37Boot_Open(reinterpret_cast<unsigned char*>(&name[0]), &handle);
        return handle;
    }

    int Write(int h, uint32_t address, Bytes data) {
        int err = -1;
        itf.QN37Boot_Write_Data(h, int(address), data.data(), int(data.size()), &err);
        return err;
    }
    int WriteWord(int h, uint32_t address, uint32_t v) {
        int err = -1;
        itf.QN37Boot_Write_Int(h, int(v), int(address), &err);
        return err;
    }
    uint32_t ReadWord(int h, uint32_t address, int* errOut = nullptr) {
        int err = -1, v = 0;
        itf.QN37Boot_Read_Int(h, &v, int(address), &err);
        if (errOut) *errOut = err;
        else EXPECT_EQ(0, err) << std::hex << address;
        return uint32_t(v);
    }
    int Go(int h, uint32_t address) {
        int err = -1;
        itf.QN37Boot_Go(h, int(address), &err);
        return err;
    }
    // Loads the CRC applet and its block; returns the mailbox.
    uint32_t LoadCrc(int h, bool arm, const Bytes& block, uint32_t rounds = 0) {
        const uint32_t load = arm ? ARM_LOAD : CORTEX_M_LOAD, data = arm ? ARM_DATA : CORTEX_M_DATA;
        EXPECT_EQ(0, Write(h, load, Image(arm ? "crc32_arm.bin" : "crc32_cortex_m.bin")));
        EXPECT_EQ(0, Write(h, data, block));
        EXPECT_EQ(0, WriteWord(h, MAILBOX_AT(load), data));
        EXPECT_EQ(0, WriteWord(h, MAILBOX_AT(load) + 4, uint32_t(block.size())));
        EXPECT_EQ(0, WriteWord(h, MAILBOX_AT(load) + 16, rounds));
        return MAILBOX_AT(load);
    }

    Object object;
    IKORVODLL& itf = object;
    std::vector<std::unique_ptr<CSerialPipe>> m_serial;
    std::vector<std::unique_ptr<CUsbSerialPipe>> m_usb;
    std::vector<std::unique_ptr<CJlinkPipe>> m_probes;
};

const char kCortexMProbe[] = "[probe 4]\nfamily = 14\nmem = 0x400E0740 0x29400000\n";
const char kArm9Probe[] = "[probe 99]\nfamily = 9\nmem = 0xFFFFEE40 0x819A05A1\n";

}  // namespace

TEST_F(ProductRun, CrcAppletOnEveryLinkKind) {
    const Bytes block = Pattern(65536, 9);
    struct Case { const char* what; int kind; bool arm; const char* scenario; };
    for (const Case& c : {Case{"serial board", 0, false, ""}, Case{"USB board", 1, false, ""},
                          Case{"Cortex-M probe", 2, false, kCortexMProbe}, Case{"ARM9 probe", 2, true, kArm9Probe}}) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Board> board;
        int h;
        if (c.kind < 2) {
            board = std::make_unique<Board>(c.kind ? "usb" : "serial", std::vector<std::string>{});
            ASSERT_FALSE(board->Pty().empty());
            h = OpenBoard(*board, c.kind == 1);
        } else {
            h = OpenProbe(c.scenario);
        }
        ASSERT_NE(0, h);
        const uint32_t box = LoadCrc(h, c.arm, block);
        EXPECT_EQ(0, Go(h, c.arm ? ARM_LOAD : CORTEX_M_LOAD));
        EXPECT_EQ(0x600DC0DEu, ReadWord(h, box + 12));
        EXPECT_EQ(HostCrc(block), ReadWord(h, box + 8));
        itf.QN37Boot_Close(h);
        if (board) {
            EXPECT_TRUE(board->WaitFor("run: returned to the monitor"));
        }
    }
}

TEST_F(ProductRun, ProbeRunsEndInTheProductsTimeOutUnlessItIsLongEnough) {
    // 16 rounds over 64 KiB: about 10.7 million instructions, 10,700 polls;
    // the product waits 9472 polls at setting 0 and 14,472 at setting 10.
    const Bytes block = Pattern(65536, 4);
    struct Case { int32_t setting; int err; };
    for (const Case& c : {Case{0, kErrLink}, Case{10, 0}}) {
        SCOPED_TRACE(c.setting);
        const int h = OpenProbe(kCortexMProbe);
        ASSERT_NE(0, h);
        const uint32_t box = LoadCrc(h, false, block, 16);
        itf.QN37Boot_JlinkSetTimeout(c.setting);
        EXPECT_EQ(c.err, Go(h, CORTEX_M_LOAD));
        if (c.err == 0) {
            EXPECT_EQ(HostCrc(block), ReadWord(h, box + 8));
            itf.QN37Boot_Close(h);
        } else {
            EXPECT_NE(0, g_pipeList.CheckHandle(h)) << "a run that times out closes the link";
        }
    }
}

TEST_F(ProductRun, ARunawayTimesOutOnTheProbeAndSilencesTheBoardUntilItsWatchdog) {
    const Bytes fill = Image("fill_cortex_m.bin");
    const uint32_t box = MAILBOX_AT(CORTEX_M_LOAD);
    {
        const int h = OpenProbe(kCortexMProbe);
        ASSERT_NE(0, h);
        ASSERT_EQ(0, Write(h, CORTEX_M_LOAD, fill));
        ASSERT_EQ(0, WriteWord(h, box, CORTEX_M_DATA));
        ASSERT_EQ(0, WriteWord(h, box + 4, 64));
        EXPECT_EQ(kErrLink, Go(h, CORTEX_M_LOAD));
        EXPECT_NE(0, g_pipeList.CheckHandle(h));
    }
    Board board("serial", {"--watchdog-ms", "3000"});
    ASSERT_FALSE(board.Pty().empty());
    int h = OpenBoard(board, false);
    ASSERT_NE(0, h);
    ASSERT_EQ(0, Write(h, CORTEX_M_LOAD, fill));
    ASSERT_EQ(0, WriteWord(h, box, CORTEX_M_DATA));
    ASSERT_EQ(0, WriteWord(h, box + 4, 64));
    ASSERT_EQ(0, WriteWord(h, box + 8, 0xA5A5A5A5));
    EXPECT_EQ(0, Go(h, CORTEX_M_LOAD));
    int err = 0;
    ReadWord(h, CORTEX_M_DATA, &err);
    EXPECT_EQ(kErrLink, err) << "the board is silent";
    ASSERT_TRUE(board.WaitFor("watchdog reset after 3000 ms: back in the monitor"));
    h = OpenBoard(board, false);
    ASSERT_NE(0, h);
    EXPECT_EQ(0xA5A5A5A5u, ReadWord(h, CORTEX_M_DATA + 60));
    EXPECT_EQ(0x600DC0DEu, ReadWord(h, box + 12));
    itf.QN37Boot_Close(h);
}
