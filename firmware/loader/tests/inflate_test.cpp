// The loader's inflater against zlib: zlib's raw deflate streams of every
// block kind come back exact, and broken or hostile streams are refused
// without a byte written or read out of bounds (the buffers are exactly as
// large as given, so the ASan build sees any stray access; guard bytes show
// it in the plain build).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include "inflate.h"
}
#include "support/data_pattern.h"
#include "tests/host_side.h"

namespace {

using namespace loader_host;

// zlib's verdict on a raw stream: the output when the stream ends within cap bytes.
std::optional<Bytes> ZlibInflate(const Bytes& stream, size_t cap)
{
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    Bytes out(cap + 1);
    z.next_in = const_cast<uint8_t*>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(cap);
    const int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

struct Result {
    int code;
    Bytes out;
};

constexpr size_t kGuard = 32;

// Inflates from an input buffer of exactly the stream's size into room for
// size bytes followed by guard bytes that must stay untouched.
Result Inflate(const Bytes& stream, uint32_t size)
{
    std::unique_ptr<uint8_t[]> in(new uint8_t[stream.size() ? stream.size() : 1]);
    if (!stream.empty()) std::memcpy(in.get(), stream.data(), stream.size());
    Bytes out(size + kGuard, 0xEE);
    auto work = std::make_unique<inflate_work>();
    std::memset(work.get(), 0x5A, sizeof *work);  // it must not rely on anything being set up
    uint32_t written = 0xFFFFFFFF;
    const int code = loader_inflate(work.get(), out.data(), size, in.get(), uint32_t(stream.size()), &written);
    EXPECT_LE(written, size);
    for (size_t i = size; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "byte " << i << " past the output";
    out.resize(std::min<uint32_t>(written, size));
    return {code, out};
}

struct Input {
    const char* name;
    Bytes data;
};

std::vector<Input> Inputs()
{
    const Bytes random32k = PatternBytes(32000, 11);
    return {
        {"empty", {}},
        {"one byte", {0x42}},
        {"text", Text(20000)},
        {"a long run (matches of 258)", Bytes(70000, 'a')},
        {"random", PatternBytes(65536, 3)},
        {"random block twice (distances near 32 KiB)", Cat(random32k, random32k)},
        {"every byte value", [] {
             Bytes b;
             for (int r = 0; r < 40; ++r)
                 for (int i = 0; i < 256; ++i) b.push_back(uint8_t(i * 7 + r));
             return b;
         }()},
        {"text then random", Cat(Text(9000), PatternBytes(9000, 5))},
    };
}

// The first block's type (bits 1-2 of the first byte).
int FirstBlockType(const Bytes& stream) { return (stream.at(0) >> 1) & 3; }

}  // namespace

TEST(Inflate, ZlibStreamsOfEveryLevelAndStrategyComeBackExact)
{
    struct Setting {
        int level, strategy;
        size_t flush_every;
    };
    std::vector<Setting> settings;
    for (int level = 0; level <= 9; ++level) settings.push_back({level, Z_DEFAULT_STRATEGY, 0});
    for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) settings.push_back({6, strategy, 0});
    settings.push_back({6, Z_DEFAULT_STRATEGY, 1000});  // empty stored blocks between the pieces
    settings.push_back({1, Z_FIXED, 777});
    for (const Input& in : Inputs()) {
        for (const Setting& s : settings) {
            SCOPED_TRACE(std::string(in.name) + ", level " + std::to_string(s.level) + ", strategy " +
                         std::to_string(s.strategy) + ", flush " + std::to_string(s.flush_every));
            const Bytes stream = Deflate(in.data, s.level, s.strategy, s.flush_every);
            Result r = Inflate(stream, uint32_t(in.data.size()));
            ASSERT_EQ(r.code, INFLATE_OK);
            ASSERT_EQ(r.out, in.data);
            // Room to spare changes nothing: the stream says where it ends.
            Result roomy = Inflate(stream, uint32_t(in.data.size() + 100));
            ASSERT_EQ(roomy.code, INFLATE_OK);
            ASSERT_EQ(roomy.out, in.data);
        }
    }
}

TEST(Inflate, TheTableCoversEachBlockType)
{
    const Bytes text = Text(5000);
    EXPECT_EQ(FirstBlockType(Deflate(text, 0)), 0);            // stored
    EXPECT_EQ(FirstBlockType(Deflate(text, 6, Z_FIXED)), 1);   // fixed Huffman
    EXPECT_EQ(FirstBlockType(Deflate(text, 6)), 2);            // dynamic Huffman
    EXPECT_EQ(FirstBlockType(Deflate(PatternBytes(3000, 1), 9)), 0);  // zlib stores what does not shrink
}

TEST(Inflate, OutputRoomOneShortIsFullAndNothingPassesIt)
{
    const Bytes run = Cat(Text(3000), Bytes(3000, 'z'));
    for (const auto& [name, stream] : {std::pair<const char*, Bytes>{"stored", Deflate(run, 0)},
                                       {"fixed", Deflate(run, 6, Z_FIXED)},
                                       {"dynamic", Deflate(run, 9)}}) {
        SCOPED_TRACE(name);
        for (uint32_t size : {uint32_t(run.size() - 1), uint32_t(run.size() - 200), 0u}) {
            Result r = Inflate(stream, size);
            EXPECT_EQ(r.code, INFLATE_FULL) << size;
            EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), run.begin())) << size;
        }
    }
}

TEST(Inflate, EveryCutShortStreamIsRefused)
{
    for (const Bytes& stream : {Deflate(Text(3000), 0), Deflate(Text(3000), 6, Z_FIXED), Deflate(Text(3000), 9),
                                Deflate(PatternBytes(2000, 9), 6, Z_HUFFMAN_ONLY)}) {
        for (size_t cut = 0; cut < stream.size(); ++cut) {
            const Bytes prefix(stream.begin(), stream.begin() + cut);
            EXPECT_EQ(Inflate(prefix, 3000).code, INFLATE_BAD) << "cut at " << cut << " of " << stream.size();
        }
    }
}

namespace {

// Writes a deflate stream by hand: fields LSB first, Huffman codes MSB first.
class Bits {
public:
    Bits& Put(uint32_t value, int n)
    {
        for (int i = 0; i < n; ++i) Bit((value >> i) & 1);
        return *this;
    }
    Bits& Code(uint32_t code, int n)
    {
        for (int i = n - 1; i >= 0; --i) Bit((code >> i) & 1);
        return *this;
    }
    // Fixed-code literal/length symbol, and fixed distance symbol.
    Bits& Fixed(int sym)
    {
        if (sym < 144) return Code(0x30 + sym, 8);
        if (sym < 256) return Code(0x190 + sym - 144, 9);
        if (sym < 280) return Code(sym - 256, 7);
        return Code(0xC0 + sym - 280, 8);
    }
    Bits& Dist(int sym) { return Code(sym, 5); }
    Bytes Done() const { return bytes; }

private:
    void Bit(int b)
    {
        if (n % 8 == 0) bytes.push_back(0);
        bytes.back() |= uint8_t(b << (n % 8));
        ++n;
    }
    Bytes bytes;
    int n = 0;
};

// A dynamic header whose code-length code has two 1-bit codes, a ('0') and
// b ('1') with a < b, given as (symbol, lengths in HCLEN order).
Bits DynamicHeader(int nlit, int ndist, int a, int b)
{
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    Bits bits;
    bits.Put(1, 1).Put(2, 2).Put(nlit - 257, 5).Put(ndist - 1, 5).Put(19 - 4, 4);
    for (int i = 0; i < 19; ++i) bits.Put(order[i] == a || order[i] == b ? 1 : 0, 3);
    return bits;
}

}  // namespace

TEST(Inflate, HandMadeStreamsAreJudgedAsZlibJudgesThem)
{
    struct Case {
        const char* name;
        Bytes stream;
        int code;
        Bytes out;
    };
    // Literal lengths: 'A' and end-of-block one bit each; one distance code of one bit.
    Bits single = DynamicHeader(257, 1, 1, 18);
    single.Code(1, 1).Put(65 - 11, 7).Code(0, 1).Code(1, 1).Put(138 - 11, 7).Code(1, 1).Put(52 - 11, 7);
    single.Code(0, 1).Code(0, 1);  // lengths of end-of-block and of distance 0
    single.Code(0, 1).Code(0, 1).Code(1, 1);  // "AA", end
    // Two literal codes of two bits: an incomplete literal code.
    Bits incomplete = DynamicHeader(257, 1, 2, 18);
    incomplete.Code(0, 1).Code(1, 1).Put(138 - 11, 7).Code(1, 1).Put(117 - 11, 7).Code(0, 1).Code(0, 1);
    incomplete.Code(0, 2);
    Bits repeat_first = DynamicHeader(257, 1, 16, 17);
    repeat_first.Code(0, 1).Put(0, 2);
    Bits repeat_past = DynamicHeader(257, 1, 0, 18);
    repeat_past.Code(1, 1).Put(127, 7).Code(1, 1).Put(127, 7);
    Bits no_end = DynamicHeader(257, 1, 0, 18);
    no_end.Code(1, 1).Put(127, 7).Code(1, 1).Put(109, 7);
    Bits oversubscribed;
    oversubscribed.Put(1, 1).Put(2, 2).Put(0, 5).Put(0, 5).Put(15, 4);
    for (int i = 0; i < 19; ++i) oversubscribed.Put(1, 3);
    Bytes stored_len = {0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b', 'c', 'd', 'e'};
    Bytes stored_short = {0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b', 'c'};
    Bytes stored_nlen = {0x01, 0x05, 0x00, 0xFB, 0xFF, 'a', 'b', 'c', 'd', 'e'};
    const std::vector<Case> cases = {
        {"fixed: literals and a match", Bits().Put(1, 1).Put(1, 2).Fixed('x').Fixed('y').Fixed(258).Dist(1).Fixed(256).Done(),
         INFLATE_OK, {'x', 'y', 'x', 'y', 'x', 'y'}},
        {"fixed: a match reaching before the start", Bits().Put(1, 1).Put(1, 2).Fixed('a').Fixed(257).Dist(1).Fixed(256).Done(),
         INFLATE_BAD, {}},
        {"fixed: length symbol 286", Bits().Put(1, 1).Put(1, 2).Fixed('a').Fixed(286).Done(), INFLATE_BAD, {}},
        {"fixed: distance symbol 30", Bits().Put(1, 1).Put(1, 2).Fixed('a').Fixed(257).Dist(30).Done(), INFLATE_BAD, {}},
        {"block type 3", Bits().Put(1, 1).Put(3, 2).Put(0, 16).Done(), INFLATE_BAD, {}},
        {"stored", stored_len, INFLATE_OK, {'a', 'b', 'c', 'd', 'e'}},
        {"stored: length past the input", stored_short, INFLATE_BAD, {}},
        {"stored: NLEN not the complement", stored_nlen, INFLATE_BAD, {}},
        {"not final, then nothing", Bits().Put(0, 1).Put(1, 2).Fixed('a').Fixed(256).Done(), INFLATE_BAD, {}},
        {"dynamic: one distance code of one bit", single.Done(), INFLATE_OK, {'A', 'A'}},
        {"dynamic: incomplete literal code", incomplete.Done(), INFLATE_BAD, {}},
        {"dynamic: repeat with nothing before", repeat_first.Done(), INFLATE_BAD, {}},
        {"dynamic: zeros past the lengths' end", repeat_past.Done(), INFLATE_BAD, {}},
        {"dynamic: no end-of-block code", no_end.Done(), INFLATE_BAD, {}},
        {"dynamic: over-subscribed code-length code", oversubscribed.Done(), INFLATE_BAD, {}},
        {"dynamic: 287 literal codes", Bits().Put(1, 1).Put(2, 2).Put(30, 5).Put(0, 5).Put(0, 4).Put(0, 12).Done(),
         INFLATE_BAD, {}},
        {"dynamic: 31 distance codes", Bits().Put(1, 1).Put(2, 2).Put(0, 5).Put(30, 5).Put(0, 4).Put(0, 12).Done(),
         INFLATE_BAD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Inflate(c.stream, 64);
        EXPECT_EQ(r.code, c.code);
        if (c.code == INFLATE_OK) {
            EXPECT_EQ(r.out, c.out);
        }
        const std::optional<Bytes> z = ZlibInflate(c.stream, 64);
        EXPECT_EQ(z.has_value(), c.code == INFLATE_OK) << "zlib judges it otherwise";
    }
}

TEST(Inflate, DamagedAndRandomStreamsAgreeWithZlib)
{
    const Bytes text = Text(6000);
    const std::vector<Bytes> streams = {Deflate(text, 0), Deflate(text, 6, Z_FIXED), Deflate(text, 9),
                                        Deflate(Cat(text, PatternBytes(3000, 2)), 6, Z_RLE)};
    std::mt19937 rng(1234);
    int accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        Bytes s = streams[round % streams.size()];
        switch (round % 4) {
        case 0:  // one flipped bit
            s[rng() % s.size()] ^= uint8_t(1 << (rng() % 8));
            break;
        case 1:  // a few random bytes
            for (int k = 0; k < 3; ++k) s[rng() % s.size()] = uint8_t(rng());
            break;
        case 2:  // a flipped bit near the start, where the tables are
            s[rng() % std::min<size_t>(s.size(), 40)] ^= uint8_t(1 << (rng() % 8));
            break;
        default:  // noise
            s.resize(1 + rng() % 200);
            for (uint8_t& b : s) b = uint8_t(rng());
        }
        SCOPED_TRACE("round " + std::to_string(round));
        const uint32_t size = uint32_t(text.size() + 3000);
        Result r = Inflate(s, size);
        const std::optional<Bytes> z = ZlibInflate(s, size);
        ASSERT_EQ(r.code == INFLATE_OK, z.has_value());
        if (z) {
            ASSERT_EQ(r.out, *z);
            ++accepted;
        }
    }
    // Some damage leaves a valid stream (a flipped literal): both paths were taken.
    EXPECT_GT(accepted, 0);
}
