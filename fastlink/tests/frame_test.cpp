// Frames both ways, the reader's hunt through spoilt input, and the blocks
// that DATA frames carry.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "fastlink/frame.h"
#include "fastlink/wire.h"

namespace fastlink {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes FrameOf(uint8_t type, uint16_t seq, const Bytes& payload)
{
    return EncodeFrame(type, seq, payload.data(), payload.size());
}

TEST(Frame, EncodesHeaderPayloadAndTheCrcOfAllButSof)
{
    // This is the well-known check value of CRC-32. The expected CRC below comes from Crc32Of
    // itself, so only this fixed number ties it to the standard.
    EXPECT_EQ(Crc32Of(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
    const Bytes frame = FrameOf(Command::kRead, 0x0102, {0xAA, 0xBB, 0xCC});
    // seq and len go low byte first: 0x0102 is sent as 02 01, and three payload bytes give 03 00.
    const Bytes head{kSof, Command::kRead, 0x02, 0x01, 0x03, 0x00, 0xAA, 0xBB, 0xCC};
    ASSERT_EQ(frame.size(), head.size() + 4);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 9), head);
    EXPECT_EQ(GetU32(frame.data() + 9), Crc32Of(head.data() + 1, head.size() - 1));
    const Bytes nak = FrameOf(kNak, 0, {});
    EXPECT_EQ(Bytes(nak.begin(), nak.begin() + 6), (Bytes{kSof, kNak, 0, 0, 0, 0}));
    EXPECT_EQ(nak.size(), kFrameOverhead);
}

// What the reader hands out of one stream of input, fed whole or byte by byte.
TEST(FrameReader, FindsTheGoodFramesInSpoiltInput)
{
    const Bytes a = FrameOf(0x81, 7, {0, 0, 0, 0, 1, 2});
    // The payload is a full 4096 bytes, each a possible start of frame, so the reader must step
    // over it by its len.
    const Bytes b = FrameOf(0xA0, 8, Bytes(4096, kSof));
    Bytes badCrc = a;
    // Only the CRC's last byte is wrong: type, seq and len look sound, so the candidate can be
    // rejected only once it is complete.
    badCrc.back() ^= 1;
    Bytes tooLong = FrameOf(0x81, 9, {});
    tooLong[4] = 0x01;  // len 4097: one more than a frame may hold
    tooLong[5] = 0x10;
    struct Case {
        const char* name;
        Bytes input;
        std::vector<uint16_t> seqs;
    };
    // Two cases rest on where the search resumes. The false SOF takes a's seq, 7, for its len and
    // so claims 17 of the 18 bytes, with a starting at the third. The six header bytes of a
    // promise 6 payload bytes, so that candidate takes 10 bytes from b. Both fail their CRC, and
    // skipping the whole candidate would lose the good frame.
    const Case cases[] = {
        {"one frame", a, {7}},
        {"two in a row, the second all SOF bytes", Cat({a, b}), {7, 8}},
        {"noise before and between", Cat({{'O', 'K', 0x00}, a, {0x13, 0x37}, b}), {7, 8}},
        {"a false SOF just before a frame", Cat({{kSof, 0x81}, a}), {7}},
        {"a bad CRC, then a good frame", Cat({badCrc, a}), {7}},
        {"a len too large, then a good frame", Cat({tooLong, a}), {7}},
        {"a good frame hidden inside a spoilt one", Cat({Bytes(a.begin(), a.begin() + 6), b}), {8}},
        {"a NAK", FrameOf(kNak, 0, {}), {0}},
        {"only half a frame", Bytes(a.begin(), a.begin() + 8), {}},
    };
    for (const Case& c : cases) {
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", whole"));
            FrameReader reader;
            std::vector<uint16_t> seqs;
            Frame frame;
            if (byteByByte) {
                for (uint8_t byte : c.input) {
                    reader.Feed(&byte, 1);
                    while (reader.Next(frame)) seqs.push_back(frame.seq);
                }
            } else {
                reader.Feed(c.input.data(), c.input.size());
                while (reader.Next(frame)) seqs.push_back(frame.seq);
            }
            // A spoilt candidate at the end waits for more; silence gives it up.
            while (reader.Partial()) {
                // Giving up one false start can uncover a whole frame behind it, or another
                // partial one, so frames are drained and Partial asked again.
                reader.GiveUpPartial();
                while (reader.Next(frame)) seqs.push_back(frame.seq);
            }
            EXPECT_EQ(seqs, c.seqs);
        }
    }
}

TEST(FrameReader, HandsOutTypeSeqAndPayload)
{
    const Bytes payload{1, 2, 3, 4, 5};
    const Bytes frame = FrameOf(0x92, 0xFFFF, payload);
    FrameReader reader;
    reader.Feed(frame.data(), frame.size());
    Frame got;
    ASSERT_TRUE(reader.Next(got));
    EXPECT_EQ(got.type, 0x92);
    EXPECT_EQ(got.seq, 0xFFFF);
    EXPECT_EQ(got.payload, payload);
    EXPECT_FALSE(reader.Next(got));
    EXPECT_EQ(reader.Rejected(), 0u);
}

// Reads of Wanted() bytes end on a frame's last byte, never past it.
TEST(FrameReader, WantsWhatCompletesTheFrontCandidate)
{
    const Bytes frame = FrameOf(0xA0, 1, Bytes(100, 0x11));
    FrameReader reader;
    Frame got;
    EXPECT_EQ(reader.Wanted(), kFrameOverhead);
    reader.Feed(frame.data(), 3);
    EXPECT_FALSE(reader.Next(got));
    // With three bytes in, len is still unknown, so only the rest of the smallest frame, 7 bytes,
    // can be asked for.
    EXPECT_EQ(reader.Wanted(), kFrameOverhead - 3);
    reader.Feed(frame.data() + 3, 7);
    EXPECT_FALSE(reader.Next(got));
    // Ten bytes hold the header and four payload bytes. len now says 100, so 96 payload and 4 CRC
    // bytes remain.
    EXPECT_EQ(reader.Wanted(), frame.size() - 10);
    reader.Feed(frame.data() + 10, frame.size() - 10);
    EXPECT_TRUE(reader.Next(got));
    EXPECT_EQ(reader.Wanted(), kFrameOverhead);
    const Bytes noise{0x01, 0x02, 0x03};
    reader.Feed(noise.data(), noise.size());
    EXPECT_FALSE(reader.Next(got));
    EXPECT_FALSE(reader.Partial());
}

Bytes Inflated(const Bytes& block, size_t room)
{
    // The spare byte lets a block that inflates to more than expected show up as too long.
    Bytes out(room + 1);
    z_stream s{};
    // Negative window bits ask zlib for raw deflate, without header or checksum, and a 32 KB
    // window.
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    s.next_in = const_cast<Bytef*>(block.data());
    s.avail_in = static_cast<uInt>(block.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    // One call must reach the stream's end, so a block without its final mark fails here.
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

TEST(DeflateBlock, IsRawDeflateThatInflatesBackAlone)
{
    std::mt19937 random(22);
    Bytes noise(32768);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    Bytes code(32768);
    // The six-byte pattern goes up by one every 4096 bytes, from 0 to 7: byte 4098 starts the
    // pattern and is 0x00 + 1.
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>("\x00\x20\x70\x47\x01\x30"[i % 6] + i / 4096);
    struct Case {
        const char* name;
        Bytes data;
        size_t atMost;
    };
    const Case cases[] = {
        {"random: stored, a few bytes more", noise, noise.size() + 16},
        {"repetitive: far smaller", code, code.size() / 8},
        {"one byte", {0x42}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes block = DeflateBlock(c.data.data(), c.data.size());
        EXPECT_LE(block.size(), c.atMost);
        EXPECT_EQ(Inflated(block, c.data.size()), c.data);
    }
}

}  // namespace
}  // namespace fastlink
