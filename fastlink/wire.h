#pragma once
// The loader's link in one place: what travels on the wire and every bound
// on sizes, tries and waits.
#include <cstdint>

namespace fastlink {

// SOF | type u8 | seq u16 | len u16 | payload[len] | crc u32, little-endian;
// the CRC-32 covers type, seq, len and payload.
constexpr uint8_t kSof = 0xA5;
constexpr uint32_t kHeaderBytes = 6;  // SOF, type, seq, len
constexpr uint32_t kFrameOverhead = kHeaderBytes + 4;
constexpr uint32_t kMaxPayload = 4096;
constexpr uint8_t kResponseBit = 0x80;
constexpr uint8_t kNak = 0x7F;  // seq 0, len 0: the loader got a frame it could not take

namespace Command {
constexpr uint8_t kHello = 0x01;
constexpr uint8_t kBaud = 0x02;
constexpr uint8_t kData = 0x10;     // u32 offset, bytes: into the block buffer
constexpr uint8_t kInflate = 0x11;  // u32 dest, u32 csize, u32 size, u32 crc
constexpr uint8_t kWrite = 0x12;    // u32 dest, bytes
constexpr uint8_t kRead = 0x20;     // u32 address, u32 length
constexpr uint8_t kCrc = 0x21;      // u32 address, u32 length
constexpr uint8_t kGo = 0x30;       // u32 address
constexpr uint8_t kReturn = 0x40;
}  // namespace Command

// The first u32 of every response.
namespace Status {
constexpr uint32_t kOk = 0;
constexpr uint32_t kUnknownCommand = 1;
constexpr uint32_t kBadArguments = 2;
constexpr uint32_t kOverlapsLoader = 3;
constexpr uint32_t kBadStream = 4;
constexpr uint32_t kSizeDiffers = 5;
constexpr uint32_t kCrcDiffers = 6;
constexpr uint32_t kRateNotPossible = 7;
}  // namespace Status

constexpr uint32_t kHelloResults = 7 * 4;  // version, maxPayload, blockMax, first, last, rate, core
constexpr uint32_t kRateLimitLow = 1200;
constexpr uint32_t kRateLimitHigh = 3000000;

// Tries and waits. The first try waits for the line time of the frame and
// of its answer at the current rate plus kAnswerSlackMs (the commands that
// make the target work longer get more); try k waits k times that.
constexpr int kTries = 6;
constexpr uint32_t kAnswerSlackMs = 50;
constexpr uint32_t kInflateSlackMs = 400;   // inflating a whole block
constexpr uint32_t kCrcMsPerKiB = 2;        // the target's CRC over a range
constexpr uint32_t kReadSliceMs = 25;       // one system read waits at most this
constexpr uint32_t kWriteSlackMs = 500;     // a frame's system write: twice its line time plus this

// Negotiating a rate: HELLO at the new rate must answer within
// kNewRateAnswerMs; after a failure the loader has gone back to the rate it
// had once kProbationMs pass without a valid frame, so the host waits
// kFallbackWaitMs before it speaks at the old rate again.
constexpr uint32_t kNewRateAnswerMs = 300;
constexpr uint32_t kProbationMs = 500;
constexpr uint32_t kFallbackWaitMs = 600;
static_assert(kFallbackWaitMs > kProbationMs, "the host must speak again only after the loader has gone back");

// Back in the monitor (at its rate, kSerialBaudRate): its "T#" and three
// bytes, a few times, since the loader leaves the line only once its last
// answer has gone out.
constexpr int kMonitorByeTries = 5;
constexpr uint32_t kMonitorByeWaitMs = 250;

}  // namespace fastlink
