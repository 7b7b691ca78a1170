/*
 * Builds and parses the link's frames and compresses blocks with zlib. EncodeFrame writes a frame
 * whose CRC covers everything between SOF and the CRC itself; FrameReader checks the same range on
 * arrival. Received bytes go in through Feed, Next is called until it returns false, and Wanted
 * then tells how much more to read.
 */
#include "fastlink/frame.h"

#include <zlib.h>

#include <algorithm>
#include <new>

#include "fastlink/wire.h"

namespace fastlink {

namespace {

uint16_t GetU16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

}  // namespace

uint32_t Crc32Of(const uint8_t* data, size_t size)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt: feed a huge range in pieces.
    while (size > 0) {
        // Each piece continues from the CRC so far, so splitting doesn't change the result; an
        // empty range gives 0.
        uInt piece = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
        crc = crc32(crc, data, piece);
        data += piece;
        size -= piece;
    }
    return static_cast<uint32_t>(crc);
}

void PutU32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t GetU32(const uint8_t* at)
{
    // Widening each byte before the shift keeps at[3] << 24 out of the sign bit of int.
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

std::vector<uint8_t> EncodeFrame(uint8_t type, uint16_t seq, const uint8_t* payload, size_t size)
{
    std::vector<uint8_t> frame;
    frame.reserve(kFrameOverhead + size);
    frame.push_back(kSof);
    frame.push_back(type);
    frame.push_back(static_cast<uint8_t>(seq));
    frame.push_back(static_cast<uint8_t>(seq >> 8));
    // The length field has 16 bits, and Next rejects more than kMaxPayload, so the caller must
    // keep `size` within that. Three payload bytes make a frame of 6 + 3 + 4 = 13.
    frame.push_back(static_cast<uint8_t>(size));
    frame.push_back(static_cast<uint8_t>(size >> 8));
    if (size > 0) frame.insert(frame.end(), payload, payload + size);
    PutU32(frame, Crc32Of(frame.data() + 1, frame.size() - 1));
    return frame;
}

void FrameReader::Feed(const uint8_t* bytes, size_t size)
{
    // Keep the buffer from growing by what has been consumed already.
    if (m_start > 0 && m_start >= m_bytes.size() / 2) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    m_bytes.insert(m_bytes.end(), bytes, bytes + size);
}

void FrameReader::PassOverSof()
{
    ++m_rejected;
    ++m_start;
}

bool FrameReader::Next(Frame& frame)
{
    for (;;) {
        // Without an SOF, m_start lands at the end, so noise is discarded without counting as
        // rejected.
        auto sof = std::find(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_start), m_bytes.end(), kSof);
        m_start = static_cast<size_t>(sof - m_bytes.begin());
        if (Buffered() < kHeaderBytes) return false;
        const uint8_t* at = m_bytes.data() + m_start;
        const uint32_t len = GetU16(at + 4);
        if (len > kMaxPayload) {
            PassOverSof();
            continue;
        }
        // The candidate stays at the front until more bytes arrive or GiveUpPartial drops it.
        if (Buffered() < kFrameOverhead + len) return false;
        if (Crc32Of(at + 1, kHeaderBytes - 1 + len) != GetU32(at + kHeaderBytes + len)) {
            PassOverSof();
            continue;
        }
        frame.type = at[1];
        frame.seq = GetU16(at + 2);
        frame.payload.assign(at + kHeaderBytes, at + kHeaderBytes + len);
        m_start += kFrameOverhead + len;
        return true;
    }
}

size_t FrameReader::Wanted() const
{
    // Until the length is known, only the smallest frame can be assumed: with 4 bytes buffered, 10
    // - 4 = 6 are wanted.
    if (Buffered() < kHeaderBytes) return kFrameOverhead - Buffered();
    const size_t whole = kFrameOverhead + GetU16(m_bytes.data() + m_start + 4);
    return whole > Buffered() ? whole - Buffered() : 1;
}

void FrameReader::GiveUpPartial()
{
    // Skips the SOF only; call Next again, as a whole frame may already be buffered behind it.
    if (Partial()) PassOverSof();
}

void FrameReader::Clear()
{
    // Drops the buffered bytes but keeps the count of rejected candidates.
    m_bytes.clear();
    m_start = 0;
}

std::vector<uint8_t> DeflateBlock(const uint8_t* data, size_t size)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(size)));
    stream.next_in = const_cast<Bytef*>(data);
    // zlib counts input in uInt, so a block must fit that type.
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // Trims the worst-case buffer to the bytes produced. The result is tested only after
    // deflateEnd, so the stream is freed before the throw.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // deflateBound leaves room for the whole stream in one call.
    if (result != Z_STREAM_END) throw std::bad_alloc();
    return out;
}

}  // namespace fastlink
