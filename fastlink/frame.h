#pragma once
// Frames as they travel both ways, and the compressed blocks that DATA
// frames carry.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fastlink {

// zlib's CRC-32, as the loader computes it.
uint32_t Crc32Of(const uint8_t* data, size_t size);

// A whole frame: SOF, header, payload and CRC.
std::vector<uint8_t> EncodeFrame(uint8_t type, uint16_t seq, const uint8_t* payload, size_t size);

struct Frame {
    uint8_t type = 0;
    uint16_t seq = 0;
    std::vector<uint8_t> payload;
};

// Takes the bytes as they arrive and hands out the good frames among them.
// It hunts for SOF; a candidate whose len is too large or whose CRC is wrong
// is passed over from the byte after its SOF, so a frame hidden behind a
// false start is still found.
class FrameReader {
public:
    void Feed(const uint8_t* bytes, size_t size);
    // The next good frame, if a whole one has arrived.
    bool Next(Frame& frame);
    // Bytes that would complete the candidate at the front (after Next has
    // returned false): a read of this many never runs past a good frame.
    size_t Wanted() const;
    // A candidate cut short (the line fell silent inside it) is given up;
    // what followed its SOF is searched again.
    void GiveUpPartial();
    void Clear();
    bool Partial() const { return Buffered() > 0; }
    // Candidates passed over for a bad len or CRC.
    uint64_t Rejected() const { return m_rejected; }

private:
    size_t Buffered() const { return m_bytes.size() - m_start; }
    void PassOverSof();

    std::vector<uint8_t> m_bytes;
    size_t m_start = 0;
    uint64_t m_rejected = 0;
};

// One block as raw deflate (no zlib header, windowBits -15), independent of
// the blocks before it.
std::vector<uint8_t> DeflateBlock(const uint8_t* data, size_t size);

// Little-endian fields of payloads.
void PutU32(std::vector<uint8_t>& out, uint32_t value);
uint32_t GetU32(const uint8_t* at);

}  // namespace fastlink
