/*
 * Checks the serial and USB pipes against a scripted port that takes the place of the system
 * calls: it logs or counts them, hands out queued bytes and fails where told to. A test arranges
 * the ScriptedPort, puts a pipe on it through OpenPort or OpenedOn, runs operations, then compares
 * status, calls and often traces. The global usbCommType picks the USB timeouts during an open, so
 * tests that set it put it back to 0 right after. The long-timeout tests add a LineClock, which
 * replaces waiting by modelled time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "automation/korvodll.h"
#include "automation/settings.h"
#include "scripted_port.h"
#include "support/data_pattern.h"

namespace {

using Lines = std::vector<std::string>;

// The given line state differs from the wanted one in the fields set here, such as 9600 against
// 115200 baud, so a field that OpenPort left alone would show. The raw bytes get a pattern because
// they must come back unchanged: the state from getline is edited and passed to setline, not built
// afresh.
TEST(SerialOpenPort, ConfiguresTheLineAndKeepsTheOtherFields)
{
    ScriptedPort port;
    port.lineGiven.baudRate = 9600;
    port.lineGiven.byteSize = 7;
    port.lineGiven.parity = 2;
    port.lineGiven.stopBits = 2;
    port.lineGiven.fOutxCtsFlow = port.lineGiven.fOutxDsrFlow = port.lineGiven.fOutX = port.lineGiven.fInX = 1;
    port.lineGiven.fDtrControl = 2;
    port.lineGiven.fRtsControl = 2;
    for (size_t i = 0; i < sizeof port.lineGiven.raw; ++i) port.lineGiven.raw[i] = static_cast<unsigned char>(i * 3);
    CSerialPipe pipe;
    TraceCapture traces;

    EXPECT_EQ(pipe.OpenPort("COM5"), 0);

    EXPECT_NE(pipe.m_handle, InvalidPort());
    EXPECT_EQ(traces.Lines(), (Lines{"Openning COM port:", "\\\\.\\COM5"}));
    EXPECT_EQ(port.calls,
              (Lines{"open \\\\.\\COM5", "timeouts 1,120,1,120", "queues 8192,8192", "getline", "setline"}));
    const PortLine& set = port.lineSet;
    EXPECT_EQ(set.baudRate, 115200u);
    EXPECT_EQ(set.byteSize, 8);
    EXPECT_EQ(set.parity, 0);
    EXPECT_EQ(set.stopBits, 0);
    EXPECT_EQ(set.fBinary, 1);
    EXPECT_EQ(set.fOutxCtsFlow, 0);
    EXPECT_EQ(set.fOutxDsrFlow, 0);
    EXPECT_EQ(set.fDtrControl, 1);
    EXPECT_EQ(set.fRtsControl, 0);
    EXPECT_EQ(set.fOutX, 0);
    EXPECT_EQ(set.fInX, 0);
    EXPECT_EQ(0, std::memcmp(set.raw, port.lineGiven.raw, sizeof set.raw));
}

// Each configuration step that fails gives 0x8000 and leaves the handle for
// the caller's close; only a failed CreateFileA leaves the pipe closed.
TEST(SerialOpenPort, EachFailingStep)
{
    struct Case {
        const char* name;
        void (*arrange)(ScriptedPort&);
        // Includes the failing call, so it tells where OpenPort stopped: a refused timeouts step
        // gives 2, a refused setline 5.
        size_t callsMade;
        bool handleOpen;
        Lines traces;
    };
    const Lines opening{"Openning COM port:", "\\\\.\\COM5"};
    Lines invalid = opening;
    invalid.push_back("Openning COM port: INVALID_HANDLE_VALUE");
    // openFailsAt = {1} refuses the first open. When that failure comes back as null, m_handle
    // must still end as InvalidPort(), so that one comparison is enough to recognise a closed
    // pipe.
    const Case cases[] = {
        {"create", [](ScriptedPort& p) { p.openFailsAt = {1}; }, 1, false, invalid},
        {"create gives null", [](ScriptedPort& p) { p.openFailsAt = {1}, p.openGivesNull = true; }, 1, false, invalid},
        {"timeouts", [](ScriptedPort& p) { p.timeoutsFail = true; }, 2, true, opening},
        {"queues", [](ScriptedPort& p) { p.queuesFail = true; }, 3, true, opening},
        {"getstate", [](ScriptedPort& p) { p.getLineFails = true; }, 4, true, opening},
        {"setstate", [](ScriptedPort& p) { p.setLineFails = true; }, 5, true, opening},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPort port;
        c.arrange(port);
        CSerialPipe pipe;
        TraceCapture traces;
        EXPECT_EQ(pipe.OpenPort("COM5"), 0x8000);
        EXPECT_EQ(port.calls.size(), c.callsMade);
        EXPECT_EQ(pipe.m_handle != InvalidPort(), c.handleOpen);
        EXPECT_EQ(traces.Lines(), c.traces);
    }
}

TEST(SerialOpenPort, ANameTooLongForThePathIsRefusedWhole)
{
    ScriptedPort port;
    CSerialPipe pipe;
    // 27 characters is the longest name accepted here; with the four-character prefix and a
    // terminator that makes 32. A name of 28 has to be refused, since dropping its final 5 would
    // name a different port.
    const std::string fits(27, 'C');
    EXPECT_EQ(pipe.OpenPort(fits.c_str()), 0);
    EXPECT_EQ(port.calls.front(), "open \\\\.\\" + fits);

    // "COM10" + 23 more would be cut to a 27-character name of another port.
    const std::string tooLong = "COM1" + std::string(23, '0') + "5";
    ASSERT_EQ(tooLong.size(), 28u);
    port.calls.clear();
    TraceCapture traces;
    EXPECT_EQ(pipe.OpenPort(tooLong.c_str()), 0x8000);
    EXPECT_EQ(pipe.m_handle, InvalidPort());
    EXPECT_EQ(port.calls, (Lines{"close"}));  // only the previous handle is released
    EXPECT_EQ(traces.Lines(), (Lines{"Openning COM port:", tooLong, "Openning COM port: INVALID_HANDLE_VALUE"}));

    // This pipe holds no handle yet, so a refusal ahead of the system calls leaves the log empty,
    // without the close seen above.
    CUsbSerialPipe usb;
    port.calls.clear();
    EXPECT_EQ(usb.OpenPort(tooLong.c_str()), 0x8000);
    EXPECT_TRUE(port.calls.empty());
}

TEST(SerialOpenPort, OpeningAgainReleasesTheHandleHeld)
{
    ScriptedPort port;
    CSerialPipe pipe;
    ASSERT_EQ(pipe.OpenPort("COM5"), 0);
    ASSERT_EQ(pipe.OpenPort("COM5"), 0);
    // This would be 2 if the second open had overwritten m_handle without closing the first.
    EXPECT_EQ(port.openHandles, 1);
}

TEST(UsbOpenPort, TimeoutsFollowUsbCommTypeAndTheLineIsLeftAlone)
{
    struct Case {
        int32_t type;
        const char* timeouts;
        Lines traces;
    };
    // Only the exact value 1 selects the long timeouts: 7 behaves like 0. The log ends at getline
    // because the USB pipe reads the line state but does not set it.
    const Case cases[] = {
        {1, "timeouts 20,2000,10,2000", {"usbCommType"}},
        {0, "timeouts 0,2000,1,2000", {}},
        {7, "timeouts 0,2000,1,2000", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ScriptedPort port;
        usbCommType = c.type;
        CUsbSerialPipe pipe;
        TraceCapture traces;
        EXPECT_EQ(pipe.OpenPort("COM6"), 0);
        usbCommType = 0;
        EXPECT_EQ(port.calls, (Lines{"open \\\\.\\COM6", c.timeouts, "queues 8192,8192", "getline"}));
        EXPECT_EQ(traces.Lines(), c.traces);
    }
}

TEST(UsbOpenPort, EachFailingStep)
{
    struct Case {
        const char* name;
        void (*arrange)(ScriptedPort&);
        bool handleOpen;
    };
    // A USB open ends with getline, so there is no setstate case. Its failures leave no traces,
    // unlike a failed serial open.
    const Case cases[] = {
        {"create", [](ScriptedPort& p) { p.openFailsAt = {1}; }, false},
        {"create gives null", [](ScriptedPort& p) { p.openFailsAt = {1}, p.openGivesNull = true; }, false},
        {"timeouts", [](ScriptedPort& p) { p.timeoutsFail = true; }, true},
        {"queues", [](ScriptedPort& p) { p.queuesFail = true; }, true},
        {"getstate", [](ScriptedPort& p) { p.getLineFails = true; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPort port;
        c.arrange(port);
        CUsbSerialPipe pipe;
        TraceCapture traces;
        EXPECT_EQ(pipe.OpenPort("COM6"), 0x8000);
        EXPECT_EQ(pipe.m_handle != InvalidPort(), c.handleOpen);
        EXPECT_TRUE(traces.Lines().empty());
    }
}

TEST(ClosePort, ReleasesOnceAndIsHarmlessWhenClosed)
{
    ScriptedPort port;
    CSerialPipe serial;
    CUsbSerialPipe usb;
    EXPECT_EQ(serial.ClosePort(), 0);  // never opened
    OpenedOn(serial, port);
    OpenedOn(usb, port);
    EXPECT_EQ(serial.ClosePort(), 0);
    EXPECT_EQ(serial.ClosePort(), 0);
    EXPECT_EQ(usb.ClosePort(), 0);
    EXPECT_EQ(usb.ClosePort(), 0);
    // Four closes after opening make two system calls: the first ClosePort on each pipe gives up
    // the handle, so the second finds nothing to release.
    EXPECT_EQ(port.calls, (Lines{"close", "close"}));
    EXPECT_EQ(serial.m_handle, InvalidPort());
}

// The read rules of both kinds: what each system read brings, and what the
// pipe's Read makes of it.
TEST(PipeRead, TriesAndTimeouts)
{
    struct Case {
        const char* name;
        bool usb;
        int count;
        std::vector<std::string> arrivals;  // "" is a read that brings nothing
        uint16_t status;
        int reads;
        std::string received;
        bool traced;
    };
    // A serial read asks the system up to five times, and an empty answer uses up a try: "ab" and
    // four silent reads give 0x8010 with two bytes kept. A USB read also stops after five but
    // gives up at the first empty answer; in the last case "f" is not fetched. Once the arrivals
    // run out, the port answers with nothing.
    const Case cases[] = {
        {"serial, three portions", false, 4, {"ab", "c", "d"}, 0, 3, "abcd", false},
        {"serial, all on the fifth read", false, 4, {"", "", "", "", "wxyz"}, 0, 5, "wxyz", false},
        {"serial, only two of four arrive", false, 4, {"ab"}, 0x8010, 5, "ab", true},
        {"serial, silent", false, 1, {}, 0x8010, 5, "", true},
        {"serial, four portions and a gap", false, 5, {"a", "", "b", "c", "de"}, 0, 5, "abcde", false},
        {"usb, at once", true, 4, {"abcd"}, 0, 1, "abcd", false},
        {"usb, second read brings nothing", true, 4, {"ab", ""}, 0x8010, 2, "ab", false},
        {"usb, silent", true, 4, {}, 0x8010, 1, "", false},
        {"usb, five partial reads", true, 6, {"a", "b", "c", "d", "e", "f"}, 0x8010, 5, "abcde", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPort port;
        for (const std::string& a : c.arrivals) port.Arrive(a);
        CSerialPipe serial;
        CUsbSerialPipe usb;
        // Only the pipe under test is put on the port. The cast gives both branches the type
        // CPipe&, so Read is called through the base class.
        CPipe& pipe = c.usb ? static_cast<CPipe&>(OpenedOn(usb, port)) : OpenedOn(serial, port);
        std::string buffer(static_cast<size_t>(c.count) + 2, '.');
        TraceCapture traces;
        EXPECT_EQ(pipe.Read(reinterpret_cast<uint8_t*>(&buffer[0]), c.count), c.status);
        EXPECT_EQ(port.reads, c.reads);
        std::string expected = c.received + std::string(buffer.size() - c.received.size(), '.');
        EXPECT_EQ(buffer, expected);  // what did not arrive is not touched
        EXPECT_EQ(traces.Lines(), c.traced ? Lines{"ReadPipe Timeout!"} : Lines{});
    }
}

TEST(PipeReadWrite, ArgumentsAndClosedPortMakeNoSystemCall)
{
    struct Case {
        const char* name;
        bool open;
        bool nullBuffer;
        int32_t count;
        uint16_t status;
    };
    // The closed port's 0x8000 is decided before the 0x8080 for a bad argument, as the second case
    // shows with both wrong. The queued "abcd" means that a read reaching the port would find data
    // and be counted.
    const Case cases[] = {
        {"closed", false, false, 4, 0x8000},         {"closed wins over null buffer", false, true, 0, 0x8000},
        {"null buffer", true, true, 4, 0x8080},      {"count 0", true, false, 0, 0x8080},
        {"negative count", true, false, -5, 0x8080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPort port;
        port.Arrive("abcd");
        CSerialPipe serial;
        CUsbSerialPipe usb;
        if (c.open) {
            OpenedOn(serial, port);
            OpenedOn(usb, port);
        }
        uint8_t buffer[4] = {};
        uint8_t* b = c.nullBuffer ? nullptr : buffer;
        EXPECT_EQ(serial.Read(b, c.count), c.status);
        EXPECT_EQ(usb.Read(b, c.count), c.status);
        EXPECT_EQ(serial.Write(b, c.count), c.status);
        EXPECT_EQ(usb.Write(b, c.count), c.status);
        EXPECT_EQ(port.reads + port.writes, 0);
    }
}

TEST(PipeReadWrite, SystemFailuresRaiseCERRORTargetAndKeepThePortOpen)
{
    ScriptedPort port;
    CSerialPipe serial;
    CUsbSerialPipe usb;
    OpenedOn(serial, port);
    OpenedOn(usb, port);
    uint8_t buffer[4] = {};
    // One byte arrives before the failure, so the serial pipe throws on its second system read;
    // the byte already received does not turn the error into a timeout status.
    port.Arrive("a").ReadFails();
    EXPECT_THROW(serial.Read(buffer, 4), CERRORTarget);
    EXPECT_EQ(port.reads, 2);
    port.ReadFails();
    EXPECT_THROW(usb.Read(buffer, 4), CERRORTarget);
    port.ReadFails();
    EXPECT_THROW(serial.ReadByte(buffer), CERRORTarget);
    port.writeFails = true;
    EXPECT_THROW(serial.Write(buffer, 4), CERRORTarget);
    EXPECT_THROW(usb.Write(buffer, 4), CERRORTarget);
    EXPECT_NE(serial.m_handle, InvalidPort());
    EXPECT_NE(usb.m_handle, InvalidPort());
    // An empty log also rules out a close or flush on the way out; closing is left to whoever
    // catches the exception.
    EXPECT_TRUE(port.calls.empty());
}

TEST(PipeWrite, OneSystemWriteOfTheWholeBuffer)
{
    ScriptedPort port;
    CUsbSerialPipe usb;
    OpenedOn(usb, port);
    // 70000 does not fit in 16 bits: a count cut to uint16_t would send 4464 bytes, and a split
    // transfer would raise `writes` above 1.
    const std::string data = Pattern(70000);
    EXPECT_EQ(usb.Write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(data.size())), 0);
    EXPECT_EQ(port.writes, 1);
    EXPECT_EQ(port.written, data);
}

// USB pipes opened with usbCommType 1: a silent or stalled device is noticed
// within a few seconds, a flowing one has k ms + 2 s for k bytes, and the
// line's time is modelled, so nothing waits.
TEST(UsbLongTimeouts, SilenceIsNoticedSoonAndEveryTransferHasADeadline)
{
    // 0xFC00 is 64512 bytes, so the deadline is 66512 ms. The 4560 below is what timeouts 20,2000
    // give for a 128-byte read, 20 * 128 + 2000, and 10,2000 for a 256-byte write. One system read
    // of the whole block could wait 20 * 64512 + 2000 ms, over 21 minutes, so the bounds hold only
    // if the transfer goes in smaller pieces.
    const int32_t block = 0xFC00;
    const uint64_t blockDeadlineMs = block + 2000;
    const std::string data = Pattern(block);
    struct Case {
        const char* name;
        bool write;
        int32_t count;
        std::function<void(ScriptedPort&)> peer;
        uint16_t status;
        // For a read, 0 means that the content is not compared, as in the trickling case.
        size_t moved;           // bytes read or taken by the device
        uint64_t minMs, maxMs;  // modelled time the transfer took
    };
    const Case cases[] = {
        {"read from a silent device", false, block, [](ScriptedPort&) {}, kStatusReadTimeout, 0, 0, 4560},
        {"read at line speed", false, block, [&](ScriptedPort& p) { p.Arrive(data); }, kStatusOk, data.size(), 0,
         blockDeadlineMs},
        {"read of a short reply", false, 3, [&](ScriptedPort& p) { p.Arrive(data.substr(0, 3)); }, kStatusOk, 3, 0, 1},
        {"read from a device that goes silent after 200 bytes", false, block,
         [&](ScriptedPort& p) { p.Arrive(data.substr(0, 200)); }, kStatusReadTimeout, 200, 4560,
         2 * 4560 + 20},  // + the 200 bytes' line time
        {"read from a device that trickles one byte per system read", false, block,
         [&](ScriptedPort& p) {
             // No system read comes back empty here, so only the overall deadline can end the
             // transfer; the upper bound leaves room for one more wait of 4560 ms. The counter is
             // shared because the closure stays in port.endless after this lambda returns.
             auto at = std::make_shared<size_t>(0);
             p.endless = [at, &data] { return data.substr((*at)++, 1); };
         },
         kStatusReadTimeout, 0, blockDeadlineMs, blockDeadlineMs + 4560},
        {"write to a stalled device", true, block, [](ScriptedPort& p) { p.writeAccepts = 0; }, kStatusWriteTimeout, 0,
         4560, 4560},
        {"write at line speed", true, block, [](ScriptedPort&) {}, kStatusOk, data.size(), 0, blockDeadlineMs},
        {"write to a device that stalls after 1000 bytes", true, block, [](ScriptedPort& p) { p.writeAccepts = 1000; },
         kStatusWriteTimeout, 1000, 4560, 4560 + 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPort port;
        LineClock clock;
        port.clock = &clock;
        // The type has to be 1 while the pipe is opened. The transfer runs after it is back at 0,
        // so the pipe must keep the behaviour chosen at its opening.
        usbCommType = 1;
        CUsbSerialPipe usb;
        OpenedOn(usb, port);
        usbCommType = 0;
        c.peer(port);
        std::string buffer(static_cast<size_t>(c.count), '.');
        uint16_t status = c.write ? usb.Write(reinterpret_cast<const uint8_t*>(data.data()), c.count)
                                  : usb.Read(reinterpret_cast<uint8_t*>(&buffer[0]), c.count);
        EXPECT_EQ(status, c.status);
        // A non-zero minimum shows that the pipe did not give up before the modelled timeout had
        // passed.
        EXPECT_GE(clock.NowMs(), c.minMs);
        EXPECT_LE(clock.NowMs(), c.maxMs);
        if (c.write) {
            EXPECT_TRUE(port.written == data.substr(0, c.moved)) << port.written.size() << " bytes taken";
        } else if (c.moved != 0) {
            EXPECT_TRUE(buffer.compare(0, c.moved, data, 0, c.moved) == 0);
        }
        port.endless = nullptr;
    }
}

// Through the method: a silent device fails the block read and closes the
// pipe within a few seconds, the goodbye's wait included.
TEST(UsbLongTimeouts, ABlockReadFromASilentDeviceClosesThePipeSoon)
{
    ScriptedPort port;
    LineClock clock;
    port.clock = &clock;
    g_pipeList.DropAll();
    auto* pipe = new CUsbSerialPipe;
    pipe->m_name = "COM6";
    pipe->m_virtual_name = "\\USBserial\\COM6";
    g_pipeList.AddPipe(pipe);
    usbCommType = 1;
    pipe->OpenPort("COM6");
    usbCommType = 0;
    class Object final : public KORVODLL {
    public:
        // Only the USB backend is supplied and the other pointers are null, so this object can
        // serve USB pipes alone.
        Object() : KORVODLL(KorvoServices{{nullptr, &UsbBackend(), nullptr}, nullptr, nullptr}) {}
    } object;
    std::string buffer(0xFC00, '.');
    int err = -1;
    object.QN37Boot_Read_Data(PipeHandle(pipe), 0, reinterpret_cast<unsigned char*>(&buffer[0]), 0xFC00, &err);
    EXPECT_EQ(err, kErrLink);
    EXPECT_NE(g_pipeList.CheckHandle(PipeHandle(pipe)), 0);
    EXPECT_EQ(port.openHandles, 0);
    // The block's first piece, then "T#"'s 3-byte reply, and the commands' line time.
    EXPECT_LE(clock.NowMs(), 4560u + 2060u + 10u);
    // The test owns the pipe; emptying the list before the delete keeps a dangling pointer out of
    // it.
    g_pipeList.DropAll();
    delete pipe;
}

TEST(SerialReadByte, ReportsArrival)
{
    ScriptedPort port;
    CSerialPipe pipe;
    uint8_t byte = 0;
    EXPECT_FALSE(pipe.ReadByte(&byte));  // closed
    EXPECT_EQ(port.reads, 0);
    OpenedOn(pipe, port);
    // One empty read, then the letter. ReadByte makes a single system read and does not retry as
    // Read does, so two calls use exactly two reads.
    port.Silence().Arrive("Z");
    EXPECT_FALSE(pipe.ReadByte(&byte));
    EXPECT_TRUE(pipe.ReadByte(&byte));
    EXPECT_EQ(byte, 'Z');
    EXPECT_EQ(port.reads, 2);
}

TEST(PipeFlush, FlushesAnOpenPortOnly)
{
    ScriptedPort port;
    CSerialPipe serial;
    CUsbSerialPipe usb;
    EXPECT_EQ(serial.Flush(), 0x8000);
    EXPECT_EQ(usb.FlushBuffers(), 0x8000);
    EXPECT_TRUE(port.calls.empty());
    OpenedOn(serial, port);
    OpenedOn(usb, port);
    EXPECT_EQ(serial.Flush(), 0);
    EXPECT_EQ(serial.FlushBuffers(), 0);
    EXPECT_EQ(usb.Flush(), 0);
    EXPECT_EQ(usb.FlushBuffers(), 0);
    // Flush and FlushBuffers each reach the system once on either kind of pipe, and the two
    // refused calls before opening add nothing.
    EXPECT_EQ(port.calls, (Lines{"flush", "flush", "flush", "flush"}));
}

}  // namespace
