/*
 * Runs one blocking XMODEM-CRC transfer over a ByteLink, in either direction. send() and receive()
 * are each a loop of passes: a restart goes back to block 1 and zeroes the counts, so both work by
 * absolute offset and may visit the same offsets again. The receiver's 'C' opens a pass, each
 * block is then answered with ACK, NAK or CAN, and EOT with its ACK closes the transfer. A command
 * byte seen between blocks or as a reply ends the transfer and goes back to the caller in
 * pending_byte. The hooks inject faults, repeats and hang-ups along the way.
 */
#include "xmodem.h"

#include <cstdio>

#include "crc16.h"

namespace boardsim {

namespace xm {
// `data` must hold a full kBlock bytes, so the caller pads a short block first. The number travels
// with its complement (block 5 goes as 05 FA), and the CRC goes high byte first at indices 131 and
// 132.
std::vector<uint8_t> frame(uint8_t number, const uint8_t* data) {
  std::vector<uint8_t> f;
  f.reserve(kFrame);
  f.push_back(SOH);
  f.push_back(number);
  f.push_back(static_cast<uint8_t>(255 - number));
  f.insert(f.end(), data, data + kBlock);
  uint16_t crc = crc16(data, kBlock);
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  return f;
}
}  // namespace xm

const char* xresultName(XResult r) {
  switch (r) {
    case XResult::Done:
      return "done";
    case XResult::Cancelled:
      return "cancelled";
    case XResult::TimedOut:
      return "timed out";
    case XResult::Interrupted:
      return "interrupted";
    case XResult::HungUp:
      return "hung up";
  }
  return "?";
}

static std::string hex2(int b) {
  char s[8];
  std::snprintf(s, sizeof s, "%02X", b & 0xFF);
  return s;
}

// get() is called again for the same offsets on a resend or restart, so it must be able to repeat
// them. With a count of 0 no block goes out: the start character is answered with EOT directly.
XOutcome Xmodem::send(const std::function<uint8_t(uint64_t)>& get, uint64_t count, uint8_t pad) {
  using namespace xm;
  // Rounds up: 300 bytes give 427 / 128 = 3 blocks, the last with 44 data bytes and 84 of padding.
  const uint64_t nblocks = (count + kBlock - 1) / kBlock;
  XOutcome out{XResult::Done};
  int wait_ms = t_.start_wait_ms;
  bool first_pass = true;
  bool need_start = true;  // false: a 'C' seen elsewhere already starts the next pass

  for (;;) {
    if (need_start) {
      // Start wait: the receiver's 'C' (or NAK) starts a pass from block 1.
      for (;;) {
        int b = link_.getByte(wait_ms);
        if (b < 0) {
          ev(first_pass ? "xmodem send: no start character, giving up" : "xmodem send: no restart, giving up");
          // A later pass waits here only after a CAN, so silence then means cancelled, not timed
          // out.
          out.result = first_pass ? XResult::TimedOut : XResult::Cancelled;
          return out;
        }
        if (b == CRC_START || b == NAK) break;
        if (isCmd(b)) {
          ev("xmodem send: command byte " + hex2(b) + " ends the transfer");
          out.result = XResult::Interrupted;
          out.pending_byte = b;
          return out;
        }
        // Anything else (CAN, noise) is ignored while waiting.
      }
      if (!first_pass) ev("xmodem send: receiver restarted, sending from block 1");
    }
    first_pass = false;
    // Set again for every pass; only a 'C' already consumed as a reply clears it.
    need_start = true;
    wait_ms = t_.rearm_wait_ms;
    out.blocks = 0;
    out.bytes = 0;

    uint64_t index = 0;  // block index in the transfer (0-based)
    bool repeat_done = false, restart = false, rearm = false;
    int resends = 0;
    while (index < nblocks && !restart && !rearm) {
      // Asked before resends too, then with an unchanged block count.
      if (hooks_.hangup && hooks_.hangup(out.blocks)) {
        out.result = XResult::HungUp;
        return out;
      }
      // The number wraps while the index does not: index 254 is block 255, index 255 is block 0,
      // index 256 is block 1.
      uint8_t number = static_cast<uint8_t>((index + 1) & 0xFF);
      uint8_t data[kBlock];
      for (size_t i = 0; i < kBlock; ++i) {
        uint64_t off = index * kBlock + i;
        data[i] = off < count ? get(off) : pad;
      }
      std::vector<uint8_t> f = frame(number, data);
      TxBlockFault fault;
      if (hooks_.on_block_tx) fault = hooks_.on_block_tx(number);
      if (fault.can) {
        link_.put(CAN);
        ev("xmodem send: CAN sent instead of block " + std::to_string(number) + "; waiting for a restart");
        rearm = true;
        break;
      }
      if (fault.bad_crc) {
        // Inverts the two CRC bytes. This must precede the erase below, which would shift their
        // indices.
        f[131] ^= 0xFF;
        f[132] ^= 0xFF;
      }
      if (fault.drop_index >= 1 && fault.drop_index <= f.size()) f.erase(f.begin() + (fault.drop_index - 1));
      link_.put(f);
      // Noise restarts the full reply time-out, since each getByte() call waits anew.
      for (;;) {  // reply wait
        int b = link_.getByte(t_.reply_wait_ms);
        if (b < 0) {
          ev("xmodem send: no reply to block " + std::to_string(number) + ", giving up");
          out.result = XResult::TimedOut;
          return out;
        }
        if (b == ACK) {
          ++out.blocks;
          resends = 0;
          // repeat_done limits the hook to one extra sending per block: the ACK of the repeat
          // skips the hook and moves on. The repeat counts in out.blocks as well.
          if (!repeat_done && hooks_.on_block_acked && hooks_.on_block_acked(number)) {
            repeat_done = true;  // the same index goes again
          } else {
            repeat_done = false;
            ++index;
          }
          break;
        }
        if (b == NAK) {
          // With max_resends at 20, twenty NAKs in a row each bring a resend and the 21st cancels.
          // The index stays put, so the outer loop builds the same block again.
          if (++resends > t_.max_resends) {
            uint8_t cc[2] = {CAN, CAN};
            link_.put(cc, 2);
            ev("xmodem send: too many NAKs, cancelled");
            out.result = XResult::Cancelled;
            return out;
          }
          ev("xmodem send: NAK, resending block " + std::to_string(number));
          break;
        }
        if (b == CRC_START) {
          ev("xmodem send: 'C' during block " + std::to_string(number) + ": receiver restarted, sending from block 1");
          restart = true;
          break;
        }
        if (b == CAN) {
          ev("xmodem send: CAN from receiver at block " + std::to_string(number) + "; waiting for a restart");
          rearm = true;
          break;
        }
        if (isCmd(b)) {
          ev("xmodem send: command byte " + hex2(b) + " ends the transfer");
          out.result = XResult::Interrupted;
          out.pending_byte = b;
          return out;
        }
        // other bytes: noise, keep waiting
      }
    }
    if (restart) {
      // The 'C' just read is the start character of the next pass; waiting for another could stall
      // both sides.
      need_start = false;
      continue;
    }
    if (rearm) continue;
    if (hooks_.hangup && hooks_.hangup(out.blocks)) {
      out.result = XResult::HungUp;
      return out;
    }
    // Set only once every block is acknowledged, so an earlier return reports 0 bytes.
    out.bytes = count;
    for (int eots = 0;; ++eots) {
      link_.put(EOT);
      int b = link_.getByte(t_.eot_ack_ms);
      if (b == ACK) {
        ev("xmodem send: done, " + std::to_string(nblocks) + " block(s), " + std::to_string(count) + " byte(s)");
        return out;
      }
      // Five NAKs are each answered with a new EOT; a sixth ends the loop below.
      if (b == NAK && eots < 5) continue;
      if (b == CRC_START) {
        ev("xmodem send: 'C' after EOT: receiver restarted, sending from block 1");
        restart = true;
        break;
      }
      if (isCmd(b)) {
        out.pending_byte = b;
        out.result = XResult::Interrupted;
        ev("xmodem send: EOT not acknowledged; command byte " + hex2(b) + " follows");
        return out;
      }
      // The result stays Done, because every block was acknowledged even though the EOT was not.
      ev(b < 0 ? "xmodem send: EOT not acknowledged" : "xmodem send: EOT answered with " + hex2(b));
      return out;
    }
    need_start = false;  // restart after EOT
  }
}

// put() sees offsets again after a restart, so later bytes must be able to replace earlier ones.
XOutcome Xmodem::receive(const std::function<void(uint64_t, uint8_t)>& put, uint64_t count, bool delay_first_c) {
  using namespace xm;
  XOutcome out{XResult::Done};
  // Counted over the whole transfer: restarts share the max_c allowance.
  int cs_sent = 0;
  bool delay = delay_first_c;

  if (hooks_.hangup && hooks_.hangup(0)) {
    out.result = XResult::HungUp;
    return out;
  }
  for (;;) {  // one pass: from block 1 at offset 0
    uint8_t expected = 1;
    uint64_t offset = 0;
    out.blocks = 0;
    out.bytes = 0;
    int b = -1;
    // Start: send 'C' about every interval until the first byte arrives.
    for (;;) {
      if (!delay) {
        if (cs_sent >= t_.max_c) {
          ev("xmodem receive: no sender, giving up");
          out.result = XResult::TimedOut;
          return out;
        }
        link_.put(CRC_START);
        ++cs_sent;
      }
      // A delayed start skips one 'C' but still listens for that interval.
      delay = false;
      b = link_.getByte(t_.c_interval_ms);
      if (b < 0) continue;
      if (b == SOH || b == EOT || b == CAN) break;
      if (isCmd(b)) {
        ev("xmodem receive: command byte " + hex2(b) + " ends the transfer");
        out.result = XResult::Interrupted;
        out.pending_byte = b;
        return out;
      }
      // noise before the first block: keep asking
    }
    bool rearm = false;
    int naks = 0;
    while (!rearm) {
      if (b == EOT) {
        link_.put(ACK);
        // The offset moves in whole blocks: for a count of 200, two blocks make it 256 and 200 is
        // reported.
        out.bytes = std::min<uint64_t>(offset, count);
        ev("xmodem receive: done, " + std::to_string(out.blocks) + " block(s), " + std::to_string(out.bytes) +
           " byte(s) stored");
        if (offset < count)
          ev("xmodem receive: sender ended " + std::to_string(count - offset) + " byte(s) short of the count");
        return out;
      }
      if (b == CAN) {
        ev("xmodem receive: CAN from sender, transfer ended");
        out.bytes = std::min<uint64_t>(offset, count);
        out.result = XResult::Cancelled;
        return out;
      }
      if (b == SOH) {
        uint8_t rest[kFrame - 1];
        size_t got = 0;
        // The time-out applies to each byte, not to the block.
        for (; got < sizeof rest; ++got) {
          int c = link_.getByte(t_.byte_ms);
          if (c < 0) break;
          rest[got] = static_cast<uint8_t>(c);
        }
        if (got < sizeof rest) {
          ev("xmodem receive: short block (" + std::to_string(got + 1) + " of 133 bytes), NAK");
          link_.put(NAK);
        } else {
          uint8_t num = rest[0], cpl = rest[1];
          const uint8_t* data = rest + 2;
          // `rest` lacks the SOH, so the CRC sits one index lower than in frame().
          uint16_t want = static_cast<uint16_t>((rest[130] << 8) | rest[131]);
          RxBlockFault fault;
          if (hooks_.on_block_rx) fault = hooks_.on_block_rx(num);
          uint16_t crc = crc16(data, kBlock);
          if (fault.bad_crc) crc ^= 0xFFFF;
          if (fault.can) {
            link_.put(CAN);
            ev("xmodem receive: block " + std::to_string(num) + " answered with CAN; starting over");
            rearm = true;
            break;
          }
          if (static_cast<uint8_t>(255 - num) != cpl) {
            ev("xmodem receive: block number " + hex2(num) + " with complement " + hex2(cpl) + ", NAK");
            link_.put(NAK);
          } else if (crc != want) {
            ev("xmodem receive: CRC error in block " + std::to_string(num) + ", NAK");
            link_.put(NAK);
          } else if (num == expected) {
            // Blocks past the count are still acknowledged, but their bytes are dropped.
            for (size_t i = 0; i < kBlock && offset + i < count; ++i) put(offset + i, data[i]);
            offset += kBlock;
            ++expected;
            ++out.blocks;
            link_.put(ACK);
            naks = 0;
            if (hooks_.hangup && hooks_.hangup(out.blocks)) {
              out.bytes = std::min<uint64_t>(offset, count);
              out.result = XResult::HungUp;
              return out;
            }
          } else if (num == static_cast<uint8_t>(expected - 1)) {
            // The sender missed the ACK: it needs another to move on, and storing again would
            // shift the data that follows.
            ev("xmodem receive: block " + std::to_string(num) + " repeated, ACK and dropped");
            link_.put(ACK);
          } else {
            // A NAK would only bring the same wrong block again, so the pass is abandoned.
            link_.put(CAN);
            ev("xmodem receive: block " + std::to_string(num) + " out of sequence (expected " +
               std::to_string(expected) + "), CAN; starting over");
            rearm = true;
            break;
          }
        }
      }
      // Next header byte.
      for (;;) {
        b = link_.getByte(t_.byte_ms);
        if (b == SOH || b == EOT || b == CAN) break;
        if (b < 0) {
          // Counts silences only, not NAKs for damaged blocks; an accepted new block resets it.
          if (++naks > t_.max_naks) {
            ev("xmodem receive: sender silent, giving up");
            out.bytes = std::min<uint64_t>(offset, count);
            out.result = XResult::TimedOut;
            return out;
          }
          link_.put(NAK);
          continue;
        }
        if (isCmd(b)) {
          ev("xmodem receive: command byte " + hex2(b) + " ends the transfer");
          out.bytes = std::min<uint64_t>(offset, count);
          out.result = XResult::Interrupted;
          out.pending_byte = b;
          return out;
        }
        // noise between blocks: ignored
      }
    }
    // rearm: a new pass; its 'C' goes out at once.
  }
}

}  // namespace boardsim
