// XMODEM-CRC (128-byte blocks, CRC-16) sender and receiver over any ByteLink.
// Used by the board for "R" (sender) and "S" (receiver) on a serial link, and
// usable on its own (the tests run it against lrzsz).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link.h"

namespace boardsim {

namespace xm {
constexpr uint8_t SOH = 0x01, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18, CRC_START = 'C';
constexpr size_t kBlock = 128, kFrame = 133;
// Builds the 133-byte frame of block `number` from 128 data bytes.
std::vector<uint8_t> frame(uint8_t number, const uint8_t* data128);
}  // namespace xm

struct XmodemTimings {
  int start_wait_ms = 60000;  // sender: wait for the first 'C'/NAK
  int rearm_wait_ms = 10000;  // sender: wait for a new 'C'/NAK after a CAN
  int reply_wait_ms = 10000;  // sender: wait for the reply to a block
  int eot_ack_ms = 3000;      // sender: wait for the ACK of EOT
  int c_interval_ms = 1000;   // receiver: 'C' repeat interval
  int max_c = 60;             // receiver: 'C's sent before giving up
  int byte_ms = 1000;         // receiver: inter-byte time-out inside a block
  int max_naks = 10;          // receiver: NAKs on silence between blocks
  int max_resends = 20;       // sender: NAKs for one block before giving up
};

struct TxBlockFault {
  bool can = false;         // send CAN instead of the block
  unsigned drop_index = 0;  // 1..133: byte not sent
  bool bad_crc = false;     // CRC sent inverted
};
struct RxBlockFault {
  bool can = false;      // answer CAN
  bool bad_crc = false;  // compute a wrong check -> NAK
};

struct XmodemHooks {
  std::function<TxBlockFault(uint8_t number)> on_block_tx;
  std::function<bool(uint8_t number)> on_block_acked;  // true: send it again
  std::function<RxBlockFault(uint8_t number)> on_block_rx;
  // Called before each block with the blocks completed so far in this
  // transfer; true: the transfer hangs up (returns HungUp).
  std::function<bool(uint32_t blocks_done)> hangup;
  // A byte that, where a control byte is expected, ends the transfer and is
  // handed back (the board's command letters).
  std::function<bool(uint8_t)> is_command_start;
};

enum class XResult { Done, Cancelled, TimedOut, Interrupted, HungUp };
const char* xresultName(XResult r);

struct XOutcome {
  XResult result;
  int pending_byte = -1;  // Interrupted: the byte that ended the transfer
  uint64_t bytes = 0;     // receiver: bytes stored; sender: data bytes acknowledged
  uint32_t blocks = 0;    // blocks acknowledged (sender) or accepted (receiver)
};

class Xmodem {
 public:
  Xmodem(ByteLink& link, XmodemHooks hooks = {}, XmodemTimings t = {}) : link_(link), hooks_(std::move(hooks)), t_(t) {}

  // Sends `count` bytes obtained from get(offset); the last block is padded with `pad`.
  XOutcome send(const std::function<uint8_t(uint64_t)>& get, uint64_t count, uint8_t pad = 0x00);
  // Receives up to `count` bytes, passed to put(offset, byte); fill beyond count is dropped.
  // delay_first_c: wait one interval before the first 'C'.
  XOutcome receive(const std::function<void(uint64_t, uint8_t)>& put, uint64_t count, bool delay_first_c = false);

 private:
  bool isCmd(int b) const {
    return b >= 0 && hooks_.is_command_start && hooks_.is_command_start(static_cast<uint8_t>(b));
  }
  void ev(const std::string& s) { link_.event(s); }
  ByteLink& link_;
  XmodemHooks hooks_;
  XmodemTimings t_;
};

}  // namespace boardsim
