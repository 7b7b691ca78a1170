// The command set, opening and closing, driven through the automation
// methods down to a scripted peer below the port seam.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "base/pause.h"
#include "scripted_port.h"
#include "support/data_pattern.h"
#include "support/process_state.h"
#include "support/registry_fixture.h"
#include "wiring/in_process.h"

namespace {

using Lines = std::vector<std::string>;

// Runs the automation interface over a ScriptedPort in place of a real port. A test queues what
// the peer will send, calls a method, and then checks the bytes written, the counts of reads and
// writes, and the port calls that were made.
class Monitor : public ::testing::Test {
protected:
    template <typename Pipe>
    Pipe* Register(const std::string& name, const std::string& virtualName)
    {
        return registry.Register<Pipe>(name, virtualName);
    }

    // A registered pipe whose port is open, as after the opening handshake.
    int Opened(bool usb)
    {
        // Opens the port directly instead of through QN37Boot_Open, so no start-up bytes or "N#"
        // are written and no reply has to be queued for them.
        CPipe* pipe;
        if (usb) {
            CUsbSerialPipe* p = Register<CUsbSerialPipe>("COM6", "\\USBserial\\COM6");
            p->OpenPort("COM6");
            pipe = p;
        } else {
            CSerialPipe* p = Register<CSerialPipe>("COM5", "COM5");
            p->OpenPort("COM5");
            pipe = p;
        }
        // QN37Boot_Open would fill in the XMODEM driver; skipping it means that this must be done
        // here before a block transfer.
        XMD_Init(XMD_Driver);
        // Drops the opening calls, so that a test sees just its own. What was written, queued and
        // counted is left alone, so tests that loop over cases clear that themselves.
        port.calls.clear();
        return PipeHandle(pipe);
    }

    bool Registered(int handle) const { return g_pipeList.CheckHandle(handle) == 0; }

    ScriptedPort port;
    ProcessStateReset state;
    // After the peer: the pipes close their ports on it at the end.
    RegistryFixture registry;
    CKorvoInProcess::Ref object = CKorvoInProcess::Create();
    IKORVODLL& itf = *object;
};

// One row of a table that is run on both kinds of pipe. The call widens its result to 32 bits, so
// that reads of different widths share one expected value; writes leave it 0.
struct SingleCase {
    const char* name;
    std::function<void(IKORVODLL&, int handle, int* err, uint32_t* value)> call;
    std::string reply;
    std::string written;
    uint32_t value;
};

// The negative rows fix the formatting: address -4 goes out as FFFFFFFC, and a half-word -1 is cut
// to the four digits FFFF.
const SingleCase kSingleCases[] = {
    {"word write", [](IKORVODLL& i, int h, int* e, uint32_t*) { i.QN37Boot_Write_Int(h, 0xA5, 0x20000000, e); }, "",
     "W20000000,000000A5#", 0},
    {"word write of -1 at -4", [](IKORVODLL& i, int h, int* e, uint32_t*) { i.QN37Boot_Write_Int(h, -1, -4, e); }, "",
     "WFFFFFFFC,FFFFFFFF#", 0},
    {"half-word write of -1",
     [](IKORVODLL& i, int h, int* e, uint32_t*) { i.QN37Boot_Write_Short(h, -1, 0x20000002, e); }, "",
     "H20000002,FFFF#", 0},
    {"byte write", [](IKORVODLL& i, int h, int* e, uint32_t*) { i.QN37Boot_Write_Byte(h, 0x0A, 0x101, e); }, "",
     "O00000101,0A#", 0},
    {"word read, least significant byte first",
     [](IKORVODLL& i, int h, int* e, uint32_t* v) {
         // The interface returns a signed int; the reply 44 33 22 11 is put together from the low
         // end up, giving 0x11223344.
         int value = 0;
         i.QN37Boot_Read_Int(h, &value, 0x20000000, e);
         *v = static_cast<uint32_t>(value);
     },
     "\x44\x33\x22\x11", "w20000000,4#", 0x11223344},
    {"half-word read",
     [](IKORVODLL& i, int h, int* e, uint32_t* v) {
         // 0xA566 is negative as a short. Going through uint16_t stops the sign from spreading,
         // which would give 0xFFFFA566.
         short value = 0;
         i.QN37Boot_Read_Short(h, &value, 0x100, e);
         *v = static_cast<uint16_t>(value);
     },
     "\x66\xA5", "h00000100,2#", 0xA566},
    {"byte read",
     [](IKORVODLL& i, int h, int* e, uint32_t* v) {
         unsigned char value = 0;
         i.QN37Boot_Read_Byte(h, &value, 0x101, e);
         *v = value;
     },
     "\x77", "o00000101,1#", 0x77},
};

TEST_F(Monitor, SingleValuesTravelTheSameWayOnBothKinds)
{
    for (bool usb : {false, true}) {
        for (const SingleCase& c : kSingleCases) {
            SCOPED_TRACE(std::string(c.name) + (usb ? " (usb)" : " (serial)"));
            int handle = Opened(usb);
            port.written.clear();
            // Writes expect no reply and must queue nothing: an empty arrival stands for a try
            // that hears nothing, as in the retry tests further down.
            if (!c.reply.empty()) port.Arrive(c.reply);
            int err = -1;
            uint32_t value = 0;
            c.call(itf, handle, &err, &value);
            EXPECT_EQ(err, 0);
            EXPECT_EQ(port.written, c.written);
            EXPECT_EQ(value, c.value);
            // A reply must be used up whole, or its rest would be waiting in front of the next
            // command.
            EXPECT_TRUE(port.input.empty());
            EXPECT_TRUE(Registered(handle));
        }
    }
}

// A reply that stays incomplete makes the stream unreliable, so the method says goodbye with "T#",
// closes the port and removes the pipe, all within the failing call. The next call with that
// handle gets 61441 and does not reach the port.
TEST_F(Monitor, AMissingReplyClosesThePipe)
{
    for (bool usb : {false, true}) {
        SCOPED_TRACE(usb ? "usb" : "serial");
        int handle = Opened(usb);
        port.written.clear();
        port.Arrive("\x01\x02");  // two of the four bytes
        int value = 0, err = -1;
        itf.QN37Boot_Read_Int(handle, &value, 0x20000000, &err);
        EXPECT_EQ(err, 61445);
        EXPECT_EQ(port.written, "w20000000,4#T#");
        EXPECT_FALSE(Registered(handle));
        EXPECT_EQ(port.calls, (Lines{"close"}));
        port.calls.clear();
        itf.QN37Boot_Write_Int(handle, 1, 0, &err);
        EXPECT_EQ(err, 61441);
    }
}

// The error code is the same 61445 as for a missing reply, yet the pipe stays registered and no
// close is made. A caller cannot tell the two apart by the code, only by whether the handle still
// works.
TEST_F(Monitor, ASystemFailureKeepsThePipe)
{
    int handle = Opened(false);
    port.writeFails = true;
    int err = -1;
    itf.QN37Boot_Write_Byte(handle, 1, 0, &err);
    EXPECT_EQ(err, 61445);
    EXPECT_TRUE(Registered(handle));
    EXPECT_TRUE(port.calls.empty());
}

TEST_F(Monitor, WhatCameBeforeACommandIsNotTakenForItsReply)
{
    // The restart 'C' of a transfer given up and a late ACK, waiting unread.
    for (bool usb : {false, true}) {
        SCOPED_TRACE(usb ? "usb" : "serial");
        int handle = Opened(usb);
        // Early() bytes are waiting before the command goes out, and Arrive() bytes answer it. If
        // the early ones were not dropped, the word would be built from 43 06 44 33 and come out
        // as 0x33440643.
        port.Early("C\x06").Arrive("\x44\x33\x22\x11");
        int value = 0, err = -1;
        itf.QN37Boot_Read_Int(handle, &value, 0x20000000, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(value, 0x11223344);
        EXPECT_TRUE(port.input.empty());
    }
    // The same for a raw USB block, where one stray byte in front would shift the whole block by
    // one and leave its last byte unread.
    int handle = Opened(true);
    const std::string data = Pattern(100);
    port.Early("\xAA").Arrive(data);
    std::string block(100, '\0');
    int err = -1;
    itf.QN37Boot_Read_Data(handle, 0x20000000, reinterpret_cast<unsigned char*>(&block[0]), 100, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(block, data);
}

// Go returns 0 in all the rows, a silent board included; the ACK shows only in the traces. The
// read counts tell how long it was waited for.
TEST_F(Monitor, GoWaitsForTheAckOnSerialOnly)
{
    struct Case {
        const char* name;
        bool usb;
        std::vector<std::string> arrivals;
        Lines traces;
        int reads;
    };
    // Bytes ahead of the ACK are read and skipped one at a time, so "xy" and the ACK take three
    // reads. In silence each of five waits makes five tries and traces one time-out, which gives
    // 25 reads. The USB row queues an ACK to show that it is left unread.
    const Case cases[] = {
        {"serial, ACK", false, {"\x06"}, {"Launch QN37Boot_Go", "ACK"}, 1},
        {"serial, ACK after other bytes", false, {"xy\x06"}, {"Launch QN37Boot_Go", "ACK"}, 3},
        {"serial, silent: five reads of five tries",
         false,
         {},
         {"Launch QN37Boot_Go", "ReadPipe Timeout!", "ReadPipe Timeout!", "ReadPipe Timeout!", "ReadPipe Timeout!",
          "ReadPipe Timeout!", "NO ACK"},
         25},
        {"usb, nothing read", true, {"\x06"}, {"Launch QN37Boot_Go"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int handle = Opened(c.usb);
        port.written.clear();
        // Clears what the row before may have left unread, so that the counts of this row start
        // from nothing.
        port.input.clear();
        port.reads = 0;
        for (const std::string& a : c.arrivals) port.Arrive(a);
        TraceCapture traces;
        int err = -1;
        itf.QN37Boot_Go(handle, 0x20000000, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(port.written, "G20000000#");
        EXPECT_EQ(traces.Lines(), c.traces);
        EXPECT_EQ(port.reads, c.reads);
        EXPECT_TRUE(Registered(handle));
    }
}

std::string Command(char letter, uint32_t address, uint32_t count)
{
    // The text has a fixed length of 19 characters, which fits with its terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%c%08X,%08X#", letter, address, count);
    return text;
}

// 65536 bytes are one chunk of 0xFC00 and a rest of 0x400, and the second command carries the
// address moved on by 0xFC00.
TEST_F(Monitor, UsbBlockWriteIsSplitIntoChunksOf0xFC00)
{
    int handle = Opened(true);
    const std::string data = Pattern(65536);
    int err = -1;
    itf.QN37Boot_Write_Data(handle, 0x20000000, reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), 65536,
                            &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(port.written, Command('S', 0x20000000, 0xFC00) + data.substr(0, 0xFC00) +
                                Command('S', 0x2000FC00, 0x400) + data.substr(0xFC00));
    EXPECT_EQ(port.writes, 2) << "each command leaves with its chunk in one system write";
}

// When the size is a multiple of 64, the "R" asks for one byte less and a single "o" command
// fetches the last byte. For 128 that is 127 bytes and then one from 0x2000007F.
TEST_F(Monitor, UsbBlockReadNeverAsksForAMultipleOf64)
{
    struct Case {
        const char* name;
        int32_t size;
        std::string commands;  // all that is written
        // The sizes of the separate reads; they add up to size and are also used to cut the
        // scripted reply into arrivals.
        std::vector<int> readsAsked;
    };
    // In the last row 2 * 0xFC00 is 0x1F800, so 0x1F7FF bytes are asked for in one command. They
    // are still read in chunks: 0xFC00, then the remaining 0xFBFF, then the single byte at
    // 0x2001F7FF.
    const Case cases[] = {
        {"100 bytes", 100, Command('R', 0x20000000, 100), {100}},
        {"128 bytes", 128, Command('R', 0x20000000, 127) + "o2000007F,4#", {127, 1}},
        {"twice 0xFC00", 2 * 0xFC00, Command('R', 0x20000000, 0x1F7FF) + "o2001F7FF,4#", {0xFC00, 0xFBFF, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int handle = Opened(true);
        port.written.clear();
        const std::string data = Pattern(static_cast<size_t>(c.size));
        size_t at = 0;
        for (int n : c.readsAsked) {
            port.Arrive(data.substr(at, static_cast<size_t>(n)));
            at += static_cast<size_t>(n);
        }
        // The four extra dots must survive. The final "o" command names a count of 4 although one
        // byte is wanted, so an overrun would show here.
        std::string buffer(static_cast<size_t>(c.size) + 4, '.');
        int err = -1;
        itf.QN37Boot_Read_Data(handle, 0x20000000, reinterpret_cast<unsigned char*>(&buffer[0]), c.size, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(port.written, c.commands);
        EXPECT_EQ(buffer, data + "....");
        EXPECT_TRUE(port.input.empty());
    }
}

// Half of the block arrives and then nothing. Raw USB data has no block numbers to resume from, so
// the pipe is closed, as with a short reply to a single read.
TEST_F(Monitor, UsbBlockReadCutShortClosesThePipe)
{
    int handle = Opened(true);
    port.Arrive(Pattern(50));
    std::string buffer(100, '.');
    int err = -1;
    itf.QN37Boot_Read_Data(handle, 0, reinterpret_cast<unsigned char*>(&buffer[0]), 100, &err);
    EXPECT_EQ(err, 61445);
    EXPECT_FALSE(Registered(handle));
}

// A null buffer is accepted when the size is 0. Three of the four combinations then send nothing.
TEST_F(Monitor, ZeroSizedBlocks)
{
    struct Case {
        const char* name;
        bool usb;
        bool write;
        std::vector<std::string> arrivals;
        std::string written;
    };
    // The serial write still goes through the protocol: the "S" command with count 0, the peer's
    // 'C', an EOT with no block before it, and the ACK for that EOT.
    const Case cases[] = {
        {"usb write", true, true, {}, ""},
        {"usb read", true, false, {}, ""},
        {"serial read", false, false, {}, ""},
        {"serial write: the command and an empty transfer", false, true, {"C", "\x06"}, "S20000000,00000000#\x04"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int handle = Opened(c.usb);
        port.written.clear();
        for (const std::string& a : c.arrivals) port.Arrive(a);
        int err = -1;
        if (c.write)
            itf.QN37Boot_Write_Data(handle, 0x20000000, nullptr, 0, &err);
        else
            itf.QN37Boot_Read_Data(handle, 0x20000000, nullptr, 0, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(port.written, c.written);
    }
}

// What one serial block-read chunk sees: the command, then XMODEM.
std::string ChunkReceived(uint32_t address, const std::string& data)
{
    // One 'C' starts the transfer, and then comes one ACK per block and one for the EOT. The
    // division rounds up: 0x1000 bytes give 32 + 1 = 33, and 0x10 bytes give 1 + 1 = 2.
    return Command('R', address, static_cast<uint32_t>(data.size())) + "C" +
           std::string((data.size() + 127) / 128 + 1, '\x06');
}

// 0x2010 bytes are read as 0x1000, 0x1000 and 0x10. Each chunk has its own command and is a
// complete transfer, so the script ends each with its own EOT.
TEST_F(Monitor, SerialBlockReadIsSplitIntoChunksOf0x1000)
{
    int handle = Opened(false);
    const std::string data = Pattern(0x2010);
    for (size_t at = 0; at < data.size(); at += 0x1000) port.Arrive(XmodemBlocks(data.substr(at, 0x1000)) + "\x04");
    std::string buffer(data.size(), '.');
    int err = -1;
    itf.QN37Boot_Read_Data(handle, 0x20000000, reinterpret_cast<unsigned char*>(&buffer[0]),
                           static_cast<int>(data.size()), &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(port.written, ChunkReceived(0x20000000, data.substr(0, 0x1000)) +
                                ChunkReceived(0x20001000, data.substr(0x1000, 0x1000)) +
                                ChunkReceived(0x20002000, data.substr(0x2000)));
}

// The silence outlasts the first four 'C's, after which the port is closed, opened again and set
// up anew. The transfer then restarts with a fresh 'C', but without a second "R" command.
TEST_F(Monitor, SerialBlockReadRecoversABrokenLine)
{
    int handle = Opened(false);
    const std::string data = Pattern(256);
    port.Silence(16).Arrive(XmodemBlocks(data) + "\x04");
    std::string buffer(256, '.');
    TraceCapture traces;
    int err = -1;
    itf.QN37Boot_Read_Data(handle, 0, reinterpret_cast<unsigned char*>(&buffer[0]), 256, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(traces.Lines(), (Lines{"XMD_Xdown Pipe ERROR", "Openning COM port:", "\\\\.\\COM5"}));
    // A new handle has none of the old settings, so time-outs, queues and line are set again
    // before use. The flush comes last and belongs to the recovery; the first opening does not
    // make it.
    EXPECT_EQ(port.calls, (Lines{"close", "open \\\\.\\COM5", "timeouts 1,120,1,120", "queues 8192,8192", "getline",
                                 "setline", "flush"}));
    EXPECT_EQ(port.written, Command('R', 0, 256) + "CCCC" + "C\x06\x06\x06");
}

// A transfer that ends early must not pass for the whole chunk.
TEST_F(Monitor, SerialBlockReadCountsAShortTransferAsAFailedTry)
{
    const std::string data = Pattern(256);
    // One block of the two and then an EOT. To the protocol this is a proper ending, so only the
    // count of bytes received shows that half is missing.
    const std::string shortTransfer = XmodemBlock(1, data) + "\x04";
    struct Case {
        const char* name;
        int shortTries;
        int err;
    };
    // Three tries are the limit: one short transfer leaves room for a good one, and three short
    // ones end in 61444 with the pipe kept.
    for (const Case& c : {Case{"short once, then whole", 1, 0}, Case{"short three times", 3, 61444}}) {
        SCOPED_TRACE(c.name);
        int handle = Opened(false);
        port.written.clear();
        for (int i = 0; i < c.shortTries; ++i) port.Arrive(shortTransfer);
        if (c.shortTries < 3) port.Arrive(XmodemBlocks(data) + "\x04");
        std::string buffer(256, '.');
        int err = -1;
        itf.QN37Boot_Read_Data(handle, 0, reinterpret_cast<unsigned char*>(&buffer[0]), 256, &err);
        EXPECT_EQ(err, c.err);
        if (c.err == 0) {
            EXPECT_EQ(buffer, data);
        }
        // The search starts at 1 to step over the command's own 'R' at 0; the digits, 'C's and
        // control bytes after it hold no other.
        EXPECT_EQ(port.written.find('R', 1), std::string::npos);  // the command is not sent again
        EXPECT_TRUE(Registered(handle));
    }
}

// A refused transfer counts as a try just like a silent one, but does not reopen the port.
TEST_F(Monitor, SerialBlockReadGivesUpAfterThreeFailures)
{
    int handle = Opened(false);
    const std::string data = Pattern(0x1100);
    // The first chunk is refused three times over: every block has a bad CRC.
    std::string bad = XmodemBlock(1, data);
    // A block is 3 header bytes, 128 of data and 2 of CRC, 133 in all, so index 132 is the last
    // CRC byte. Flipping one bit leaves header and data intact.
    bad[132] = static_cast<char>(bad[132] ^ 1);
    port.Arrive(bad).Arrive(bad).Arrive(bad);
    std::string buffer(data.size(), '.');
    int err = -1;
    itf.QN37Boot_Read_Data(handle, 0, reinterpret_cast<unsigned char*>(&buffer[0]), 0x1100, &err);
    EXPECT_EQ(err, 61444);
    // Each try is a 'C' answered with a CAN. The remaining 0x100 bytes are not asked for once the
    // first chunk has failed.
    EXPECT_EQ(port.written, Command('R', 0, 0x1000) + "C\x18" + "C\x18" + "C\x18");
    EXPECT_TRUE(Registered(handle));
}

TEST_F(Monitor, SerialTransferGivesUpWhenThePortCannotBeReopened)
{
    int handle = Opened(false);
    // Opened() has already used one opening, so this makes the next one fail, which is the
    // reopening inside the recovery.
    port.openFailsAt = {port.opens + 1};
    uint8_t buffer[128];
    int err = -1;
    itf.QN37Boot_Read_Data(handle, 0, buffer, 128, &err);
    EXPECT_EQ(err, 61444);
    EXPECT_TRUE(Registered(handle));  // not closed through the interface
    // Without a port the remaining tries are dropped: the wire ends after the first four 'C's.
    EXPECT_EQ(port.written, Command('R', 0, 128) + "CCCC");
}

// The "S" command goes out once, however often the transfer is started again. After a CAN the data
// begins again from block 1.
TEST_F(Monitor, SerialBlockWriteRetriesTheTransferNotTheCommand)
{
    struct Case {
        const char* name;
        std::vector<std::string> arrivals;
        int err;
        int transfers;  // block 1 sent this often
    };
    // In the second row the empty arrivals use up the first try before any block was sent, so
    // block 1 appears once although two tries were made. In the last row each of the three tries
    // gets as far as block 1 and is refused.
    const Case cases[] = {
        {"CAN, then accepted", {"C", "\x18", "C", "\x06", "\x06"}, 0, 2},
        {"silent start, reopened, then accepted", {"", "", "", "", "", "C", "\x06", "\x06"}, 0, 1},
        {"refused three times", {"C", "\x18", "C", "\x18", "C", "\x18"}, 61444, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int handle = Opened(false);
        port.written.clear();
        for (const std::string& a : c.arrivals) port.Arrive(a);
        const std::string data = Pattern(100);
        int err = -1;
        TraceCapture traces;
        itf.QN37Boot_Write_Data(handle, 0x20000000, reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
                                100, &err);
        EXPECT_EQ(err, c.err);
        std::string expected = Command('S', 0x20000000, 100);
        for (int i = 0; i < c.transfers; ++i) expected += XmodemBlock(1, data);
        // The EOT follows only when the block was accepted, so a transfer that was given up ends
        // with the block itself.
        if (c.err == 0) expected += "\x04";
        EXPECT_EQ(port.written, expected);
        // That trace belongs to the receiving side; a sender whose start wait runs out reopens the
        // port without it.
        for (const std::string& line : traces.Lines()) EXPECT_NE(line, "XMD_Xdown Pipe ERROR");
    }
}

// Peers that never fall silent: every one of them must end the transfer as
// a failure after the recovery loop's three tries, within a bound of system
// reads set by the caps (10 per wait, 10 resends per block, the size asked).
struct EndlessCase {
    const char* name;
    bool write;
    int32_t size;
    std::function<std::function<std::string()>()> peer;  // makes a fresh peer
    // Written in the table as tries times reads per try, so a change to one of the caps shows
    // which factor to alter.
    int maxReads;
    // Null where only the result and the number of reads are checked.
    std::string (*written)(const std::string& data);  // after the command
};

// The bytes are captured by value, so the returned function does not depend on the argument's
// lifetime.
std::function<std::string()> Repeating(std::string bytes)
{
    return [bytes] { return bytes; };
}

TEST_F(Monitor, SerialBlockTransfersEndWithPeersThatNeverFallSilent)
{
    // For the sender, noise is a start that never comes, so no block leaves. A NAK is an order to
    // send again: block 1 goes out 11 times per try, 33 in all. A 'C' after block 1 is no answer,
    // so the block is sent once per try.
    const EndlessCase cases[] = {
        // Start wait: 10 noise bytes per try.
        {"noise to the sender", true, 256, [] { return Repeating("x"); }, 3 * 10,
         [](const std::string&) { return std::string(); }},
        // The NAK that starts it, then block 1 and its 10 resends, each answered by one read.
        {"endless NAK", true, 256, [] { return Repeating(Bytes({XMD_NAK})); }, 3 * (1 + 11),
         [](const std::string& d) {
             // 33 copies of block 1 and nothing else: no EOT, no block 2 and no second command.
             std::string out;
             for (int i = 0; i < 3 * 11; ++i) out += XmodemBlock(1, d);
             return out;
         }},
        // The 'C' that starts it, then 10 reads of 'C' as no answer to block 1.
        {"endless 'C' to the sender", true, 256, [] { return Repeating("C"); }, 3 * (1 + 10),
         [](const std::string& d) { return XmodemBlock(1, d) + XmodemBlock(1, d) + XmodemBlock(1, d); }},
        // Two blocks asked for; the third is refused at its SOH.
        {"blocks beyond the size", false, 256,
         [] {
             // The counter is shared because copies of a std::function copy their captures, and
             // each copy would otherwise count for itself. It is raised before use, so the first
             // block is number 1.
             auto number = std::make_shared<uint8_t>(0);
             return std::function<std::string()>([number] { return XmodemBlock(++*number, Pattern(128)); });
         },
         3 * 3 * 133, nullptr},
        {"repeated EOT", false, 256, [] { return Repeating(Bytes({XMD_EOT})); }, 3 * 2,
         [](const std::string&) {
             // An EOT at once is acknowledged, but delivers 0 of 256 bytes and so counts as a
             // failed try. The literal is split because "\x06C" would be read as the single
             // character 6C.
             return std::string(
                 "C\x06"
                 "C\x06"
                 "C\x06");
         }},
        {"noise to the receiver", false, 256, [] { return Repeating("x"); }, 3,
         [](const std::string&) { return std::string("CCC"); }},
        {"endless 'C' to the receiver", false, 256, [] { return Repeating("C"); }, 3,
         [](const std::string&) { return std::string("CCC"); }},
    };
    for (const EndlessCase& c : cases) {
        SCOPED_TRACE(c.name);
        int handle = Opened(false);
        port.input.clear();
        port.written.clear();
        port.reads = 0;
        // Installed after the leftovers are cleared and the counter is reset, so that the bound
        // covers the transfer alone. Calling the factory here gives the case a peer with its own
        // state.
        port.endless = c.peer();
        std::string data = Pattern(static_cast<size_t>(c.size));
        int err = -1;
        if (c.write) {
            itf.QN37Boot_Write_Data(handle, 0x20000000, reinterpret_cast<unsigned char*>(&data[0]), c.size, &err);
        } else {
            itf.QN37Boot_Read_Data(handle, 0x20000000, reinterpret_cast<unsigned char*>(&data[0]), c.size, &err);
        }
        // The transfer has to end as a failed block transfer and not as a missing reply, which
        // would have closed the pipe.
        EXPECT_EQ(err, kErrBlockTransfer);
        EXPECT_LE(port.reads, c.maxReads);
        EXPECT_TRUE(Registered(handle));
        const std::string command = Command(c.write ? 'S' : 'R', 0x20000000, static_cast<uint32_t>(c.size));
        // Stops the test here, because the substr below would throw if less than the command had
        // been written.
        ASSERT_EQ(port.written.compare(0, command.size(), command), 0);
        if (c.written != nullptr) {
            // Compared whole, but reported by size: a runaway writes megabytes.
            const std::string expected = c.written(Pattern(static_cast<size_t>(c.size)));
            EXPECT_TRUE(port.written.substr(command.size()) == expected)
                << port.written.size() - command.size() << " bytes written after the command, " << expected.size()
                << " expected";
        }
        // The peer would otherwise go on answering whatever is read after this case.
        port.endless = nullptr;
    }
}

// Calls the two backends directly, below the interface, where a refusal shows as a thrown
// CERRORTarget. A negative size is refused, and so is a null buffer with a size above 0; null with
// size 0 passes, as the zero-sized blocks show.
TEST_F(Monitor, UnusableBlocksAreRefusedBeforeAnythingIsSent)
{
    for (bool usb : {false, true}) {
        SCOPED_TRACE(usb ? "usb" : "serial");
        int handle = Opened(usb);
        CPipe& pipe = *PipeFromHandle(handle);
        uint8_t buffer[8] = {};
        CLinkBackend& backend = usb ? UsbBackend() : SerialBackend();
        port.written.clear();
        EXPECT_THROW(backend.WriteData(pipe, 0, buffer, -1), CERRORTarget);
        // The extreme value has no positive counterpart in 32 bits, so a check that negated the
        // size would overflow.
        EXPECT_THROW(backend.ReadData(pipe, 0, buffer, INT32_MIN), CERRORTarget);
        EXPECT_THROW(backend.WriteData(pipe, 0, nullptr, 8), CERRORTarget);
        EXPECT_THROW(backend.ReadData(pipe, 0, nullptr, 64), CERRORTarget);
        // The counters run over both rounds and are not reset, so opening the pipes must not read
        // or write either.
        EXPECT_EQ(port.writes + port.reads, 0);
        EXPECT_TRUE(Registered(handle));
    }
}

// Ties each pause to the point on the wire where it happened. The observer is a plain function
// with a context pointer, so the log passes itself and has to outlive the observer.
struct PauseLog {
    std::vector<std::pair<uint32_t, size_t>> pauses;  // length, bytes written before
    ScriptedPort* port;
    static void Observe(uint32_t ms, void* context)
    {
        auto* self = static_cast<PauseLog*>(context);
        self->pauses.push_back({ms, self->port->written.size()});
    }
};

TEST_F(Monitor, SerialOpenRunsTheStartUpSequence)
{
    CSerialPipe* pipe = Register<CSerialPipe>("COM5", "COM5");
    // Cleared so that the checks at the end prove that Open itself filled in both functions.
    XMD_Driver = {nullptr, nullptr};
    port.Arrive("OK");
    PauseLog log{{}, &port};
    TraceCapture traces;
    int handle = 0;
    {
        // The inner scope removes the observer as soon as Open returns, while the log it points to
        // still exists.
        const ScopedPauseObserver pauses(&PauseLog::Observe, &log);
        itf.QN37Boot_Open(reinterpret_cast<unsigned char*>(const_cast<char*>("COM5")), &handle);
    }

    EXPECT_EQ(handle, PipeHandle(pipe));
    EXPECT_EQ(traces.Lines(), (Lines{"Found Name", "Openning COM port:", "\\\\.\\COM5", "Open the COM port: OK", "COM5",
                                     "Openning COM port:", "\\\\.\\COM5"}));
    EXPECT_EQ(port.written, "\x80\x80#N#");
    // A pause of 100 ms comes before each of the three start-up bytes, with 0, 1 and 2 bytes
    // written so far. That also shows that they leave in separate writes and that "N#" follows
    // without a pause.
    EXPECT_EQ(log.pauses, (std::vector<std::pair<uint32_t, size_t>>{{100, 0}, {100, 1}, {100, 2}}));
    // Both openings are set up the same way, since the second one gets a new handle.
    const Lines configure{"timeouts 1,120,1,120", "queues 8192,8192", "getline", "setline"};
    Lines calls{"open \\\\.\\COM5"};
    calls.insert(calls.end(), configure.begin(), configure.end());
    calls.push_back("close");
    calls.push_back("open \\\\.\\COM5");
    calls.insert(calls.end(), configure.begin(), configure.end());
    EXPECT_EQ(port.calls, calls);
    EXPECT_TRUE(port.input.empty());  // the two reply bytes were read
    EXPECT_EQ(XMD_Driver.Xup, &XMD_Xup);
    EXPECT_EQ(XMD_Driver.Xdown, &XMD_Xdown);
}

TEST_F(Monitor, SerialOpenFailures)
{
    struct Case {
        const char* name;
        // Numbers of the openings that fail, counted from 1, which is why the counter is set back
        // for each case.
        std::set<int> openFails;
        std::string written;
        Lines tracesEnd;
    };
    // The first row fails before a byte is sent. In the second the start-up bytes are out when the
    // reopening fails, and the failure surfaces at the "N#" that follows.
    const Case cases[] = {
        {"the port cannot be opened",
         {1},
         "",
         {"Openning COM port: INVALID_HANDLE_VALUE", "Can not open the COM port", "COM5"}},
        {"the reopened port is not there: \"N#\" fails",
         {2},
         "\x80\x80#",
         {"Openning COM port:", "\\\\.\\COM5", "Openning COM port: INVALID_HANDLE_VALUE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port.opens = 0;
        port.written.clear();
        port.openFailsAt = c.openFails;
        Register<CSerialPipe>("COM5", "COM5");
        TraceCapture traces;
        int handle = -1;
        itf.QN37Boot_Open(reinterpret_cast<unsigned char*>(const_cast<char*>("COM5")), &handle);
        EXPECT_EQ(handle, 0);
        EXPECT_EQ(port.written, c.written);  // Close finds the port closed: no "T#"
        Lines lines = traces.Lines();
        ASSERT_GE(lines.size(), c.tracesEnd.size());
        EXPECT_EQ(Lines(lines.end() - static_cast<long>(c.tracesEnd.size()), lines.end()), c.tracesEnd);
        EXPECT_TRUE(g_pipeList.Entries().empty());
        // In the second row one opening did succeed, so this also checks that its handle was
        // released.
        EXPECT_EQ(port.openHandles, 0);
    }
}

// A board must answer "N#" to be opened; what it answers is not examined.
TEST_F(Monitor, OpeningNeedsAnAnswerButNotACertainOne)
{
    struct Case {
        const char* name;
        bool usb;
        std::vector<std::string> arrivals;
        bool opens;
        Lines tracesEnd;
    };
    // The serial failures trace two time-outs, one for the reply to "N#" and one for the reply to
    // the goodbye. In the row with two portions, the empty arrival is a try that hears nothing,
    // and the read goes on to collect the second byte.
    const Case cases[] = {
        {"serial, silent", false, {}, false, {"ReadPipe Timeout!", "The board did not answer", "ReadPipe Timeout!"}},
        {"serial, one byte of two",
         false,
         {"O"},
         false,
         {"ReadPipe Timeout!", "The board did not answer", "ReadPipe Timeout!"}},
        {"serial, any two bytes", false, {Bytes({0xFF, 0x00})}, true, {"Openning COM port:", "\\\\.\\COM5"}},
        {"serial, in two portions", false, {"O", "", "K"}, true, {"Openning COM port:", "\\\\.\\COM5"}},
        {"usb, silent", true, {}, false, {"\\USBserial\\COM6", "The board did not answer"}},
        {"usb, any two bytes", true, {"??"}, true, {"\\USBserial\\COM6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port.written.clear();
        port.input.clear();
        for (const std::string& a : c.arrivals) port.Arrive(a);
        // The cast is needed because the two branches would otherwise have unrelated pointer
        // types.
        CPipe* pipe = c.usb ? static_cast<CPipe*>(Register<CUsbSerialPipe>("COM6", "\\USBserial\\COM6"))
                            : Register<CSerialPipe>("COM5", "COM5");
        TraceCapture traces;
        int handle = -1;
        // A copy gives Open a buffer that may be written to and that does not depend on the pipe
        // staying registered.
        std::string name = pipe->m_virtual_name;
        itf.QN37Boot_Open(reinterpret_cast<unsigned char*>(&name[0]), &handle);
        const Lines lines = traces.Lines();
        ASSERT_GE(lines.size(), c.tracesEnd.size());
        EXPECT_EQ(Lines(lines.end() - static_cast<long>(c.tracesEnd.size()), lines.end()), c.tracesEnd);
        const std::string hello = c.usb ? "N#" : "\x80\x80#N#";
        if (c.opens) {
            EXPECT_EQ(handle, PipeHandle(pipe));
            EXPECT_EQ(port.written, hello);
            EXPECT_EQ(port.openHandles, 1);
            // Released here, so that the next row can again expect exactly one open handle.
            itf.QN37Boot_Close(handle);
        } else {
            // Closed as after any failed step: goodbye said, port released, pipe gone.
            EXPECT_EQ(handle, 0);
            EXPECT_EQ(port.written, hello + "T#");
            EXPECT_EQ(port.openHandles, 0);
            EXPECT_FALSE(Registered(PipeHandle(pipe)));
        }
    }
}

// Open reports failure with handle 0, but unlike the silent board above the pipe stays in the
// list. A system failure does not remove a pipe here either.
TEST_F(Monitor, AFailedSystemWriteWhileOpeningKeepsThePipe)
{
    CSerialPipe* pipe = Register<CSerialPipe>("COM5", "COM5");
    port.writeFails = true;
    int handle = -1;
    itf.QN37Boot_Open(reinterpret_cast<unsigned char*>(const_cast<char*>("COM5")), &handle);
    EXPECT_EQ(handle, 0);
    EXPECT_TRUE(Registered(PipeHandle(pipe)));
}

// USB needs no start-up bytes, no pauses and no second opening: "N#" is the first thing written,
// and the only trace is the virtual name.
TEST_F(Monitor, UsbOpen)
{
    CUsbSerialPipe* pipe = Register<CUsbSerialPipe>("COM6", "\\USBserial\\COM6");
    port.Arrive("OK");
    PauseLog log{{}, &port};
    TraceCapture traces;
    int handle = 0;
    {
        const ScopedPauseObserver pauses(&PauseLog::Observe, &log);
        itf.QN37Boot_Open(reinterpret_cast<unsigned char*>(const_cast<char*>("\\USBserial\\COM6")), &handle);
    }
    EXPECT_EQ(handle, PipeHandle(pipe));
    EXPECT_EQ(port.written, "N#");
    EXPECT_EQ(traces.Lines(), (Lines{"\\USBserial\\COM6"}));
    EXPECT_TRUE(log.pauses.empty());
    EXPECT_TRUE(port.input.empty());
}

// A device that cannot be opened is taken off the list at once, so the failure costs no write and
// no read, and a later Open with the same name finds nothing to try.
TEST_F(Monitor, UsbOpenOfAnUnpluggedDeviceRemovesThePipe)
{
    Register<CUsbSerialPipe>("COM6", "\\USBserial\\COM6");
    port.openFailsAt = {1};
    unsigned char* name = reinterpret_cast<unsigned char*>(const_cast<char*>("\\USBserial\\COM6"));
    int handle = -1;
    itf.QN37Boot_Open(name, &handle);
    EXPECT_EQ(handle, 0);
    EXPECT_TRUE(g_pipeList.Entries().empty());
    EXPECT_EQ(port.written, "");
    EXPECT_EQ(port.reads, 0);
    itf.QN37Boot_Open(name, &handle);
    EXPECT_EQ(port.opens, 1);  // no pipe found the second time
}

TEST_F(Monitor, CloseSaysGoodbyeAndReleasesThePort)
{
    struct Case {
        const char* name;
        bool usb;
        // Sets up how the board behaves at the goodbye; it runs after the pipe is open, so the
        // opening is not affected.
        std::function<void(ScriptedPort&)> arrange;
        std::string written;
    };
    // Close must finish in all of these: the answer to "T#" may be missing, and either the write
    // or the read may fail in the system. This is where Close differs from the other methods,
    // which keep the pipe on a system failure.
    const Case cases[] = {
        {"serial", false, [](ScriptedPort& p) { p.Arrive("BYE"); }, "T#"},
        {"usb", true, [](ScriptedPort& p) { p.Arrive("BYE"); }, "T#"},
        {"silent board", false, [](ScriptedPort&) {}, "T#"},
        {"the \"T#\" write fails in the system", false, [](ScriptedPort& p) { p.writeFails = true; }, ""},
        {"the reply read fails in the system", true, [](ScriptedPort& p) { p.ReadFails(); }, "T#"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int handle = Opened(c.usb);
        port.written.clear();
        // The row with the failing write leaves this set, and the row after it needs its "T#" to
        // go out.
        port.writeFails = false;
        c.arrange(port);
        itf.QN37Boot_Close(handle);
        EXPECT_EQ(port.written, c.written);
        // Exactly one close, also when the goodbye failed; a path that skipped it would leave the
        // port held.
        EXPECT_EQ(port.calls, (Lines{"close"}));
        EXPECT_EQ(port.openHandles, 0);
        EXPECT_FALSE(Registered(handle));
        EXPECT_TRUE(port.input.empty());
        int err = -1;
        itf.QN37Boot_Go(handle, 0, &err);
        // The old handle is turned away before the port is touched, so it cannot reach a port that
        // was closed.
        EXPECT_EQ(err, 61441);
        port.calls.clear();
        itf.QN37Boot_Close(handle);  // a second close does nothing
        EXPECT_TRUE(port.calls.empty());
    }
}

}  // namespace
