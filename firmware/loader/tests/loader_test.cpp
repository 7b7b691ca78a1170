// The loader's protocol through loader_serve over a scripted line with a
// virtual clock: what the host sends is delivered at given times and rates,
// the clock moves with each byte's time on the line and while the loader
// polls an empty line, and everything the loader sends is recorded with the
// time and rate it went at.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "loader.h"
#include "support/data_pattern.h"
#include "tests/host_side.h"

namespace {

using namespace loader_host;

// Drives loader_serve from the host's side and checks its answers, its effects on memory and its
// timing. A test queues frames on a Line with Send, in order of arrival, then calls Serve once;
// the loader gets its bytes, clock, memory and calls through port callbacks that all work on that
// Line. When the loader returns, Parse cuts the recorded bytes into Sent entries, which the test
// compares along with the lists of rates, kicks and calls. Sending costs no virtual time, so times
// follow from the host's bytes, the empty polls and go_us.
constexpr uint32_t kMemBase = 0x20000000;
constexpr uint32_t kMemSize = 0x40000;
constexpr uint32_t kZeroSize = 0x1000;
constexpr uint32_t kSelfFirst = 0x20030000;
constexpr uint32_t kSelfLast = 0x2003FFFF;
// A time limit can be noticed up to this much late, and five seconds of silence take 50000 polls.
// At zero the clock would stand still on an empty line, and neither the next chunk nor a timeout
// would ever come.
constexpr uint32_t kPollUs = 100;  // the clock's step while the loader finds the line empty

// What the loader sent, cut into frames and ASCII runs.
struct Sent {
    // False marks an ASCII run; type and seq are then 0.
    bool frame;
    uint8_t type;
    uint16_t seq;
    Bytes payload;  // a frame's payload, or the ASCII bytes
    // Both are taken at the first byte of the frame or run, not at its end.
    uint32_t at_us, rate;
    // An answer's payload opens with its 32-bit status. A NAK's payload is empty, so this is for
    // answers.
    uint32_t Status() const { return Get32(payload, 0); }
};

class Line {
public:
    struct Chunk {
        // The earliest start: if the chunk before is still arriving, this one follows directly
        // after it.
        uint32_t at_us;
        uint32_t rate;
        Bytes bytes;
        std::function<void()> before;  // runs as the chunk starts to arrive
    };

    Line() : memory(kMemSize, 0), zero(kZeroSize, 0x5A)
    {
        // The callbacks capture nothing and find their Line through ctx. A copy of a Line would
        // still point at the first one, so a Line has to stay where it was built.
        port.ctx = this;
        port.rx = [](void* c) { return static_cast<Line*>(c)->Rx(); };
        // There is always room, and the line below always reports idle, so the loader need not
        // wait to send or before it changes the rate.
        port.tx_room = [](void*) { return 64; };
        port.tx = [](void* c, uint8_t b) { static_cast<Line*>(c)->Tx(b); };
        port.tx_idle = [](void*) { return 1; };
        port.set_rate = [](void* c, uint32_t r) {
            Line* l = static_cast<Line*>(c);
            l->rate = r;
            l->rates.push_back({l->now, r});
        };
        port.rate = [](void* c) { return static_cast<Line*>(c)->rate; };
        port.now_us = [](void* c) { return static_cast<Line*>(c)->now; };
        port.kick = [](void* c) { static_cast<Line*>(c)->kicks.push_back(static_cast<Line*>(c)->now); };
        // A range must lie whole within one of the two regions, else the result is 0 and out is
        // left alone. The pointer goes straight into the vectors, which are never resized, so the
        // loader's writes are what At shows.
        port.mem = [](void* c, uint32_t address, uint32_t size, uint8_t** out) {
            Line* l = static_cast<Line*>(c);
            // Page zero stands for a flash at address 0, which is memory too.
            if (address < kZeroSize && size <= kZeroSize - address) return *out = l->zero.data() + address, 1;
            // Compares what is left instead of the end address, which could wrap: 0xFFFFFFFE plus
            // 4 is 2. For 0x2003FFFC the offset is 0x3FFFC, which leaves 4 bytes, so a size of 4
            // passes and 5 fails.
            if (address < kMemBase || address - kMemBase > kMemSize || size > kMemSize - (address - kMemBase)) return 0;
            return *out = l->memory.data() + (address - kMemBase), 1;
        };
        port.go = [](void* c, uint32_t address) {
            Line* l = static_cast<Line*>(c);
            l->gone.push_back(address);
            // True if the clock has not moved since the latest kick, so no byte or empty poll came
            // between that kick and the call.
            l->kicked_at_go.push_back(!l->kicks.empty() && l->kicks.back() == l->now);
            l->now += l->go_us;  // the code's run
            l->go_ended.push_back(l->now);
            // The result depends on the address, so the answer to GO shows that this call's value
            // came back.
            return address ^ 0x600DC0DEu;
        };
    }

    // Host bytes arriving from at_us at the host's rate.
    Line& Send(uint32_t at_us, const Bytes& bytes, uint32_t host_rate = 115200, std::function<void()> before = {})
    {
        // Rx looks at the front chunk alone, so chunks must be added in order of time. Each needs
        // at least one byte, because Rx takes a byte before it compares the position with the
        // size.
        incoming.push_back({at_us, host_rate, bytes, std::move(before)});
        return *this;
    }

    int Serve(int core = 0)
    {
        // Call it once per Line: Parse starts at the first recorded byte each time and appends to
        // sent, so a second call would list the first session's frames again.
        const int end = loader_serve(&port, kSelfFirst, kSelfLast, core);
        Parse();
        return end;
    }

    // Unchecked: the address must lie from kMemBase up to, but not including, kMemBase + kMemSize.
    uint8_t* At(uint32_t address) { return memory.data() + (address - kMemBase); }

    std::vector<Sent> sent;  // after Serve
    std::vector<std::pair<uint32_t, uint32_t>> rates;
    std::vector<uint32_t> kicks;
    std::vector<uint32_t> gone;
    std::vector<bool> kicked_at_go;
    std::vector<uint32_t> go_ended;
    uint32_t go_us = 0;
    uint32_t now = 1000;
    uint32_t rate = 115200;

private:
    int Rx()
    {
        if (!incoming.empty() && incoming.front().at_us <= now) {
            Chunk& c = incoming.front();
            // Runs before the chunk's first byte is handed over, so a change to memory made here
            // is in place before the loader can have seen any of that frame.
            if (at == 0 && c.before) c.before();
            uint8_t b = c.bytes[at++];
            // Ten bits per byte, in whole microseconds: 86 at 115200 and 10 at 921600. The
            // sender's rate counts, whatever the loader listens at.
            now += 10000000 / c.rate;  // the byte's time on the line
            // A byte at another rate than the loader's arrives garbled.
            if (c.rate != rate) b = uint8_t(b ^ 0x5A);
            // This destroys the chunk that c refers to, so b had to be copied out first.
            if (at == c.bytes.size()) incoming.pop_front(), at = 0;
            return b;
        }
        now += kPollUs;
        return -1;
    }
    void Tx(uint8_t b)
    {
        // The three vectors grow together: one index gives a byte, its time and its rate.
        out.push_back(b);
        out_at.push_back(now);
        out_rate.push_back(rate);
    }
    // Returns void because the ASSERT macros leave the function they stand in. A failure ends the
    // cutting here but not the test, which goes on with the entries made so far.
    void Parse()
    {
        for (size_t i = 0; i < out.size();) {
            if (out[i] != LOADER_SOF) {
                // Bytes outside frames join the current run; a new run starts at the beginning or
                // after a frame. Two ASCII answers with no frame between them therefore become one
                // entry.
                if (sent.empty() || sent.back().frame) sent.push_back({false, 0, 0, {}, out_at[i], out_rate[i]});
                sent.back().payload.push_back(out[i++]);
                continue;
            }
            ASSERT_LE(i + 10, out.size()) << "a frame cut short";
            // A frame is the start byte, type, two bytes each of sequence and length (low byte
            // first), payload and four CRC bytes: 10 + len in all. The CRC covers the 5 header
            // bytes after the start byte and the payload, so for an empty payload it sits at
            // offset 6.
            const size_t len = out[i + 4] | out[i + 5] << 8;
            ASSERT_LE(i + 10 + len, out.size());
            ASSERT_EQ(Get32(out, i + 6 + len), Crc(out.data() + i + 1, 5 + len)) << "a frame with a bad CRC";
            sent.push_back({true, out[i + 1], uint16_t(out[i + 2] | out[i + 3] << 8),
                            Bytes(out.begin() + i + 6, out.begin() + i + 6 + len), out_at[i], out_rate[i]});
            i += 10 + len;
        }
    }

    loader_port port{};
    std::vector<uint8_t> memory;
    std::vector<uint8_t> zero;
    std::deque<Chunk> incoming;
    size_t at = 0;
    Bytes out;
    std::vector<uint32_t> out_at, out_rate;
};

const Bytes kNone;

}  // namespace

TEST(LoaderCommands, EachCommandAnswersWithItsStatusAndResults)
{
    const Bytes block = PatternBytes(3000, 4);
    // Must come to at least 1000 bytes, since the DATA cases below split it there.
    const Bytes packed = Deflate(block);
    const uint32_t dest = 0x20010000, put = 0x20020000;
    struct Case {
        const char* name;
        uint8_t type;
        Bytes payload;
        // As the cases use them: 0 done, 1 unknown command, 2 a payload or range not accepted, 3
        // the loader's own memory, 4 a cut stream, 5 a wrong size, 6 a wrong CRC, 7 a rate out of
        // range.
        uint32_t status;
        Bytes results;  // after the status; empty: none
    };
    const Bytes data_write = PatternBytes(100, 8);
    // The order matters: all cases share one session, and each INFLATE works on the stream the two
    // DATA cases left in the buffer. Limits are tried from both sides: a READ of 4092 bytes and
    // its 4-byte status fill the 4096-byte payload, and 4093 is refused; a 4-byte WRITE at
    // kSelfFirst - 4 ends just below the loader, while one at kSelfFirst - 3 touches its first
    // byte.
    const std::vector<Case> cases = {
        {"HELLO", LOADER_HELLO, kNone, 0, Words({1, 4096, 32768, kSelfFirst, kSelfLast, 115200, 0})},
        {"HELLO with a payload", LOADER_HELLO, {1}, 2, {}},
        {"unknown command", 0x55, kNone, 1, {}},
        {"BAUD below 1200", LOADER_BAUD, Words({1199}), 7, {}},
        {"BAUD above 3000000", LOADER_BAUD, Words({3000001}), 7, {}},
        {"BAUD of three bytes", LOADER_BAUD, {0, 0x10, 0}, 2, {}},
        {"DATA: the stream in two pieces", LOADER_DATA, Cat(Words({0}), Bytes(packed.begin(), packed.begin() + 1000)), 0, {}},
        {"", LOADER_DATA, Cat(Words({1000}), Bytes(packed.begin() + 1000, packed.end())), 0, {}},
        {"INFLATE", LOADER_INFLATE, Words({dest, uint32_t(packed.size()), 3000, Crc(block.data(), 3000)}), 0, {}},
        {"READ the inflated block back", LOADER_READ, Words({dest + 1000, 1500}),
         0, Bytes(block.begin() + 1000, block.begin() + 2500)},
        {"CRC of the inflated block", LOADER_CRC, Words({dest, 3000}), 0, Words({Crc(block.data(), 3000)})},
        {"INFLATE with a wrong CRC", LOADER_INFLATE, Words({dest, uint32_t(packed.size()), 3000, 1}), 6, {}},
        {"INFLATE claiming one byte more", LOADER_INFLATE, Words({dest, uint32_t(packed.size()), 3001, 0}), 5, {}},
        {"INFLATE claiming one byte less", LOADER_INFLATE, Words({dest, uint32_t(packed.size()), 2999, 0}), 5, {}},
        {"INFLATE of more than a block", LOADER_INFLATE, Words({dest, uint32_t(packed.size()), 32769, 0}), 5, {}},
        {"INFLATE of a cut stream", LOADER_INFLATE, Words({dest, uint32_t(packed.size() - 1), 3000, 0}), 4, {}},
        {"INFLATE into the loader", LOADER_INFLATE, Words({kSelfLast - 100, uint32_t(packed.size()), 3000, 0}), 3, {}},
        {"INFLATE of more than the buffer", LOADER_INFLATE, Words({dest, LOADER_BUFFER + 1, 3000, 0}), 2, {}},
        {"INFLATE to no memory", LOADER_INFLATE, Words({0x10000000, uint32_t(packed.size()), 3000, 0}), 2, {}},
        {"DATA past the buffer", LOADER_DATA, Cat(Words({LOADER_BUFFER - 4}), Bytes(5, 1)), 2, {}},
        {"DATA up to the buffer's end", LOADER_DATA, Cat(Words({LOADER_BUFFER - 4}), Bytes(4, 1)), 0, {}},
        {"WRITE", LOADER_WRITE, Cat(Words({put}), data_write), 0, {}},
        {"READ what was written", LOADER_READ, Words({put, 100}), 0, data_write},
        {"WRITE onto the loader's first byte", LOADER_WRITE, Cat(Words({kSelfFirst - 3}), Bytes(4, 0)), 3, {}},
        {"WRITE just before the loader", LOADER_WRITE, Cat(Words({kSelfFirst - 4}), Bytes(4, 0)), 0, {}},
        {"WRITE wrapping past 4 GiB", LOADER_WRITE, Cat(Words({0xFFFFFFFE}), Bytes(4, 0)), 2, {}},
        {"READ of 4092 bytes", LOADER_READ, Words({kMemBase, 4092}), 0, Bytes(4092, 0)},
        {"READ of 4093 bytes", LOADER_READ, Words({kMemBase, 4093}), 2, {}},
        {"READ of no memory", LOADER_READ, Words({0x10000000, 16}), 2, {}},
        {"READ at address 0", LOADER_READ, Words({0, 8}), 0, Bytes(8, 0x5A)},
        {"CRC from address 0", LOADER_CRC, Words({0, 4}), 0, Words({Crc(Bytes(4, 0x5A))})},
        {"WRITE at address 0", LOADER_WRITE, Cat(Words({0}), Bytes(4, 0x5A)), 0, {}},
        {"READ of the loader itself", LOADER_READ, Words({kSelfFirst, 4}), 0, Bytes(4, 0)},
        {"CRC of nothing", LOADER_CRC, Words({0x10000000, 0}), 0, Words({0})},
        {"CRC of no memory", LOADER_CRC, Words({0x10000000, 4}), 2, {}},
        {"CRC of all memory", LOADER_CRC, Words({kMemBase, kMemSize}), 0, {}},
        {"GO", LOADER_GO, Words({0x20001000}), 0, Words({0x20001000 ^ 0x600DC0DEu})},
        {"RETURN with a payload", LOADER_RETURN_CMD, {0}, 2, {}},
    };
    Line line;
    // A run of three seconds sets the kick before the call and the one after it clearly apart in
    // time.
    line.go_us = 3000000;
    uint16_t seq = 1;
    uint32_t t = 10000;
    // Case i gets sequence number i + 1, so no frame looks like a repeat. The 1 ms spacing is just
    // the earliest start: the first DATA frame has 1014 bytes and takes about 87 ms, and the
    // frames behind it then follow without a gap.
    for (const Case& c : cases) line.Send(t += 1000, Frame(c.type, seq++, c.payload));
    line.Send(t += 1000, Frame(LOADER_RETURN_CMD, seq, {}));
    ASSERT_EQ(line.Serve(), LOADER_RETURN);

    ASSERT_EQ(line.sent.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Sent& s = line.sent[i];
        SCOPED_TRACE(std::string(c.name) + " (frame " + std::to_string(i + 1) + ")");
        ASSERT_TRUE(s.frame);
        EXPECT_EQ(s.type, c.type | 0x80);
        EXPECT_EQ(s.seq, i + 1);
        EXPECT_EQ(s.Status(), c.status);
        // This CRC depends on what the earlier cases wrote, so it is computed from the memory
        // after the session. That works because no later case writes to memory.
        if (c.type == LOADER_CRC && c.payload == Words({kMemBase, kMemSize})) {
            EXPECT_EQ(Get32(s.payload, 4), Crc(line.At(kMemBase), kMemSize));
            continue;
        }
        EXPECT_EQ(Bytes(s.payload.begin() + 4, s.payload.end()), c.results);
    }
    EXPECT_EQ(line.sent.back().type, LOADER_RETURN_CMD | 0x80);
    EXPECT_EQ(line.sent.back().Status(), 0u);
    // The INFLATE cases that fail come after the good one, so this also checks that the block is
    // still whole after them.
    EXPECT_EQ(std::memcmp(line.At(dest), block.data(), block.size()), 0);
    EXPECT_EQ(std::memcmp(line.At(put), data_write.data(), data_write.size()), 0);
    EXPECT_EQ(line.gone, std::vector<uint32_t>{0x20001000});
    EXPECT_EQ(line.kicked_at_go, std::vector<bool>{true}) << "the watchdog is kicked right before the call";
    ASSERT_EQ(line.go_ended.size(), 1u);
    EXPECT_NE(std::find(line.kicks.begin(), line.kicks.end(), line.go_ended[0]), line.kicks.end())
        << "and right after it";
}

TEST(LoaderCommands, TheCoreKindGoesToHello)
{
    Line line;
    line.Send(5000, Frame(LOADER_HELLO, 1, {})).Send(6000, Frame(LOADER_RETURN_CMD, 2, {}));
    ASSERT_EQ(line.Serve(1), LOADER_RETURN);
    // Offset 28 is the last of HELLO's seven result words: 4 bytes of status, then six words of 4
    // bytes.
    EXPECT_EQ(Get32(line.sent.at(0).payload, 28), 1u);
}

TEST(LoaderFrames, BadFramesAreRefusedAndRepeatsAreAnsweredWithoutRunningAgain)
{
    Bytes bad_crc = Frame(LOADER_GO, 1, Words({0x20000100}));
    // Changes the second payload byte, after the six header bytes, so the CRC no longer fits. The
    // good frame that follows has the same sequence number and must still run.
    bad_crc[7] ^= 0x01;
    Bytes too_long = {LOADER_SOF, LOADER_WRITE, 2, 0, 0x01, 0x10};  // len 4097
    Bytes cut = Frame(LOADER_GO, 2, Words({0x20000200}));
    // Ends the frame between its two length bytes. The 30 ms of silence after it must make the
    // loader drop it, and the expected list has no NAK for it.
    cut.resize(5);
    Line line;
    line.Send(5000, bad_crc)
        .Send(6000, Frame(LOADER_GO, 1, Words({0x20000100})))
        .Send(7000, Frame(LOADER_GO, 1, Words({0x20000100})))  // the host did not hear the answer
        .Send(20000, too_long)
        .Send(30000, cut)
        .Send(60000, Frame(LOADER_WRITE, 2, Cat(Words({0x20000300}), {1, 2, 3, 4})))
        .Send(61000, Frame(LOADER_READ, 3, Words({0x20000300, 4})))
        // The memory changes before the repeated READ: its answer is read again.
        .Send(62000, Frame(LOADER_READ, 3, Words({0x20000300, 4})), 115200, [&line] { line.At(0x20000300)[0] = 9; })
        .Send(63000, Frame(LOADER_RETURN_CMD, 4, {}));
    ASSERT_EQ(line.Serve(), LOADER_RETURN);

    // One entry for three GO frames with sequence 1: the damaged one must not run, and the repeat
    // must be answered without a second call.
    EXPECT_EQ(line.gone, std::vector<uint32_t>{0x20000100});
    std::vector<std::pair<int, int>> kinds;
    // An ASCII run counts as -1, so stray text from the loader fails the comparison too.
    for (const Sent& s : line.sent) kinds.push_back({s.frame ? s.type : -1, s.seq});
    const std::vector<std::pair<int, int>> expected = {
        {LOADER_NAK, 0},   {LOADER_GO | 0x80, 1},   {LOADER_GO | 0x80, 1},   {LOADER_NAK, 0},
        {LOADER_WRITE | 0x80, 2}, {LOADER_READ | 0x80, 3}, {LOADER_READ | 0x80, 3}, {LOADER_RETURN_CMD | 0x80, 4}};
    ASSERT_EQ(kinds, expected);
    EXPECT_TRUE(line.sent[0].payload.empty());
    EXPECT_EQ(line.sent[1].payload, line.sent[2].payload);
    // The six header bytes end at about 20516 us and no payload follows, so the refusal has to
    // come from the header alone.
    EXPECT_LT(line.sent[3].at_us, 21000u) << "a length too large is refused at once";
    EXPECT_EQ(line.sent[4].Status(), 0u) << "the frame cut short was dropped, not joined to the next";
    EXPECT_EQ(line.sent[5].payload, Cat(Words({0}), {1, 2, 3, 4}));
    EXPECT_EQ(line.sent[6].payload, Cat(Words({0}), {9, 2, 3, 4}));
}

// Hunting through a spoilt frame meets false starts: one NAK for the whole
// bad stretch, the next only after a good frame or a quiet line.
TEST(LoaderFrames, OneNakForABadStretch)
{
    Bytes bad = Frame(LOADER_WRITE, 1, Cat(Words({0x20000300}), Bytes(64, 0xA5)));
    bad[7] ^= 0x01;
    const Bytes too_long = {LOADER_SOF, LOADER_WRITE, 2, 0, 0x01, 0x10};
    Line line;
    // Four spoilt pieces in one go, 78 + 6 + 6 + 78 bytes, which end at about 19.4 ms. The line is
    // then quiet until 60 ms, so the next bad header earns a NAK of its own.
    line.Send(5000, Cat(Cat(bad, too_long), Cat(too_long, bad)))
        .Send(60000, too_long)  // after a quiet line
        .Send(70000, Frame(LOADER_HELLO, 1, {}))
        .Send(71000, bad)  // after a good frame
        .Send(80000, Frame(LOADER_RETURN_CMD, 2, {}));
    ASSERT_EQ(line.Serve(), LOADER_RETURN);
    std::vector<int> kinds;
    for (const Sent& s : line.sent) kinds.push_back(s.frame ? s.type : -1);
    const std::vector<int> expected = {LOADER_NAK, LOADER_NAK, LOADER_HELLO | 0x80, LOADER_NAK,
                                       LOADER_RETURN_CMD | 0x80};
    EXPECT_EQ(kinds, expected);
}

TEST(LoaderLine, AsciiBeforeTheFirstFrameGetsTheMonitorsAnswers)
{
    auto text = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
    Line line;
    line.Send(5000, text("N#"))
        .Send(6000, text("xT#"))
        .Send(7000, Frame(LOADER_HELLO, 1, {}))
        .Send(8000, text("T#"))  // framed now: ASCII is noise
        .Send(9000, Frame(LOADER_RETURN_CMD, 2, {}));
    ASSERT_EQ(line.Serve(), LOADER_RETURN);
    // One ASCII run and two answers: the x before T# and the T# after HELLO drew no reply, not
    // even a NAK.
    ASSERT_EQ(line.sent.size(), 3u);
    EXPECT_FALSE(line.sent[0].frame);
    EXPECT_EQ(line.sent[0].payload, text("OKBYE"));
    EXPECT_TRUE(line.sent[1].frame);
    EXPECT_TRUE(line.sent[2].frame);
}

TEST(LoaderLine, WithoutAValidFrameTheLoaderLeavesAfterFiveSecondsKickingMeanwhile)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, Bytes>> sends;
        uint32_t quiet_from;  // when the last valid frame was answered
    };
    const Bytes noise = PatternBytes(20, 1);
    const Bytes hello = Frame(LOADER_HELLO, 1, {});
    const Bytes hello_cut(hello.begin(), hello.end() - 1);
    // Where no valid frame comes, the five seconds count from 1000, the clock's start. The noise
    // of the last case lasts 90000 times 86 us, about 7.7 s, so the loader has to leave while
    // bytes are still arriving.
    const std::vector<Case> cases = {
        {"nothing at all", {}, 1000},
        {"a HELLO, then nothing", {{2000000, Frame(LOADER_HELLO, 1, {})}}, 2000000},
        {"bad frames only", {{1000000, hello_cut}, {3000000, noise}}, 1000},
        {"noise that goes on and on", {{1000000, PatternBytes(90000, 2)}}, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        for (const auto& [at, bytes] : c.sends) line.Send(at, bytes);
        ASSERT_EQ(line.Serve(), LOADER_IDLE);
        EXPECT_GE(line.now, c.quiet_from + LOADER_IDLE_US);
        // The margin covers HELLO's own 10 bytes, 860 us, and one poll step of 100 us.
        EXPECT_LT(line.now, c.quiet_from + LOADER_IDLE_US + 1000);
        // Kicks at least every 100 ms from start to end.
        ASSERT_FALSE(line.kicks.empty());
        uint32_t last = 1000;
        for (uint32_t k : line.kicks) {
            EXPECT_LE(k - last, 100000u);
            last = k;
        }
        // The loop checks the gaps between kicks; this checks the one from the last kick to the
        // loader's return.
        EXPECT_LE(line.now - last, 100000u);
    }
}

TEST(LoaderRates, ANewRateHoldsOnlyOnceTheHostTalksAtIt)
{
    const uint32_t fast = 921600;
    struct Case {
        const char* name;
        std::vector<Line::Chunk> sends;
        std::vector<std::pair<uint32_t, uint32_t>> rates;  // (no earlier than, rate)
        uint32_t last_answer_rate;
    };
    // A BAUD frame's 14 bytes end about 1204 us after its start, so the first switch comes near
    // 6.2 ms and the fall back near 506.2 ms. In the third case the HELLO at 20 ms starts the 500
    // ms anew, which moves the fall back to just past 520 ms. In the first, a HELLO at 2 s, long
    // after that limit, shows that the rate held.
    const std::vector<Case> cases = {
        {"HELLO at the new rate, then the next command: it holds",
         {{5000, 115200, Frame(LOADER_BAUD, 1, Words({fast})), {}},
          {20000, fast, Frame(LOADER_HELLO, 2, {}), {}},
          {30000, fast, Frame(LOADER_CRC, 3, Words({kMemBase, 16})), {}},
          {2000000, fast, Frame(LOADER_HELLO, 4, {}), {}}},
         {{5000, fast}},
         fast},
        {"nothing at the new rate: back to the old one after 500 ms",
         {{5000, 115200, Frame(LOADER_BAUD, 1, Words({fast})), {}},
          {800000, 115200, Frame(LOADER_HELLO, 2, {}), {}}},
         {{5000, fast}, {505000, 115200}},
         115200},
        {"HELLO at the new rate but no next command: back too",
         {{5000, 115200, Frame(LOADER_BAUD, 1, Words({fast})), {}},
          {20000, fast, Frame(LOADER_HELLO, 2, {}), {}},
          {20000, fast, Frame(LOADER_HELLO, 2, {}), {}},  // a repeat does not confirm it
          {1200000, 115200, Frame(LOADER_HELLO, 3, {}), {}}},
         {{5000, fast}, {520000, 115200}},
         115200},
        {"the BAUD answer lost: the repeated BAUD switches again",
         {{5000, 115200, Frame(LOADER_BAUD, 1, Words({fast})), {}},
          {700000, 115200, Frame(LOADER_BAUD, 1, Words({fast})), {}},
          {710000, fast, Frame(LOADER_HELLO, 2, {}), {}},
          {720000, fast, Frame(LOADER_HELLO, 3, {}), {}}},
         {{5000, fast}, {505000, 115200}, {700000, fast}},
         fast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line;
        for (const Line::Chunk& k : c.sends) line.Send(k.at_us, k.bytes, k.rate);
        const uint32_t end = c.sends.back().at_us + 10000;
        // Sent at the rate that should hold by then. If the loader listened at another, the frame
        // would arrive garbled, and Serve would end with LOADER_IDLE instead of LOADER_RETURN.
        line.Send(end, Frame(LOADER_RETURN_CMD, 9, {}), c.last_answer_rate);
        ASSERT_EQ(line.Serve(), LOADER_RETURN);
        // The counts must match as well, so a switch too many fails even when the last rate is
        // right.
        ASSERT_EQ(line.rates.size(), c.rates.size());
        for (size_t i = 0; i < c.rates.size(); ++i) {
            EXPECT_EQ(line.rates[i].second, c.rates[i].second) << i;
            EXPECT_GE(line.rates[i].first, c.rates[i].first) << i;
            // Leaves 2 ms for the frame that sets off the change to arrive and for the poll step.
            EXPECT_LT(line.rates[i].first, c.rates[i].first + 2000) << i;
        }
        // The BAUD answer goes at the old rate; the last one at the rate that held.
        EXPECT_EQ(line.sent.front().type, LOADER_BAUD | 0x80);
        EXPECT_EQ(line.sent.front().rate, 115200u);
        EXPECT_EQ(line.sent.back().type, LOADER_RETURN_CMD | 0x80);
        EXPECT_EQ(line.sent.back().rate, c.last_answer_rate);
        // HELLO reports the rate it was heard at.
        for (const Sent& s : line.sent)
            if (s.type == (LOADER_HELLO | 0x80)) {
                // Offset 24 is the sixth result word, after the status and five words; s.rate is
                // what the line recorded as the answer went out.
                EXPECT_EQ(Get32(s.payload, 24), s.rate);
            }
    }
}
