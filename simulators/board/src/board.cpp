/*
 * Gathers monitor commands byte by byte from the link, runs them against the bus and answers on
 * the link, bending replies and transfers where a fault is configured. feed() collects a letter
 * and its text up to '#', parse() turns that into numbers, and execute() picks the handler.
 * Handlers run inside feed() and may read the link themselves; a byte that cuts an Xmodem transfer
 * short returns to run() through pending_. Asking faults_.hit() counts an occasion, so the places
 * and order in which it is asked decide when a fault fires.
 */
#include "board.h"

#include <cstdio>

#include "hex.h"

namespace boardsim {

namespace {
// Raw USB blocks move between the pty and memory in pieces this large.
constexpr uint64_t kRawChunk = 1 << 16;

// Gives -1 for anything that is no hex digit; strict mode puts lower-case a to f in that group.
int hexDigit(char c, bool strict) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (!strict && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
// Tolerant: 1..8 hex digits of either case. Strict: exactly `width` upper-case digits.
bool hexField(const std::string& s, size_t width, bool strict, uint32_t* out) {
  // Eight digits at most, so the shifts below lose nothing from 32 bits. On failure *out keeps its
  // old value.
  if (s.empty() || s.size() > 8 || (strict && s.size() != width)) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d = hexDigit(c, strict);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}
// The backslash is escaped too, so text that really contained \x41 does not look in the log like
// an escaped byte.
std::string printable(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\')
      o += static_cast<char>(c);
    else
      o += "\\x" + hex2(c);
  }
  return o;
}
}  // namespace

std::string hexBytes(const std::vector<uint8_t>& v) {
  std::string s;
  for (uint8_t b : v) s += hex2(b);
  return s;
}

Board::Board(ByteLink& link, Bus& mem, Faults& faults, BoardConfig cfg)
    : link_(link), mem_(mem), faults_(faults), cfg_(std::move(cfg)), rng_(cfg_.seed) {
  // Zero has to be handled here: feed() compares the count only after a command, when it is at
  // least 1.
  if (const Fault* f = faults_.find(FaultKind::SilentAfter); f && f->value == 0) dead_ = true;
}

bool Board::isCommandLetter(uint8_t b) {
  switch (b) {
    case 'W':
    case 'H':
    case 'O':
    case 'w':
    case 'h':
    case 'o':
    case 'S':
    case 'R':
    case 'G':
    case 'N':
    case 'T':
      return true;
    default:
      return false;
  }
}

void Board::run() {
  for (;;) {
    int b;
    // The byte that interrupted a transfer goes first, before anything newer is taken from the
    // link.
    if (pending_ >= 0) {
      b = pending_;
      pending_ = -1;
    } else {
      b = link_.getByte(-1);
      if (b < 0) continue;
    }
    feed(static_cast<uint8_t>(b));
  }
}

// buf_ is also the state: empty means waiting for a command letter, otherwise the letter is its
// first character. A letter inside the text does not start a new command. If a '#' is lost, two
// commands run together, and as no command letter is a hex digit the joined text is rejected.
void Board::feed(uint8_t b) {
  if (dead_) return;
  if (buf_.empty()) {
    if (isCommandLetter(b)) {
      if (skipped_) {
        ev("skipped " + std::to_string(skipped_) + " byte(s) outside a command");
        skipped_ = 0;
      }
      buf_.push_back(static_cast<char>(b));
      overflow_ = false;
      return;
    }
    // On a serial link these two bytes between commands are logged one by one, not counted as
    // skipped, and get no reply.
    if (cfg_.mode == Mode::Serial && (b == 0x80 || b == '#')) {
      if (skipped_) {
        ev("skipped " + std::to_string(skipped_) + " byte(s) outside a command");
        skipped_ = 0;
      }
      ev("start-up byte " + hex2(b));
      return;
    }
    ++skipped_;
    return;
  }
  if (b != '#') {
    // Past 40 characters the text is dropped but still consumed up to '#', so its tail is not
    // taken for new commands.
    if (buf_.size() >= 40)
      overflow_ = true;
    else
      buf_.push_back(static_cast<char>(b));
    return;
  }
  std::string text = buf_ + "#";
  buf_.clear();
  Cmd c;
  std::string why;
  if (overflow_) {
    ev("malformed command '" + printable(text.substr(0, 40)) + "...' (too long) skipped");
    return;
  }
  if (!parse(text.substr(0, text.size() - 1), &c, &why)) {
    ev("malformed command '" + printable(text) + "' (" + why + ") skipped");
    return;
  }
  // Malformed commands do not count here, but those ignored by the silent fault do.
  ++commands_;
  if (faults_.hit(FaultKind::Silent)) {
    ev("fault silent: command " + text + " ignored");
  } else {
    execute(c, text);
  }
  // With silent-after=2 the second command is still carried out; from the third on, feed() returns
  // at its first line. Nothing clears dead_ again.
  if (const Fault* f = faults_.find(FaultKind::SilentAfter); f && commands_ == f->value && !dead_) {
    dead_ = true;
    ev("fault silent-after: silent after command " + std::to_string(commands_));
  }
}

// Expects text without the '#', starting with the letter. "S2000,1F" gives letter S, a = 0x2000
// and b = 0x1F. On failure *c may be partly filled, and *why holds the reason.
bool Board::parse(const std::string& t, Cmd* c, std::string* why) const {
  c->letter = t[0];
  std::string rest = t.substr(1);
  const bool strict = cfg_.strict;
  if (c->letter == 'N' || c->letter == 'T') {
    if (!rest.empty()) {
      *why = "unexpected fields";
      return false;
    }
    return true;
  }
  std::string f1 = rest, f2;
  size_t comma = rest.find(',');
  if (c->letter == 'G') {
    if (comma != std::string::npos) {
      *why = "unexpected second field";
      return false;
    }
  } else {
    if (comma == std::string::npos) {
      *why = "missing ','";
      return false;
    }
    f1 = rest.substr(0, comma);
    f2 = rest.substr(comma + 1);
  }
  if (!hexField(f1, 8, strict, &c->a)) {
    *why = "bad address field";
    return false;
  }
  c->fields = 1;
  if (c->letter == 'G') return true;
  // The width binds only in strict mode; max catches values too large in tolerant mode, so
  // "O20,1FF" fails because 0x1FF exceeds 0xFF. For w, h and o the second field must parse, but
  // its value is not used: execute() takes the width from the letter.
  size_t width = 8;
  uint32_t max = 0xFFFFFFFF;
  switch (c->letter) {
    case 'H':
      width = 4;
      max = 0xFFFF;
      break;
    case 'O':
      width = 2;
      max = 0xFF;
      break;
    case 'w':
    case 'h':
    case 'o':
      width = 1;
      break;
    default:
      break;
  }
  if (!hexField(f2, width, strict, &c->b) || c->b > max) {
    *why = "bad second field";
    return false;
  }
  c->fields = 2;
  return true;
}

// Counts one occasion for the garbage fault at each call. On true the random bytes are already
// sent, and the caller must send nothing more. The generator is seeded from the configuration, so
// a run with the same seed and commands repeats the same bytes.
bool Board::garbageInstead(const std::string& what) {
  const Fault* f = faults_.hit(FaultKind::Garbage);
  if (!f) return false;
  std::vector<uint8_t> g(f->value);
  for (auto& x : g) x = static_cast<uint8_t>(rng_() & 0xFF);
  ev("fault garbage: " + std::to_string(g.size()) + " random byte(s) instead of the " + what);
  link_.put(g);
  return true;
}

// Garbage is asked first, so a reply it replaces does not count as an occasion for
// drop-reply-byte. The byte number starts at 1: value 2 turns "OK" into "O". A number beyond the
// end leaves the reply whole, yet the occasion is used up.
void Board::reply(std::vector<uint8_t> bytes, const std::string& what) {
  if (garbageInstead(what)) return;
  if (const Fault* f = faults_.hit(FaultKind::DropReplyByte); f && f->value <= bytes.size()) {
    ev("fault drop-reply-byte: byte " + std::to_string(f->value) + " (" + hex2(bytes[f->value - 1]) + ") of the " +
       what + " not sent");
    bytes.erase(bytes.begin() + (f->value - 1));
  }
  link_.put(bytes);
}

void Board::execute(const Cmd& c, const std::string& text) {
  ev("command " + text);
  switch (c.letter) {
    // The three memory writes send nothing back to the host.
    case 'W':
      mem_.write(c.a, c.b, 4);
      break;
    case 'H':
      mem_.write(c.a, c.b, 2);
      break;
    case 'O':
      mem_.write(c.a, c.b, 1);
      break;
    case 'w':
    case 'h':
    case 'o': {
      unsigned width = c.letter == 'w' ? 4 : c.letter == 'h' ? 2 : 1;
      std::vector<uint8_t> v(width);
      mem_.readBlock(c.a, v.data(), width);
      reply(v, "read reply");
      break;
    }
    case 'S':
      if (cfg_.mode == Mode::Serial)
        blockWriteSerial(c.a, c.b);
      else
        blockWriteUsb(c.a, c.b);
      break;
    case 'R':
      if (cfg_.mode == Mode::Serial)
        blockReadSerial(c.a, c.b);
      else
        blockReadUsb(c.a, c.b);
      break;
    case 'G':
      ev("go " + hex8(c.a));
      // The acknowledgement must leave before go(), which returns only when the code has come back
      // or the watchdog time is over. A USB link gets none.
      if (cfg_.mode == Mode::Serial) reply({xm::ACK}, "go acknowledgement");
      go(c.a);
      break;
    case 'N':
      reply(cfg_.n_reply, "opening reply");
      break;
    case 'T':
      if (on_close) on_close();
      reply(cfg_.t_reply, "closing reply");
      break;
  }
  mem_.commandDone();
}

void Board::boot(uint32_t addr) {
  // A Cortex-M image begins with its vector table, initial stack pointer first and reset vector in
  // the second word, so the word at addr + 4 is tested. For other cores the first word at addr is
  // tested. All ones is what erased flash reads as.
  const bool vectors = cfg_.run.core.isa == armcore::Isa::CortexM;
  if (mem_.read(addr + (vectors ? 4 : 0), 4) == 0xFFFFFFFF) {
    ev("boot from flash at " + hex8(addr) + ": erased, nothing to start");
    return;
  }
  ev("boot from flash at " + hex8(addr));
  go(addr);
}

// The hooks keep this and the fault pointer, so both must outlive the transfer that uses them.
// With a null hangup that hook stays unset.
XmodemHooks Board::hooks(const Fault* hangup) {
  XmodemHooks h;
  h.is_command_start = &Board::isCommandLetter;
  h.on_block_tx = [this](uint8_t n) {
    TxBlockFault t;
    // All three faults are asked before any is applied, so each one's count moves with every
    // block, even when CAN wins and hides the others.
    const Fault* c = faults_.hit(FaultKind::CanTx);
    const Fault* d = faults_.hit(FaultKind::DropByte);
    const Fault* e = faults_.hit(FaultKind::BadCrcTx);
    if (c) {
      t.can = true;
      ev("fault can-tx: CAN instead of block " + std::to_string(n));
      return t;
    }
    // A dropped byte and an inverted CRC can fall on the same block.
    if (d) {
      t.drop_index = d->value;
      ev("fault drop-byte: byte " + std::to_string(d->value) + " of block " + std::to_string(n) + " not sent");
    }
    if (e) {
      t.bad_crc = true;
      ev("fault bad-crc-tx: CRC of block " + std::to_string(n) + " inverted");
    }
    return t;
  };
  h.on_block_acked = [this](uint8_t n) {
    if (!faults_.hit(FaultKind::RepeatBlock)) return false;
    ev("fault repeat-block: block " + std::to_string(n) + " sent again");
    return true;
  };
  h.on_block_rx = [this](uint8_t n) {
    RxBlockFault r;
    const Fault* c = faults_.hit(FaultKind::CanRx);
    const Fault* b = faults_.hit(FaultKind::BadCrcRx);
    if (c) {
      r.can = true;
      ev("fault can-rx: block " + std::to_string(n) + " answered with CAN");
    } else if (b) {
      r.bad_crc = true;
      ev("fault bad-crc-rx: wrong check computed for block " + std::to_string(n));
    }
    return r;
  };
  if (hangup) {
    h.hangup = [hangup](uint32_t done) { return done >= hangup->value; };
  }
  return h;
}

// Discards everything received for the given time. With for_ms at 0 the loop has no way out except
// an exception from the link.
void Board::hangupSilence(const Fault& f) {
  if (f.for_ms == 0)
    ev("fault hangup: silent until exit");
  else
    ev("fault hangup: silent for " + std::to_string(f.for_ms) + " ms");
  // The deadline is fixed once, so bytes arriving meanwhile do not prolong the silence.
  int64_t until = monotonicMs() + f.for_ms;
  for (;;) {
    int left = f.for_ms == 0 ? -1 : static_cast<int>(until - monotonicMs());
    if (f.for_ms != 0 && left <= 0) break;
    link_.getByte(left);  // logged, discarded
  }
  buf_.clear();
  skipped_ = 0;
  ev("board restarted: command state");
}

// While code runs the monitor does not read the line: what the host sends
// meanwhile waits there and is served once the code returns. A runaway
// leaves the board silent until its watchdog resets it, and whatever
// arrived by then is lost.
void Board::go(uint32_t addr) {
  const RunReport run = runCode(link_, mem_, cfg_.run, addr, monotonicMs());
  if (run.back_in_monitor) return;
  // Counted from the moment the run reported, not from now, so time already spent shortens the
  // wait.
  const int64_t start = run.watchdog_from;
  for (;;) {
    int left = static_cast<int>(start + cfg_.run.watchdog_ms - monotonicMs());
    if (left <= 0) break;
    link_.getByte(left);  // logged, discarded
  }
  // Empties what has arrived by now, without waiting for more.
  while (link_.getByte(0) >= 0) {
  }
  buf_.clear();
  skipped_ = 0;
  ev("watchdog reset after " + std::to_string(cfg_.run.watchdog_ms) + " ms: back in the monitor");
}

// The garbage check comes first and ends the command, so a replaced transfer does not count as an
// occasion for hangup.
void Board::blockWriteSerial(uint32_t addr, uint32_t count) {
  if (garbageInstead("block write transfer")) return;
  const Fault* hang = faults_.hit(FaultKind::Hangup);
  Xmodem x(link_, hooks(hang), cfg_.xmodem);
  // Each received byte reaches the bus as its own one-byte write, also when the target is flash.
  XOutcome o = x.receive([&](uint64_t off, uint8_t v) { mem_.write8(addr + static_cast<uint32_t>(off), v); }, count);
  if (o.result == XResult::HungUp) {
    ev("fault hangup: after " + std::to_string(o.blocks) + " block(s) received");
    // Dereferencing hang relies on HungUp being reported only when the hangup hook was set, which
    // needs a fault.
    hangupSilence(*hang);
  } else if (o.result == XResult::Interrupted) {
    // feed() is still running here, so the byte is left for run() to feed next.
    pending_ = o.pending_byte;
  }
  ev(std::string("block write ") + xresultName(o.result) + ", " + std::to_string(o.bytes) + " byte(s) stored");
}

void Board::blockReadSerial(uint32_t addr, uint32_t count) {
  if (garbageInstead("block read transfer")) return;
  const Fault* hang = faults_.hit(FaultKind::Hangup);
  Xmodem x(link_, hooks(hang), cfg_.xmodem);
  XOutcome o = x.send([&](uint64_t off) { return mem_.read8(addr + static_cast<uint32_t>(off)); }, count, 0x00);
  if (o.result == XResult::HungUp) {
    ev("fault hangup: after " + std::to_string(o.blocks) + " block(s) sent");
    hangupSilence(*hang);
  } else if (o.result == XResult::Interrupted) {
    pending_ = o.pending_byte;
  }
  ev(std::string("block read ") + xresultName(o.result));
}

void Board::blockWriteUsb(uint32_t addr, uint32_t count) {
  const Fault* hang = faults_.hit(FaultKind::Hangup);
  // The fault value counts units of 128 bytes: hangup=3 with a count of 1000 stops after 384. The
  // product is taken in 64 bits so that large values do not wrap. If the value reaches past the
  // block, the whole block is received and the silence follows.
  uint64_t limit = hang ? std::min<uint64_t>(count, static_cast<uint64_t>(hang->value) * 128) : count;
  std::vector<uint8_t> chunk(std::min<uint64_t>(limit, kRawChunk));
  uint64_t i = 0;
  while (i < limit) {
    // A piece may come back shorter than asked. It is stored at once, so what arrived before a
    // silence stays in memory.
    size_t got =
        link_.getBytes(chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), limit - i)), cfg_.raw_gap_ms);
    if (got == 0) {
      ev("raw block write: silence after " + std::to_string(i) + " of " + std::to_string(count) +
         " byte(s); block ended");
      return;
    }
    mem_.writeBlock(addr + static_cast<uint32_t>(i), chunk.data(), got);
    i += got;
  }
  if (hang) {
    ev("fault hangup: after " + std::to_string(i) + " byte(s) received");
    hangupSilence(*hang);
    return;
  }
  ev("raw block write: " + std::to_string(count) + " byte(s) stored");
}

void Board::blockReadUsb(uint32_t addr, uint32_t count) {
  if (garbageInstead("block read reply")) return;
  const Fault* drop = faults_.hit(FaultKind::DropReplyByte);
  const Fault* hang = faults_.hit(FaultKind::Hangup);
  uint64_t limit = hang ? std::min<uint64_t>(count, static_cast<uint64_t>(hang->value) * 128) : count;
  // Turns the byte number into an offset from 0; UINT64_MAX means no drop and fails the range
  // tests below.
  uint64_t dropAt = drop && drop->value <= count ? drop->value - 1 : UINT64_MAX;
  // Logged only if the byte lies before the hangup limit. The value shown comes from a bus read of
  // its own, besides the one that fills the piece.
  if (dropAt != UINT64_MAX && dropAt < limit)
    ev("fault drop-reply-byte: byte " + std::to_string(drop->value) + " (" +
       hex2(mem_.read8(addr + static_cast<uint32_t>(dropAt))) + ") of the block read reply not sent");
  std::vector<uint8_t> chunk;
  for (uint64_t off = 0; off < limit;) {
    uint64_t n = std::min<uint64_t>(kRawChunk, limit - off);
    chunk.resize(n);
    mem_.readBlock(addr + static_cast<uint32_t>(off), chunk.data(), n);
    // The offset is relative to the piece: byte 65537 has dropAt 65536, which is index 0 of the
    // second piece.
    if (dropAt >= off && dropAt < off + n) chunk.erase(chunk.begin() + (dropAt - off));
    off += n;
    // Only the last piece goes through put(), as whole replies do. With a limit of 0 the loop does
    // not run and nothing is sent.
    if (off < limit)
      link_.putPart(chunk.data(), chunk.size());
    else
      link_.put(chunk);
  }
  if (hang) {
    ev("fault hangup: after " + std::to_string(limit) + " byte(s) sent");
    hangupSilence(*hang);
  }
}

}  // namespace boardsim
