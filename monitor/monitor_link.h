#pragma once
// The boot monitor's link in one place: what travels on the wire, every bound
// on tries, rounds and chunk sizes, and the time-outs of the ports.
#include <cstdint>

#include "monitor/port.h"

// Commands. Every field has a fixed width; addresses and counts are sent as
// eight upper-case hex digits.
namespace MonitorCommand {
constexpr char kHello[] = "N#";                // after the opening bytes; answered with 2 bytes
constexpr char kBye[] = "T#";                  // at close; answered with 3 bytes
constexpr char kWriteWord[] = "W%08X,%08X#";   // address, value
constexpr char kWriteHalf[] = "H%08X,%04X#";   // address, value
constexpr char kWriteByte[] = "O%08X,%02X#";   // address, value
constexpr char kReadWord[] = "w%08X,4#";       // address; 4 raw bytes follow
constexpr char kReadHalf[] = "h%08X,2#";       // address; 2 raw bytes follow
constexpr char kReadByte[] = "o%08X,1#";       // address; 1 raw byte follows
constexpr char kReadLastByte[] = "o%08X,4#";   // USB: the last byte of a block whose size is a multiple of 64
constexpr char kWriteBlock[] = "S%08X,%08X#";  // address, size; then XMODEM (serial) or raw bytes (USB)
constexpr char kReadBlock[] = "R%08X,%08X#";   // address, size; then XMODEM (serial) or raw bytes (USB)
constexpr char kGo[] = "G%08X#";               // address; the serial monitor answers ACK
constexpr int kLongest = 24;                   // room for any command and its terminating zero
}  // namespace MonitorCommand

constexpr int kHelloReplyBytes = 2;
constexpr int kByeReplyBytes = 3;
constexpr uint8_t kMonitorAck = 0x06;

// A serial board enters its monitor on these bytes, each after a pause.
constexpr uint8_t kSerialOpeningBytes[] = {0x80, 0x80, 0x23};
constexpr uint32_t kSerialOpeningPauseMs = 100;

// Bounds.
constexpr int32_t kUsbChunk = 0xFC00;         // per USB pipe read or write and per USB block-write command
constexpr int32_t kSerialReadChunk = 0x1000;  // per serial block-read command
constexpr int32_t kUsbPacketBytes = 64;       // a USB block read never asks for a multiple of this
constexpr int kTransferTries = 3;             // failed XMODEM transfers before a block gives up (61444)
constexpr int kXdownStartTries = 3;           // extra one-byte reads per 'C' while a receive waits for its sender
constexpr int kXdownStartRounds = 4;          // 'C' is sent at most this often
constexpr int kXupStartTries = 10;            // bytes other than 'C', NAK or 'q' the sender's start wait takes
constexpr int kXupReplyTries = 10;            // reads while a sent block waits for its answer ('C' or nothing)
constexpr int kXupBlockResends = 10;          // NAKs that one block is resent for
constexpr int kXdownEarlyEots = 1;            // EOTs before the first block that are answered and passed over
constexpr int kGoAckReads = 5;                // reads that wait for Go's ACK
constexpr int kPipeReadTries = 5;             // system reads for one pipe read
constexpr uint32_t kPortQueueBytes = 8192;    // driver queues, both ways
constexpr uint32_t kSerialBaudRate = 115200;  // 8N1, no flow control

// Every XMODEM transfer is given up as a broken line (reopened before the
// next try) once it has run for three times the line time of its blocks at
// kSerialBaudRate, plus what a sound start may take.
constexpr uint32_t kXmodemLineFactor = 3;
constexpr uint32_t kXmodemSlackMs = 10000;
constexpr uint32_t kLineBitsPerByte = 10;  // 8N1

// Time-outs (see monitor/README.md for why the USB figures are what they are).
constexpr PortTimeouts kSerialTimeouts{1, 120, 1, 120};
constexpr PortTimeouts kUsbDefaultTimeouts{0, 2000, 1, 2000};
constexpr PortTimeouts kUsbLongTimeouts{20, 2000, 10, 2000};  // usbCommType 1

// With the long time-outs one system transfer of a whole block could wait
// for many minutes, so a USB pipe opened with them moves its bytes in pieces
// that a silent device lets wait a few seconds at most, and gives up a
// transfer of k bytes that still flows after k ms + 2 s, as long as a write
// of k bytes may take with the default time-outs (at least about 10 kbaud).
constexpr uint32_t kUsbLongReadPiece = 128;
constexpr uint32_t kUsbLongWritePiece = 256;
constexpr uint32_t kUsbLongDeadlineMsPerByte = 1;
constexpr uint32_t kUsbLongDeadlineSlackMs = 2000;
constexpr uint32_t kUsbSilenceNoticedMs = 5000;
static_assert(kUsbLongReadPiece * kUsbLongTimeouts.readMultiplier + kUsbLongTimeouts.readConstant <=
                  kUsbSilenceNoticedMs,
              "a silent USB device must be noticed within a few seconds");
static_assert(kUsbLongWritePiece * kUsbLongTimeouts.writeMultiplier + kUsbLongTimeouts.writeConstant <=
                  kUsbSilenceNoticedMs,
              "a stalled USB device must be noticed within a few seconds");
