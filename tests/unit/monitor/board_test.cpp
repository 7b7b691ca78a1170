// The whole link, native leaf included, against the board simulator on a
// pty: the bytes on the wire, the error codes and the traces.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "automation/settings.h"
#include "automation/pipe_registry.h"
#include "base/trace.h"
#include "monitor/serial_pipe.h"
#include "monitor/xmodem.h"
#include "scripted_port.h"  // only its block builders: no scripted peer is installed here
#include "support/board_sim.h"
#include "support/data_pattern.h"
#include "support/process_state.h"
#include "support/registry_fixture.h"
#include "wiring/in_process.h"

namespace {

using Lines = std::vector<std::string>;

// The interface takes unsigned char* even for names it reads. The pointer is good only while s
// lives and is unchanged.
unsigned char* Text(const std::string& s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s.c_str())); }
// For buffers the interface fills in place: the string must already have the full size, since its
// length is not adjusted.
unsigned char* Data(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

std::string Cmd(const char* format, uint32_t a, uint32_t b = 0)
{
    // The longest text made here, "S%08X,%08X#", has 19 characters and the terminator.
    char text[32];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

const std::string kAck = "\x06";
const std::string kEot = "\x04";

// Joins a simulator process, a pipe registered on its pty and the automation interface. Tests call
// Start(), work through the returned handle, and then compare what the board logged. Members are
// destroyed in reverse order of declaration, so moving one changes the order of the shutdown.
class Board : public ::testing::Test {
protected:
    // Starts the board and opens it through the interface; 0 when it failed.
    int Start(const std::string& mode, std::vector<std::string> extra = {}, unsigned baud = 0)
    {
        std::vector<std::string> options{"--mode", mode, "--baud", std::to_string(baud)};
        options.insert(options.end(), extra.begin(), extra.end());
        sim = std::make_unique<BoardSim>(std::move(options));
        // No pipe is registered in this case; the 0 makes the ASSERT_NE in the calling test stop
        // it.
        if (!sim->Ready()) return 0;
        return OpenPipe(mode == "usb", sim->Pty());
    }

    // Registers the pty path as the device and a COM-style name as the virtual name, then opens by
    // the virtual name as a client would. The port argument keeps two pipes on one pty apart, such
    // as COM6 beside COM5. The handle starts at 0, so an Open that sets nothing also counts as
    // failed.
    int OpenPipe(bool usb, const std::string& path, const std::string& port = "COM5")
    {
        CPipe* pipe;
        if (usb) {
            m_usb.push_back(registry.Register<CUsbSerialPipe>(path, "\\USBserial\\" + port));
            pipe = m_usb.back();
        } else {
            m_serial.push_back(registry.Register<CSerialPipe>(path, port));
            pipe = m_serial.back();
        }
        int handle = 0;
        itf.QN37Boot_Open(Text(pipe->m_virtual_name), &handle);
        return handle;
    }

    bool Registered(int handle) const { return g_pipeList.CheckHandle(handle) == 0; }

    std::unique_ptr<BoardSim> sim;
    ProcessStateReset state;
    // After the board: the pipes close their ports before it stops.
    RegistryFixture registry;
    CKorvoInProcess::Ref object = CKorvoInProcess::Create();
    // Bound to what object holds, so it has to be declared after it.
    IKORVODLL& itf = *object;
    // The pipes opened so far, by kind (the registry owns them).
    std::vector<CSerialPipe*> m_serial;
    std::vector<CUsbSerialPipe*> m_usb;
};

TEST_F(Board, SerialSession)
{
    TraceCapture traces;
    const int h = Start("serial");
    ASSERT_NE(h, 0);
    const std::string path = "\\\\.\\" + sim->Pty();
    // The device path is traced twice because the port is opened twice: the start-up bytes leave
    // on the first opening and "N#" on the second.
    EXPECT_EQ(traces.Lines(), (Lines{"Found Name", "Openning COM port:", path, "Open the COM port: OK", sim->Pty(),
                                     "Openning COM port:", path}));
    int err = -1;
    // The values test the formatting: A5 must be padded to eight digits, and the short -1 must go
    // out as FFFF, not FFFFFFFF, and come back as -1.
    itf.QN37Boot_Write_Int(h, 0xA5, 0x20000000, &err);
    EXPECT_EQ(err, 0);
    itf.QN37Boot_Write_Short(h, -1, 0x20000004, &err);
    EXPECT_EQ(err, 0);
    itf.QN37Boot_Write_Byte(h, 0x0A, 0x20000006, &err);
    EXPECT_EQ(err, 0);
    int word = 0;
    short half = 0;
    unsigned char byte = 0;
    itf.QN37Boot_Read_Int(h, &word, 0x20000000, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(word, 0xA5);
    itf.QN37Boot_Read_Short(h, &half, 0x20000004, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(half, -1);
    itf.QN37Boot_Read_Byte(h, &byte, 0x20000006, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(byte, 0x0A);

    // 300 bytes take three XMODEM blocks of 128, with the last one only partly filled.
    std::string data = Pattern(300);
    itf.QN37Boot_Write_Data(h, 0x20001000, Data(data), 300, &err);
    EXPECT_EQ(err, 0);
    // 0x10 bytes more than one serial read chunk of 0x1000, so the read becomes two "R" commands,
    // each with a transfer of its own.
    std::string back(0x1010, '.');
    itf.QN37Boot_Read_Data(h, 0x20001000, Data(back), 0x1010, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(back, data + std::string(0x1010 - 300, '\xFF'));  // never-written memory reads 0xFF

    traces.Clear();
    itf.QN37Boot_Go(h, 0x20000000, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(traces.Lines(), (Lines{"Launch QN37Boot_Go", "ACK"}));
    itf.QN37Boot_Close(h);
    EXPECT_FALSE(Registered(h));
    EXPECT_TRUE(sim->HasEvent("command T#"));

    // All that the board received, in order. The ACK counts are one per block and one for the EOT:
    // 0x1000 / 128 = 32 blocks give 33, and the 0x10 bytes left over give 1 + 1 = 2.
    const std::string expected = "\x80\x80#N#" + std::string("W20000000,000000A5#") + "H20000004,FFFF#" +
                                 "O20000006,0A#" + "w20000000,4#" + "h20000004,2#" + "o20000006,1#" +
                                 Cmd("S%08X,%08X#", 0x20001000, 300) + XmodemBlocks(data) + kEot +
                                 Cmd("R%08X,%08X#", 0x20001000, 0x1000) + "C" + Repeat('\x06', 33) +
                                 Cmd("R%08X,%08X#", 0x20002000, 0x10) + "C" + Repeat('\x06', 2) + "G20000000#" + "T#";
    EXPECT_EQ(sim->Wire("RX"), expected);
    const std::string tx = sim->Wire("TX");
    // Writes of single values draw no reply, so "OK" is followed directly by the three read
    // replies: 2 + 4 + 2 + 1 = 9 bytes, least significant first. The explicit length is needed
    // because the literal holds zero bytes.
    EXPECT_EQ(tx.substr(0, 9), std::string("OK\xA5\x00\x00\x00\xFF\xFF\x0A", 9));
    // The ACK answers Go and "BYE" answers "T#". The literal is split because the B would
    // otherwise be read as a further hex digit of \x06.
    EXPECT_EQ(tx.substr(tx.size() - 4),
              "\x06"
              "BYE");
    for (const char* e : {"start-up byte 80", "start-up byte 23", "command N#"}) EXPECT_TRUE(sim->HasEvent(e)) << e;
}

// The same session over USB: no start-up bytes, one opening, and block data sent raw after the
// command instead of in XMODEM blocks.
TEST_F(Board, UsbSession)
{
    TraceCapture traces;
    const int h = Start("usb");
    ASSERT_NE(h, 0);
    EXPECT_EQ(traces.Lines(), (Lines{"\\USBserial\\COM5"}));
    int err = -1;
    itf.QN37Boot_Write_Int(h, 0x12345678, 0x20000000, &err);
    EXPECT_EQ(err, 0);
    int word = 0;
    itf.QN37Boot_Read_Int(h, &word, 0x20000000, &err);
    EXPECT_EQ(word, 0x12345678);
    // 65536 bytes split on the way out into 0xFC00 + 0x400. On the way back the size is a multiple
    // of 64, so 0xFFFF bytes are asked for and the last one is fetched by an "o" command.
    std::string data = Pattern(65536, 5);
    itf.QN37Boot_Write_Data(h, 0x20000000, Data(data), 65536, &err);
    EXPECT_EQ(err, 0);
    std::string back(65536, '.');
    itf.QN37Boot_Read_Data(h, 0x20000000, Data(back), 65536, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(back, data);
    // 100 is no multiple of 64, so a single "R" fetches it all; the offset of 0x10 shows that the
    // address is honoured.
    std::string some(100, '.');
    itf.QN37Boot_Read_Data(h, 0x20000010, Data(some), 100, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(some, data.substr(0x10, 100));
    traces.Clear();
    itf.QN37Boot_Go(h, 0x20000000, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(traces.Lines(), (Lines{"Launch QN37Boot_Go"}));
    itf.QN37Boot_Close(h);
    EXPECT_FALSE(Registered(h));

    // The "o" that ends a block read carries the count 4, unlike the 1 that Read_Byte sends.
    const std::string expected = "N#" + std::string("W20000000,12345678#") + "w20000000,4#" +
                                 Cmd("S%08X,%08X#", 0x20000000, 0xFC00) + data.substr(0, 0xFC00) +
                                 Cmd("S%08X,%08X#", 0x2000FC00, 0x400) + data.substr(0xFC00) +
                                 Cmd("R%08X,%08X#", 0x20000000, 0xFFFF) + "o2000FFFF,4#" +
                                 Cmd("R%08X,%08X#", 0x20000010, 100) + "G20000000#" + "T#";
    EXPECT_EQ(sim->Wire("RX"), expected);
}

// With the long time-outs the bytes move in pieces: the board sees the same
// wire, and the blocks come back whole.
TEST_F(Board, UsbBlocksWithLongTimeouts)
{
    // Set only while the pipe is being opened, and put back before the assertion, so that an early
    // return does not leave it at 1.
    usbCommType = 1;
    const int h = Start("usb");
    usbCommType = 0;
    ASSERT_NE(h, 0);
    std::string data = Pattern(65536, 6);
    int err = -1;
    itf.QN37Boot_Write_Data(h, 0x20000000, Data(data), 65536, &err);
    EXPECT_EQ(err, 0);
    std::string back(65536, '.');
    itf.QN37Boot_Read_Data(h, 0x20000000, Data(back), 65536, &err);
    EXPECT_EQ(err, 0);
    // Compared as a bool, because EXPECT_EQ would print both 64 KiB blocks on a mismatch.
    EXPECT_TRUE(back == data);
    itf.QN37Boot_Close(h);
    const std::string expected = "N#" + Cmd("S%08X,%08X#", 0x20000000, 0xFC00) + data.substr(0, 0xFC00) +
                                 Cmd("S%08X,%08X#", 0x2000FC00, 0x400) + data.substr(0xFC00) +
                                 Cmd("R%08X,%08X#", 0x20000000, 0xFFFF) + "o2000FFFF,4#" + "T#";
    EXPECT_TRUE(sim->Wire("RX") == expected);
}

// Serial block transfers that meet a fault on the board and recover from it,
// or give up with 61444 while the pipe stays usable.
struct FaultCase {
    const char* fault;
    bool write;
    int err;
    int brokenTraces;  // "XMD_Xdown Pipe ERROR"
};

// GoogleTest finds this by overload lookup; without it a failing case would be shown as the raw
// bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault << (c.write ? " (write)" : " (read)"); }

class BoardFault : public Board, public ::testing::WithParamInterface<FaultCase> {};

// Only the direction under test uses a block transfer. The other half, filling the memory or
// checking it, goes by single words, so the fault cannot be hidden by a matching error on the way
// back. The 600 bytes make five blocks.
TEST_P(BoardFault, SerialTransfer)
{
    const FaultCase& c = GetParam();
    const int h = Start("serial", {"--fault", c.fault});
    ASSERT_NE(h, 0);
    std::string data = Pattern(600, 9);
    int err = -1;
    if (!c.write) {
        // The board's memory is filled first, by single words.
        for (int i = 0; i < 600; i += 4) {
            // The copy keeps the byte order of the host, so this relies on a host that stores the
            // least significant byte first, as the board does.
            int32_t v;
            std::memcpy(&v, &data[static_cast<size_t>(i)], 4);
            itf.QN37Boot_Write_Int(h, v, 0x20000000 + i, &err);
            ASSERT_EQ(err, 0);
        }
    }
    // Started after the fill, so that only the traces of the transfer itself are counted.
    TraceCapture traces;
    std::string back(600, '.');
    if (c.write)
        itf.QN37Boot_Write_Data(h, 0x20000000, Data(data), 600, &err);
    else
        itf.QN37Boot_Read_Data(h, 0x20000000, Data(back), 600, &err);
    EXPECT_EQ(err, c.err);
    EXPECT_TRUE(sim->HasEvent("fault"));
    int broken = 0;
    for (const std::string& line : traces.Lines()) broken += line == "XMD_Xdown Pipe ERROR";
    EXPECT_EQ(broken, c.brokenTraces);
    EXPECT_TRUE(Registered(h));
    // After a transfer given up there is no complete data to compare; that the pipe stayed
    // registered is the whole result.
    if (c.err != 0) return;
    if (!c.write) {
        EXPECT_EQ(back, data);
        return;
    }
    for (int i = 0; i < 600; i += 4) {
        int v = 0;
        itf.QN37Boot_Read_Int(h, &v, 0x20000000 + i, &err);
        EXPECT_EQ(std::memcmp(&v, &data[static_cast<size_t>(i)], 4), 0) << i;
    }
}

// A read traces the broken pipe once per failed try, hence 3 for the lasting hang-up, while a
// write that fails as often traces it 0 times.
INSTANTIATE_TEST_SUITE_P(Faults, BoardFault,
                         ::testing::Values(FaultCase{"drop-byte=60", false, 0, 1},    // block cut short: reopened
                                           FaultCase{"bad-crc-tx", false, 0, 0},      // CAN, tried again
                                           FaultCase{"repeat-block", false, 0, 0},    // a repeated block is refused
                                           FaultCase{"can-tx,at=2", false, 0, 0},     // CAN instead of a block
                                           FaultCase{"bad-crc-rx,at=2", true, 0, 0},  // NAK: the same block again
                                           FaultCase{"can-rx,at=2", true, 0, 0},      // CAN: the transfer again
                                           FaultCase{"hangup=1,for=0", false, 61444, 3},
                                           FaultCase{"hangup=1,for=0", true, 61444, 0}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "drop-byte=60" becomes "read_drop_byte_60". The prefix keeps the
                             // two hang-up rows apart, since names must be unique.
                             std::string name = std::string(info.param.write ? "write_" : "read_") + info.param.fault;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// Two silences with different outcomes: Go reports success without its ACK and keeps the pipe,
// while a read without its reply gives 61445 and closes it. From then on the handle is unknown and
// gives 61441.
TEST_F(Board, ASilentReplyClosesThePipeAndGoWithoutAckStillSucceeds)
{
    // Command 1 is "N#"; 2 and 3 get no answer.
    const int h = Start("serial", {"--fault", "silent,at=2,times=2"});
    ASSERT_NE(h, 0);
    TraceCapture traces;
    int err = -1;
    itf.QN37Boot_Go(h, 0x20000000, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(traces.Lines().back(), "NO ACK");
    EXPECT_TRUE(Registered(h));
    int word = 0;
    itf.QN37Boot_Read_Int(h, &word, 0x20000000, &err);
    EXPECT_EQ(err, 61445);
    EXPECT_FALSE(Registered(h));
    itf.QN37Boot_Read_Int(h, &word, 0x20000000, &err);
    EXPECT_EQ(err, 61441);
    const std::string rx = sim->Wire("RX");
    // 10 + 12 + 2 = 24 characters: the last read sent nothing, as the goodbye is still the end of
    // the wire.
    EXPECT_EQ(rx.substr(rx.size() - 24), "G20000000#w20000000,4#T#");
}

TEST_F(Board, UsbBlockReadCutShortClosesThePipe)
{
    // "N#" is the first command and the block read the second, which is why the fault names 2.
    const int h = Start("usb", {"--fault", "drop-reply-byte=50,at=2"});
    ASSERT_NE(h, 0);
    std::string back(100, '.');
    int err = -1;
    itf.QN37Boot_Read_Data(h, 0x20000000, Data(back), 100, &err);
    EXPECT_EQ(err, 61445);
    EXPECT_FALSE(Registered(h));
    EXPECT_TRUE(sim->HasEvent("command T#"));
}

// The board goes away: the system's reads and writes fail, the method
// reports 61445 and keeps the pipe; Close still releases the port.
TEST_F(Board, ABoardThatIsGone)
{
    // One fixture serves both rounds, so the list is emptied first and Start() replaces the
    // simulator of the round before.
    for (const char* mode : {"serial", "usb"}) {
        SCOPED_TRACE(mode);
        g_pipeList.DropAll();
        const int h = Start(mode);
        ASSERT_NE(h, 0);
        // With the child gone the write itself fails in the system. That is told apart from a
        // missing reply, which would have closed the pipe under the same error code.
        sim->Stop();
        int err = -1;
        itf.QN37Boot_Write_Int(h, 1, 0x20000000, &err);
        EXPECT_EQ(err, 61445);
        EXPECT_TRUE(Registered(h));
        itf.QN37Boot_Close(h);
        EXPECT_FALSE(Registered(h));
        // The pipe has left the list but its object must still exist to be read here. Each kind
        // keeps its own handle, so the right vector has to be chosen.
        PortHandle port = std::string(mode) == "usb" ? m_usb.back()->m_handle : m_serial.back()->m_handle;
        EXPECT_EQ(port, InvalidPort());
    }
}

// A failed opening must leave nothing behind: no entry in the list for a port that does not exist,
// and no harm to a pipe that already holds the port.
TEST_F(Board, OpeningFailures)
{
    TraceCapture traces;
    EXPECT_EQ(OpenPipe(false, "/dev/monitor-no-such-port"), 0);
    EXPECT_EQ(traces.Lines().back(), "/dev/monitor-no-such-port");
    EXPECT_EQ(traces.Lines().end()[-2], "Can not open the COM port");
    EXPECT_TRUE(g_pipeList.Entries().empty());

    // A port that another pipe holds is not shared.
    const int h = Start("serial");
    ASSERT_NE(h, 0);
    EXPECT_EQ(OpenPipe(false, sim->Pty(), "COM6"), 0);
    EXPECT_TRUE(Registered(h));
    int err = -1;
    itf.QN37Boot_Write_Int(h, 1, 0x20000000, &err);
    EXPECT_EQ(err, 0);
}

}  // namespace
