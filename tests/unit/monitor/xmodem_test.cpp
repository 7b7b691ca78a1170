/*
 * Runs the XMODEM sender and receiver through a real CSerialPipe whose system calls end in a
 * ScriptedPort, so a test fixes what each read finds and then compares the result code, the bytes
 * written and the buffer. The table tests walk through the protocol's states; the others pin block
 * numbers, the number of system calls, modelled waiting times and the overall deadline. The
 * ScriptedPort has to exist before the pipe is opened, since OpenedOn opens the pipe through it
 * and then clears its call log. The error flag and the count of bytes still wanted are globals, so
 * a test that calls the inner functions directly sets them first.
 */
#include <gtest/gtest.h>

#include "scripted_port.h"
#include "support/data_pattern.h"

namespace {

// Strings rather than single characters, so that whole dialogues can be joined with +. 'C' is the
// receiver's request to start with CRC blocks.
const std::string C = "C";
const std::string ACK = Bytes({XMD_ACK});
const std::string NAK = Bytes({XMD_NAK});
const std::string CAN = Bytes({XMD_CAN});
const std::string EOT = Bytes({XMD_EOT});
const std::string SOH = Bytes({XMD_SOH});

TEST(XmodemCrc, IsCrc16Xmodem)
{
    auto crc = [](const std::string& s) {
        uint16_t v = 0;
        for (char c : s) v = XMD_Crc16(v, static_cast<uint8_t>(c));
        return v;
    };
    EXPECT_EQ(crc("123456789"), 0x31C3);  // the published check value
    // The CRC starts at 0 and zero bytes leave it there, so a block of zeros has the CRC 0; the
    // 0xFF block below shows that other data does change it.
    EXPECT_EQ(crc(std::string(128, '\0')), 0x0000);
    EXPECT_EQ(crc(std::string(128, '\xFF')), crc(std::string(128, '\xFF')));
    EXPECT_NE(crc(std::string(128, '\xFF')), 0);
}

TEST(XmodemInit, FillsTheDriver)
{
    XmdDriver driver{nullptr, nullptr};
    XMD_Init(driver);
    EXPECT_EQ(driver.Xup, &XMD_Xup);
    EXPECT_EQ(driver.Xdown, &XMD_Xdown);
}

// One table row: each arrival is what one system read can take from, and reads after the last
// arrival time out empty. `expected` is a plain function pointer, so the lambdas in the table
// capture nothing and get the data as their argument.
struct SendCase {
    const char* name;
    size_t size;
    std::vector<std::string> arrivals;  // "" is a read with nothing
    int result;
    // What the receiver must see, built from the data sent.
    std::string (*expected)(const std::string& data);
};

TEST(XmodemSend, StatesAndResults)
{
    // The first arrival answers the start wait, the following ones the blocks, and the last one
    // the EOT. With 200 bytes that is C, then ACK for bytes 0 to 127, ACK for the 72 left plus 56
    // fill bytes, and ACK for EOT. A start by NAK gets the same CRC blocks as a start by 'C'. Nine
    // empty reads before a reply are still accepted, ten are not, and a broken or failed transfer
    // sends no EOT.
    const SendCase cases[] = {
        {"200 bytes: two blocks, the second filled with 0x00",
         200,
         {C, ACK, ACK, ACK},
         0,
         [](const std::string& d) { return XmodemBlocks(d) + EOT; }},
        {"0 bytes: EOT at once", 0, {C, ACK}, 0, [](const std::string&) { return EOT; }},
        {"'q' ends the start with nothing sent", 300, {"q"}, 0, [](const std::string&) { return std::string(); }},
        {"other bytes in the start wait are ignored, NAK starts",
         100,
         {"xy\x06", NAK, ACK, ACK},
         0,
         [](const std::string& d) { return XmodemBlocks(d) + EOT; }},
        {"'C' while waiting for the reply is skipped",
         200,
         {C, "CC" + ACK, ACK, ACK},
         0,
         [](const std::string& d) { return XmodemBlocks(d) + EOT; }},
        {"NAK resends the same block",
         200,
         {C, ACK, NAK, NAK, ACK, ACK},
         0,
         [](const std::string& d) {
             // Block 2 goes out three times, once at first and once for each NAK, with the same
             // number and content; then the ACK lets the sender move on to EOT.
             std::string second = XmodemBlock(2, d.substr(128));
             return XmodemBlock(1, d) + second + second + second + EOT;
         }},
        {"nine empty reads then ACK",
         10,
         {C, "", "", "", "", "", "", "", "", "", ACK, ACK},
         0,
         [](const std::string& d) { return XmodemBlocks(d) + EOT; }},
        {"no reply within ten reads: broken", 200, {C, ACK}, -2, [](const std::string& d) { return XmodemBlocks(d); }},
        {"CAN fails", 200, {C, CAN}, -1, [](const std::string& d) { return XmodemBlock(1, d); }},
        {"any other reply fails", 200, {C, ACK, "Z"}, -1, [](const std::string& d) { return XmodemBlocks(d); }},
        {"silent start: broken", 200, {}, -2, [](const std::string&) { return std::string(); }},
        {"unanswered EOT still ends with 0",
         5,
         {C, ACK},
         0,
         [](const std::string& d) { return XmodemBlocks(d) + EOT; }},
    };
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPort port;
        for (const std::string& a : c.arrivals) port.Arrive(a);
        // Declared after the port, so the pipe is destroyed first, while the scripted primitives
        // still exist.
        CSerialPipe pipe;
        OpenedOn(pipe, port);
        const std::string data = Pattern(c.size);
        int result = XMD_Xup(pipe, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(c.size));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(port.written, c.expected(data));
        if (c.result == -2) {
            EXPECT_NE(xmd_error, 0);
        }
    }
}

TEST(XmodemSend, MoreThan255BlocksWrapTheirNumber)
{
    ScriptedPort port;
    port.Arrive(C);
    const size_t blocks = 258;
    // One ACK more than there are blocks: the last one answers the EOT.
    for (size_t i = 0; i <= blocks; ++i) port.Arrive(ACK);
    CSerialPipe pipe;
    OpenedOn(pipe, port);
    const std::string data = Pattern(blocks * 128);
    ASSERT_EQ(XMD_Xup(pipe, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int32_t>(data.size())), 0);
    ASSERT_EQ(port.written, XmodemBlocks(data) + EOT);
    // A block is 3 header bytes, 128 data bytes and 2 CRC bytes, 133 in all. The index counts from
    // 0, so header(254) is block number 255, and the number after it is 0, not 1. The literal
    // headers check this apart from XmodemBlocks, which wraps its own counter in the same way.
    auto header = [&](size_t block) { return port.written.substr(block * 133, 3); };
    EXPECT_EQ(header(254), Bytes({XMD_SOH, 255, 0}));
    EXPECT_EQ(header(255), Bytes({XMD_SOH, 0, 255}));
    EXPECT_EQ(header(256), Bytes({XMD_SOH, 1, 254}));
}

// A block goes to the line in one system write; single bytes (EOT) in their
// own. The bytes, their order and the counters are those of a byte-wise sender.
TEST(XmodemSend, EachBlockIsOneSystemWrite)
{
    ScriptedPort port;
    // In order: start, ACK for block 1, NAK for block 2, a stray 'C' and the ACK for its resend,
    // ACK for block 3, ACK for EOT.
    port.Arrive(C).Arrive(ACK).Arrive(NAK).Arrive("C" + ACK).Arrive(ACK).Arrive(ACK);
    CSerialPipe pipe;
    OpenedOn(pipe, port);
    const std::string data = Pattern(300);
    ASSERT_EQ(XMD_Xup(pipe, reinterpret_cast<const uint8_t*>(data.data()), 300), 0);
    const std::string second = XmodemBlock(2, data.substr(128, 128));
    EXPECT_EQ(port.written, XmodemBlock(1, data) + second + second + XmodemBlock(3, data.substr(256)) + EOT);
    // Four block writes, since block 2 is sent twice, and one for the EOT; the byte counter
    // includes the resend, so it stands at 4 * 133 + 1 = 533.
    EXPECT_EQ(port.writes, 4 + 1);
    EXPECT_EQ(pipe.m_bytesWritten, 4 * 133 + 1);

    // A failing system write still raises CERRORTarget, with nothing on the line.
    port.written.clear();
    port.Arrive(C);
    port.writeFails = true;
    EXPECT_THROW(XMD_Xup(pipe, reinterpret_cast<const uint8_t*>(data.data()), 300), CERRORTarget);
    EXPECT_EQ(port.written, "");
    EXPECT_EQ(pipe.m_bytesWritten, 4 * 133 + 1);
}

// One table row: `arrivals` builds what the sender puts on the line, and `written` is the full
// list of answers, beginning with the first 'C'. `stored` can be more than 0 for a failed
// transfer, because blocks accepted before the failure stay in the buffer.
struct ReceiveCase {
    const char* name;
    size_t size;
    // Arrivals built from the data the sender holds (rounded up to blocks).
    std::vector<std::string> (*arrivals)(const std::string& data);
    int result;
    std::string written;
    size_t stored;  // leading bytes of the data found in the buffer
};

// Flips one bit, so the byte is certain to change. Offsets in a block: 0 is SOH, 1 the number, 2
// its complement, 3 to 130 the data, 131 and 132 the CRC, high byte first. The argument is a copy,
// so the caller's block stays intact.
std::string Corrupt(std::string block, size_t at)
{
    block[at] = static_cast<char>(block[at] ^ 0x40);
    return block;
}

TEST(XmodemReceive, StatesAndResults)
{
    // With a last argument of 3 the receiver makes four reads after each 'C' and sends at most
    // four of them. A bad CRC, number or complement is answered with CAN and gives -1; silence
    // gives -2 without an answer. A repeat of the block just acknowledged counts as a wrong number
    // too. An EOT before the first block gets an ACK but does not end the transfer.
    const ReceiveCase cases[] = {
        {"200 bytes: two blocks, fill dropped", 200,
         [](const std::string& d) {
             return std::vector<std::string>{XmodemBlocks(d.substr(0, 200), 0x1A), EOT};
         },
         200, C + ACK + ACK + ACK, 200},
        {"EOT before the first block is answered and reading goes on", 100,
         [](const std::string& d) {
             return std::vector<std::string>{EOT, XmodemBlock(1, d), EOT};
         },
         100, C + ACK + ACK + ACK, 100},
        {"first byte on the fourth read after 'C' is taken", 128,
         [](const std::string& d) {
             return std::vector<std::string>{"", "", "", XmodemBlock(1, d) + EOT};
         },
         128, C + ACK + ACK, 128},
        {"no byte after the first 'C': 'C' again", 128,
         [](const std::string& d) {
             return std::vector<std::string>{"", "", "", "", XmodemBlock(1, d) + EOT};
         },
         128, C + C + ACK + ACK, 128},
        {"silent: four 'C' and broken", 128, [](const std::string&) { return std::vector<std::string>{}; }, -2,
         C + C + C + C, 0},
        {"any other first byte fails without an answer", 128,
         [](const std::string&) { return std::vector<std::string>{"Z"}; }, -1, C, 0},
        {"wrong CRC: CAN", 256,
         [](const std::string& d) {
             return std::vector<std::string>{XmodemBlock(1, d), Corrupt(XmodemBlock(2, d.substr(128)), 132)};
         },
         -1, C + ACK + CAN, 128},
        {"wrong data under the CRC: CAN", 128,
         [](const std::string& d) { return std::vector<std::string>{Corrupt(XmodemBlock(1, d), 40)}; }, -1, C + CAN, 0},
        {"repeated block: CAN", 256,
         [](const std::string& d) {
             return std::vector<std::string>{XmodemBlock(1, d), XmodemBlock(1, d)};
         },
         -1, C + ACK + CAN, 128},
        {"wrong complement: CAN", 128,
         [](const std::string& d) { return std::vector<std::string>{Corrupt(XmodemBlock(1, d), 2)}; }, -1, C + CAN, 0},
        {"block cut short: broken", 128,
         [](const std::string& d) { return std::vector<std::string>{XmodemBlock(1, d).substr(0, 70)}; }, -2, C, 0},
        {"silence after a block: broken", 256,
         [](const std::string& d) { return std::vector<std::string>{XmodemBlock(1, d)}; }, -2, C + ACK, 128},
        {"one block beyond the size, then EOT: CAN", 128,
         [](const std::string& d) {
             return std::vector<std::string>{XmodemBlock(1, d) + XmodemBlock(2, d) + EOT};
         },
         -1, C + ACK + CAN, 128},
        {"early EOT delivers fewer bytes", 4096,
         [](const std::string& d) {
             return std::vector<std::string>{XmodemBlock(1, d), EOT};
         },
         128, C + ACK + ACK, 128},
    };
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPort port;
        // Rounded up to whole blocks, since the senders above cut 128-byte pieces: 200 becomes
        // (200 + 127) / 128 * 128 = 256. For a size of 100 the block thus carries 28 real bytes
        // that must not be stored.
        const std::string data = Pattern((c.size + 127) / 128 * 128);
        for (const std::string& a : c.arrivals(data)) port.Arrive(a);
        CSerialPipe pipe;
        OpenedOn(pipe, port);
        // The 16 extra bytes are a guard zone: whatever a block holds beyond the requested size,
        // fill included, must leave them as dots.
        std::string buffer(c.size + 16, '.');
        int result = XMD_Xdown(pipe, reinterpret_cast<uint8_t*>(&buffer[0]), static_cast<int32_t>(c.size), 3);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(port.written, c.written);
        EXPECT_EQ(buffer.substr(0, c.stored), data.substr(0, c.stored));
        EXPECT_EQ(buffer.substr(c.size), std::string(16, '.'));  // never past the size
    }
}

TEST(XmodemReceive, MoreThan255Blocks)
{
    ScriptedPort port;
    const std::string data = Pattern(300 * 128, 3);
    // All 300 blocks wait in a single arrival, and each read takes only what it asks for. The
    // receiver must expect number 0 after 255 to get through.
    port.Arrive(XmodemBlocks(data) + EOT);
    CSerialPipe pipe;
    OpenedOn(pipe, port);
    std::string buffer(data.size(), '.');
    EXPECT_EQ(XMD_Xdown(pipe, reinterpret_cast<uint8_t*>(&buffer[0]), static_cast<int32_t>(data.size()), 3), 300 * 128);
    EXPECT_EQ(buffer, data);
}

// After its SOH the rest of a block comes in one system read; bytes, answers
// and counters are those of a byte-wise receiver. A block whose rest arrives
// in two pieces is finished byte by byte.
TEST(XmodemReceive, TheRestOfABlockIsOneSystemRead)
{
    const std::string data = Pattern(3 * 128, 5);
    const std::string first = XmodemBlock(1, data);
    struct Case {
        const char* name;
        std::vector<std::string> arrivals;
        int32_t size;
        int reads;
    };
    // In the second case the 61 bytes are the SOH and 60 bytes of the rest. The read for 132 bytes
    // therefore comes back with 60, the missing 72 are fetched singly, and the EOT takes one more
    // read: 1 + 1 + 72 + 1 = 75.
    const Case cases[] = {
        {"three blocks at once: the SOH, then the rest, each; then EOT", {XmodemBlocks(data) + EOT}, 384, 3 * 2 + 1},
        {"a block in two pieces: 60 bytes of its rest, then 72 reads of one", {first.substr(0, 61), first.substr(61) + EOT},
         128, 1 + 1 + 72 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPort port;
        for (const std::string& a : c.arrivals) port.Arrive(a);
        CSerialPipe pipe;
        OpenedOn(pipe, port);
        std::string buffer(static_cast<size_t>(c.size), '.');
        EXPECT_EQ(XMD_Xdown(pipe, reinterpret_cast<uint8_t*>(&buffer[0]), c.size, 3), c.size);
        EXPECT_EQ(buffer, data.substr(0, static_cast<size_t>(c.size)));
        // One ACK for each block and one for the EOT.
        EXPECT_EQ(port.written, C + std::string(static_cast<size_t>(c.size / 128 + 1), XMD_ACK));
        // For three blocks the line carries 3 * 133 + 1 = 400 bytes; without the first SOH the
        // counter shows 399, which is 3 * 133, as the EOT makes up for that SOH.
        EXPECT_EQ(port.reads, c.reads);
        // Every byte but the first SOH (taken by the start wait) is counted.
        EXPECT_EQ(pipe.m_bytesRead, c.size / 128 * 133);
    }
}

// A sender slower than the block read keeps the waits it had: each byte may
// follow four timed-out reads of 121 ms, and silence in a block is given up
// after no less than five of them (at most one block read's 252 ms later).
TEST(XmodemReceive, ASlowOrSilentSenderKeepsItsWaits)
{
    const std::string block = XmodemBlock(1, Pattern(128));
    struct Case {
        const char* name;
        int emptyReads;  // before each of the eight bytes after the SOH (the rest then at once)
        size_t cutAt;    // bytes of the block after which the sender falls silent
        int result;
        std::string written;
    };
    // Four and five empty reads lie on either side of the limit, which counts anew for each byte:
    // four before each of eight bytes pass, although that is 32 in all.
    const Case cases[] = {
        {"bytes after four timed-out reads each", 4, block.size(), 128, C + ACK + ACK},
        {"bytes after five timed-out reads each: broken", 5, block.size(), -2, C},
        {"silent after 60 bytes: broken", 0, 60, -2, C},
        {"silent after the SOH: broken", 0, 1, -2, C},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPort port;
        LineClock clock;
        // The clock is handed to the port before the transfer, so each short read is charged its
        // whole time-out: 1 + 120 = 121 ms for one byte, 132 + 120 = 252 ms for the rest of a
        // block.
        port.clock = &clock;
        port.Arrive(block.substr(0, 1));
        // The cut counts the SOH, so a cut at 60 sends 59 more bytes, and a cut at 1 sends nothing
        // more.
        if (c.emptyReads == 0 && c.cutAt > 1) port.Arrive(block.substr(1, c.cutAt - 1));
        // Puts the empty reads before each of bytes 1 to 8; the next line sends everything from
        // byte 9 on in one piece.
        for (size_t i = 1; c.emptyReads != 0 && i <= 8; ++i) port.Silence(c.emptyReads).Arrive(block.substr(i, 1));
        if (c.emptyReads != 0) port.Arrive(block.substr(9));
        if (c.cutAt == block.size()) port.Arrive(EOT);
        CSerialPipe pipe;
        OpenedOn(pipe, port);
        std::string buffer(128, '.');
        EXPECT_EQ(XMD_Xdown(pipe, reinterpret_cast<uint8_t*>(&buffer[0]), 128, 3), c.result);
        EXPECT_EQ(port.written, c.written);
        if (c.emptyReads == 0) {
            // Every wait of these comes after the last byte.
            EXPECT_GE(clock.waitedMs, 5u * 121);
            EXPECT_LE(clock.waitedMs, 5u * 121 + 252);
        }
    }
}

TEST(XmodemReceive, StartTriesSetTheWaitAfterEachC)
{
    ScriptedPort port;
    CSerialPipe pipe;
    OpenedOn(pipe, port);
    uint8_t buffer[128];
    EXPECT_EQ(XMD_Xdown(pipe, buffer, 128, 1), -2);
    // A last argument of 1 gives two reads after each of the four 'C', where the 3 used elsewhere
    // gives four.
    EXPECT_EQ(port.reads, 4 * 2);
    EXPECT_EQ(port.written, C + C + C + C);
}

// A peer that keeps answering, only slowly, is given up once the transfer has
// run three times the line time of its blocks plus 10 s; one at line speed
// is never cut. The line's time is modelled, so nothing waits.
TEST(Xmodem, ATransferHasADeadlineFromItsSize)
{
    const int32_t size = 0x1000;
    // 4096 bytes are 32 blocks of 133 bytes, 4256 bytes of 10 bits each; at 115200 baud that is
    // 370 ms, rounded up. The deadline is thus 3 * 370 + 10000 = 11110 ms.
    const uint64_t deadlineMs = 3 * ((size / 128 * 133 * 10 * 1000 + 115199) / 115200) + 10000;
    struct Case {
        const char* name;
        bool send;
        int silentReads;  // before each answer to a block (send) or each byte (receive)
        int result;
    };
    // The slow peers stay just within the limits for a single wait, so only the deadline can stop
    // them. Nine empty reads cost 1089 ms a block, so the sender gets through about ten of its 32
    // blocks; four cost 484 ms a byte, so the receiver is still in its first block.
    const Case cases[] = {
        {"send at line speed", true, 0, 0},
        {"send to a receiver that answers each block after nine empty reads", true, 9, kXmdBroken},
        {"receive at line speed", false, 0, size},
        {"receive from a sender that trickles each byte after four empty reads", false, 4, kXmdBroken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPort port;
        CSerialPipe pipe;
        OpenedOn(pipe, port);
        LineClock clock;
        port.clock = &clock;
        const std::string data = Pattern(size);
        // The peer's whole side of the dialogue: for a send, 'C' and one ACK for each block and
        // the EOT; for a receive, the complete byte stream.
        const std::string peer = c.send ? C + std::string(size / 128 + 1, XMD_ACK) : XmodemBlocks(data) + EOT;
        size_t at = 0;
        int silent = 0;
        port.endless = [&]() -> std::string {
            const bool starting = c.send && at == 0;
            // The opening 'C' of a send comes without delay. With silentReads at 9, `silent` runs
            // from 0 to 8 for nine empty answers; the tenth call falls through, resets it and
            // hands out one byte. An exhausted peer stays silent for good.
            if (at == peer.size() || (!starting && silent++ < c.silentReads)) return std::string();
            silent = 0;
            return std::string(1, peer[at++]);
        };
        std::string buffer = c.send ? data : std::string(data.size(), '.');
        TraceCapture traces;
        int result = c.send ? XMD_Xup(pipe, reinterpret_cast<const uint8_t*>(buffer.data()), size)
                            : XMD_Xdown(pipe, reinterpret_cast<uint8_t*>(&buffer[0]), size, 3);
        EXPECT_EQ(result, c.result);
        if (c.result >= 0) {
            EXPECT_EQ(buffer, data);
            EXPECT_TRUE(traces.Lines().empty());
            // The receive at line speed is charged waits as well: the peer gives one byte a read,
            // so each block's 132-byte read comes back short and costs 252 ms. That makes about
            // 8.4 s for 32 blocks, still under the 11110 ms.
            EXPECT_LT(clock.NowMs(), deadlineMs);
        } else {
            EXPECT_EQ(traces.Lines(), std::vector<std::string>{"XMODEM: deadline passed"});
            // Given up at the first block or byte after the deadline: no later
            // than one answer's wait (ten reads of 121 ms) behind it.
            EXPECT_GE(clock.NowMs(), deadlineMs);
            EXPECT_LE(clock.NowMs(), deadlineMs + 1300);
            // The peer still had bytes to send, so it was the deadline that ended the transfer and
            // not the end of the script.
            EXPECT_LT(at, peer.size());
        }
    }
}

TEST(Xmodem, UnusableBuffersAreRefusedUntouched)
{
    ScriptedPort port;
    // A start and two ACKs are ready, so a transfer begun by mistake would find its answers and
    // show up in the read and write counts.
    port.Arrive(C + ACK + ACK);
    CSerialPipe pipe;
    OpenedOn(pipe, port);
    uint8_t buffer[4] = {};
    EXPECT_EQ(XMD_Xup(pipe, nullptr, 10), -1);
    EXPECT_EQ(XMD_Xup(pipe, buffer, -1), -1);
    EXPECT_EQ(XMD_Xdown(pipe, nullptr, 10, 3), -1);
    EXPECT_EQ(XMD_Xdown(pipe, buffer, -128, 3), -1);
    EXPECT_EQ(port.reads + port.writes, 0);
}

TEST(Xmodem, SystemFailuresPassThrough)
{
    ScriptedPort port;
    CSerialPipe pipe;
    OpenedOn(pipe, port);
    uint8_t buffer[128] = {};
    // The 'C' starts the sender, and the read for the reply to its block fails. That is an
    // exception and not -2, which stands for a silent peer.
    port.Arrive(C).ReadFails();
    EXPECT_THROW(XMD_Xup(pipe, buffer, 128), CERRORTarget);
    // The receiver's first system call is the write of its 'C', so it throws before it reads
    // anything.
    port.writeFails = true;
    EXPECT_THROW(XMD_Xdown(pipe, buffer, 128, 3), CERRORTarget);
}

TEST(XmodemInner, GetBytePutByteAndRecvCrc)
{
    ScriptedPort port;
    CSerialPipe pipe;
    OpenedOn(pipe, port);
    // The flag is global and may still be set by an earlier transfer.
    xmd_error = 0;
    port.Arrive("A");
    EXPECT_EQ(XMD_GetByte(pipe), 'A');
    EXPECT_EQ(xmd_error, 0);
    // Nothing is left to read. 0xFE could be a data byte as well, so only xmd_error tells a
    // time-out from a received byte.
    EXPECT_EQ(XMD_GetByte(pipe), 0xFE);
    EXPECT_EQ(xmd_error, 1);
    EXPECT_EQ(XMD_PutByte(pipe, 0x42), 0);
    EXPECT_EQ(port.written, "B");

    // Only the bytes still wanted are stored; the CRC covers all of them.
    xmd_remaining = 3;
    const std::string received = "abcdef";
    uint8_t out[6] = {'.', '.', '.', '.', '.', '.'};
    uint16_t expected = 0;
    for (char c : received) expected = XMD_Crc16(expected, static_cast<uint8_t>(c));
    // This is how the fill of a last block is dropped: with 3 bytes wanted, "abc" is stored and
    // "def" goes into the CRC alone. The count stops at 0.
    EXPECT_EQ(XMD_RecvCrc(reinterpret_cast<const uint8_t*>(received.data()), out, 6), expected);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "abc...");
    EXPECT_EQ(xmd_remaining, 0u);

    pipe.ClosePort();
    // On a closed pipe the result is -1, whereas a failing system write throws.
    EXPECT_EQ(XMD_PutByte(pipe, 0x42), -1);
}

}  // namespace
