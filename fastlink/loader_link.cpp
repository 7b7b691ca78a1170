/*
 * Drives a loader on the target over a serial port: agrees on a rate, writes and reads memory,
 * takes CRCs, runs code and hands the line back to the monitor. Each loader command goes through
 * Exchange, which frames it, sends it, listens in Await and resends until an answer with the same
 * seq comes or the tries run out. The waits are computed from m_rate, so SetRate changes it
 * together with the port. Failures travel as LinkError; PortFailed derives from it and must be
 * caught first where the two are treated differently. Return comes last, as Usable refuses
 * commands once it has succeeded.
 */
#include "fastlink/loader_link.h"

#include <algorithm>
#include <cstdio>

#include "base/clock.h"
#include "base/pause.h"
#include "fastlink/wire.h"
#include "monitor/monitor_link.h"

namespace fastlink {

namespace {

// The port itself failed (a pulled cable): no fallback helps.
struct PortFailed : LinkError {};

const char* CommandName(uint8_t command)
{
    switch (command) {
    case Command::kHello: return "HELLO";
    case Command::kBaud: return "BAUD";
    case Command::kData: return "DATA";
    case Command::kInflate: return "INFLATE";
    case Command::kWrite: return "WRITE";
    case Command::kRead: return "READ";
    case Command::kCrc: return "CRC";
    case Command::kGo: return "GO";
    case Command::kReturn: return "RETURN";
    default: return "a command";
    }
}

// The texts are clauses that finish the sentence Expect and TryRate begin, so they carry no
// capital and no full stop.
const char* StatusText(uint32_t status)
{
    switch (status) {
    case Status::kUnknownCommand: return "it does not know the command";
    case Status::kBadArguments: return "the length or the arguments are wrong";
    case Status::kOverlapsLoader: return "the range overlaps the loader";
    case Status::kBadStream: return "the compressed block is not a valid deflate stream";
    case Status::kSizeDiffers: return "the inflated block has the wrong size";
    case Status::kCrcDiffers: return "the CRC-32 of the inflated block differs";
    case Status::kRateNotPossible: return "the rate is not possible";
    default: return "it gave an unknown status";
    }
}

std::string Hex(uint32_t value)
{
    // "0x", eight digits and the terminator take 11 bytes, so 16 are enough for every value; 255
    // gives 0x000000FF.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The leading space lets it be appended straight to a message.
std::string AtRate(uint32_t rate) { return " at " + std::to_string(rate) + " baud"; }

std::vector<uint8_t> Words(std::initializer_list<uint32_t> values)
{
    std::vector<uint8_t> out;
    for (uint32_t v : values) PutU32(out, v);
    return out;
}

// Adds the time of a transfer to the figures, however it ends.
class Timed {
public:
    explicit Timed(double& seconds) : m_seconds(seconds), m_start(MonotonicMs()) {}
    // Working in the destructor counts the time of a transfer that ends in an exception too. The
    // double it refers to must outlive the object.
    ~Timed() { m_seconds += static_cast<double>(MonotonicMs() - m_start) / 1000.0; }

private:
    double& m_seconds;
    uint64_t m_start;
};

}  // namespace

const std::vector<uint32_t>& DefaultRates()
{
    static const std::vector<uint32_t> rates{921600, 460800, 230400};
    return rates;
}

std::unique_ptr<LoaderLink> LoaderLink::Open(const std::string& port, LinkError* why)
{
    CPortPrimitives& primitives = PortPrimitives();
    PortHandle handle = primitives.Open(port.c_str());
    // Both values are taken as a failed open, before a link exists that would close the handle.
    if (handle == InvalidPort() || handle == nullptr) {
        if (why) why->message = "the serial port " + port + " could not be opened";
        return nullptr;
    }
    // The link owns the handle from here on, so the failure return below closes the port through
    // the destructor.
    std::unique_ptr<LoaderLink> link(new LoaderLink(handle));
    if (!primitives.SetQueues(handle, kPortQueueBytes, kPortQueueBytes) || !link->SetRate(kSerialBaudRate)) {
        if (why) why->message = "the serial port " + port + " could not be set to " + std::to_string(kSerialBaudRate) +
                                " baud, 8N1";
        return nullptr;
    }
    // Bytes that came in before the line was set up belong to no command.
    primitives.DiscardInput(handle);
    return link;
}

LoaderLink::LoaderLink(PortHandle handle) : m_handle(handle) {}

LoaderLink::~LoaderLink() { PortPrimitives().Close(m_handle); }

// Line time of that many bytes at m_rate, rounded up so that a wait is never a fraction too short:
// at 115200 baud 1152 bits give 10 ms and 1153 give 11. It divides by m_rate, so SetRate must have
// set a rate first.
uint32_t LoaderLink::LineMs(uint64_t bytes) const
{
    const uint64_t bits = bytes * kLineBitsPerByte * 1000;
    return static_cast<uint32_t>((bits + m_rate - 1) / m_rate);
}

bool LoaderLink::SetRate(uint32_t rate)
{
    CPortPrimitives& port = PortPrimitives();
    PortLine line;
    if (!port.GetLine(m_handle, line)) return false;
    // Starting from the line settings read back from the port, only what SetPlainLine touches is
    // changed.
    SetPlainLine(line, rate);
    if (!port.SetLine(m_handle, line)) return false;
    const uint32_t previous = m_rate;
    // m_rate has to change before the timeouts are built, because LineMs reads it. The write
    // timeout allows twice the line time of the largest frame plus a slack; reads get a short
    // slice, so that Await and Settle notice a silent line and can check their deadlines.
    m_rate = rate;
    const PortTimeouts timeouts{0, kReadSliceMs, 0, 2 * LineMs(kFrameOverhead + kMaxPayload) + kWriteSlackMs};
    if (!port.SetTimeouts(m_handle, timeouts)) {
        m_rate = previous;
        return false;
    }
    return true;
}

// False means that only part of the bytes went out, which costs the caller a try; a failed port
// throws instead. The bytes that did go are counted in both cases.
bool LoaderLink::Send(const std::vector<uint8_t>& bytes)
{
    uint32_t done = 0;
    const bool ok = PortPrimitives().Write(m_handle, bytes.data(), static_cast<uint32_t>(bytes.size()), done);
    m_figures.lineBytesSent += done;
    if (!ok) throw PortFailed{{"the serial port failed: it could not be written" + AtRate(m_rate)}};
    return done == bytes.size();
}

// Returns 0 when nothing came within the read slice, which callers take as silence and not as an
// error.
uint32_t LoaderLink::ReadSome(uint8_t* buffer, uint32_t count)
{
    uint32_t done = 0;
    const bool ok = PortPrimitives().Read(m_handle, buffer, count, done);
    m_figures.lineBytesReceived += done;
    if (!ok) throw PortFailed{{"the serial port failed: it could not be read" + AtRate(m_rate)}};
    return done;
}

void LoaderLink::Usable() const
{
    if (m_returned) throw LinkError{"the loader has returned to the monitor"};
}

// Alternates between taking whole frames out of m_reader and feeding it what the line brings.
// Frames are looked at before the deadline, so an answer that has already arrived counts even when
// time is up.
LoaderLink::Heard LoaderLink::Await(uint8_t command, uint16_t seq, uint64_t deadline, Answer& answer)
{
    std::vector<uint8_t> buffer;
    // A change in this count during the wait shows that something spoilt has arrived since the
    // wait began.
    const uint64_t rejected = m_reader.Rejected();
    bool silent = false;
    for (;;) {
        Frame frame;
        while (m_reader.Next(frame)) {
            if (frame.type == kNak) return Heard::Nak;
            // Anything else (an answer to an earlier try of another command)
            // is not the answer awaited.
            if (frame.type != (command | kResponseBit) || frame.seq != seq || frame.payload.size() < 4) continue;
            answer.status = GetU32(frame.payload.data());
            answer.results.assign(frame.payload.begin() + 4, frame.payload.end());
            return Heard::Answer;
        }
        // Something spoilt came and then nothing more: that was the answer,
        // and waiting out the try would not mend it.
        if (silent && !m_reader.Partial() && m_reader.Rejected() != rejected) return Heard::Nothing;
        if (MonotonicMs() >= deadline) return Heard::Nothing;
        buffer.resize(m_reader.Wanted());
        const uint32_t done = ReadSome(buffer.data(), static_cast<uint32_t>(buffer.size()));
        silent = done == 0;
        if (silent) {
            // The line fell silent inside a frame: that frame was cut short.
            m_reader.GiveUpPartial();
            // Going round again asks the reader for a frame before the silence test, in case one
            // turns up in the bytes that were given up.
            continue;
        }
        m_reader.Feed(buffer.data(), done);
    }
}

// After a NAK the rest of the spoilt frame may still be on its way, and the
// loader, hunting through it for SOF, may NAK again. The frame is resent as
// soon as it has had its line time and the line has fallen quiet, so that
// those late NAKs do not each cost a try.
void LoaderLink::Settle(uint64_t frameGone, uint64_t deadline)
{
    uint8_t buffer[256];
    // What is read here is dropped without reaching m_reader. Both conditions are needed: a quiet
    // moment before frameGone may only be a gap while the frame is still going out. The deadline
    // bounds the wait on a line that never falls quiet.
    while (MonotonicMs() < deadline) {
        if (ReadSome(buffer, sizeof buffer) == 0 && MonotonicMs() >= frameGone) return;
    }
}

// Sends one command and returns its answer, whatever its status; callers check that with Expect.
// resultBytes is the size expected after the status, extraMs the time the command itself may take,
// and budgetMs, unless 0, a limit on all tries together.
LoaderLink::Answer LoaderLink::Exchange(uint8_t command, const std::vector<uint8_t>& payload, uint32_t resultBytes,
                                        uint32_t extraMs, uint32_t budgetMs)
{
    Usable();
    // The seq runs from 1 to 65535 and then starts at 1 again, so 0 is never sent. It is taken
    // once, before the tries: a resend carries the same seq, by which the loader can tell it from
    // a new command and repeat its answer without running it twice.
    m_seq = m_seq == 0xFFFF ? 1 : static_cast<uint16_t>(m_seq + 1);
    const std::vector<uint8_t> frame = EncodeFrame(command, m_seq, payload.data(), payload.size());
    // Covers the frame going out and the answer coming back, whose payload is 4 bytes of status
    // and the results.
    const uint32_t tryMs = LineMs(frame.size() + kFrameOverhead + 4 + resultBytes) + kAnswerSlackMs + extraMs;
    const uint64_t start = MonotonicMs();
    int tries = 0;
    while (tries < kTries && (budgetMs == 0 || MonotonicMs() - start < budgetMs)) {
        if (tries++ > 0) ++m_figures.resent;
        // Whatever is left of an earlier answer is not this one's.
        PortPrimitives().DiscardInput(m_handle);
        m_reader.Clear();
        ++m_figures.frames;
        const uint64_t sentAt = MonotonicMs();
        if (!Send(frame)) continue;
        // Each try waits longer than the one before: a lost frame costs
        // the first wait only, a peer that stalls a while is still heard.
        uint64_t deadline = MonotonicMs() + uint64_t{tryMs} * tries;
        if (budgetMs != 0) deadline = std::min<uint64_t>(deadline, start + budgetMs);
        Answer answer;
        switch (Await(command, m_seq, deadline, answer)) {
        case Heard::Answer: return answer;
        case Heard::Nak:
            ++m_figures.naks;
            Settle(sentAt + LineMs(frame.size()), deadline);
            break;
        case Heard::Nothing: break;
        }
    }
    throw LinkError{std::string("the loader did not answer ") + CommandName(command) + " after " +
                    std::to_string(tries) + (tries == 1 ? " try" : " tries") + AtRate(m_rate)};
}

namespace {

void Expect(uint32_t status, const std::string& what)
{
    if (status != Status::kOk) throw LinkError{"the loader refused " + what + ": " + StatusText(status)};
}

// A longer answer is accepted; callers use only the bytes they asked for.
void ExpectResults(const std::vector<uint8_t>& results, size_t bytes, const char* command)
{
    if (results.size() < bytes) {
        throw LinkError{std::string("the loader's answer to ") + command + " holds " + std::to_string(results.size()) +
                        " bytes, not " + std::to_string(bytes)};
    }
}

}  // namespace

LoaderInfo LoaderLink::Hello()
{
    Answer answer = Exchange(Command::kHello, {}, kHelloResults, 0);
    Expect(answer.status, "HELLO");
    ExpectResults(answer.results, kHelloResults, "HELLO");
    const uint8_t* at = answer.results.data();
    LoaderInfo info;
    info.version = GetU32(at);
    info.maxPayload = GetU32(at + 4);
    info.blockMax = GetU32(at + 8);
    info.first = GetU32(at + 12);
    info.last = GetU32(at + 16);
    info.rate = GetU32(at + 20);
    info.core = GetU32(at + 24);
    // The checks come before m_info is stored, so a loader that fails them leaves the previous
    // info in place.
    if (info.version != 1) throw LinkError{"the loader speaks version " + std::to_string(info.version) + ", not 1"};
    // Write and Read move on by maxPayload - 4 bytes, Write also by blocks of blockMax. Limits
    // this small could make a step zero or wrap it round, and the loops would not end properly.
    if (info.maxPayload < 8 || info.blockMax == 0) {
        throw LinkError{"the loader gives unusable limits (payload " + std::to_string(info.maxPayload) + ", block " +
                        std::to_string(info.blockMax) + ")"};
    }
    info.maxPayload = std::min(info.maxPayload, kMaxPayload);
    m_info = info;
    m_known = true;
    return info;
}

const LoaderInfo& LoaderLink::Info()
{
    if (!m_known) Hello();
    return m_info;
}

// Waits until the loader has surely gone back to the rate it had, follows it
// there and makes sure it answers.
void LoaderLink::FallBack(uint32_t rate)
{
    Pause(kFallbackWaitMs);
    if (!SetRate(rate)) throw PortFailed{{"the serial port failed: it could not be set back to" + AtRate(rate)}};
    Hello();
}

// "" when the rate held, else why not.
std::string LoaderLink::TryRate(uint32_t rate)
{
    const uint32_t before = m_rate;
    // A rate the own port cannot make is not asked of the loader.
    const bool possible = SetRate(rate);
    // Needed even when the rate was not possible, since SetRate can fail after the line has
    // already changed. BAUD itself must go out at the rate the loader still listens at.
    if (!SetRate(before)) throw PortFailed{{"the serial port failed: it could not be set back to" + AtRate(before)}};
    if (!possible) return "is not possible on this port";
    try {
        Answer answer = Exchange(Command::kBaud, Words({rate}), 0, 0);
        // A loader that refuses has not switched, and the port is already back at the old rate, so
        // no fallback wait is needed.
        if (answer.status != Status::kOk) return std::string("was refused (") + StatusText(answer.status) + ")";
    } catch (const PortFailed&) {
        throw;
    } catch (const LinkError&) {
        // The loader may have switched with its answer lost.
        FallBack(before);
        return "was not answered";
    }
    if (!SetRate(rate)) {
        // The loader has accepted and switched by now, so it has to be waited back.
        FallBack(before);
        return "is not possible on this port";
    }
    try {
        // HELLO at the new rate, then a second frame ends the loader's
        // probation there.
        Exchange(Command::kHello, {}, kHelloResults, 0, kNewRateAnswerMs);
        const LoaderInfo info = Hello();
        // A loader that reports another rate is treated like one that did not answer: both lead to
        // the fallback below.
        if (info.rate == rate) return "";
    } catch (const PortFailed&) {
        throw;
    } catch (const LinkError&) {
    }
    FallBack(before);
    return "did not hold";
}

// Each failed TryRate leaves m_rate at its old value, so "staying at" names the true rate after
// the last one. An exception from TryRate ends the negotiation without trying the remaining rates.
uint32_t LoaderLink::Negotiate(const std::vector<uint32_t>& rates, const std::function<void(const std::string&)>& say)
{
    Usable();
    const uint32_t before = m_rate;
    for (size_t i = 0; i < rates.size(); ++i) {
        if (rates[i] == m_rate) return rates[i];
        const std::string why = TryRate(rates[i]);
        if (why.empty()) return rates[i];
        const std::string next =
            i + 1 < rates.size() ? "trying " + std::to_string(rates[i + 1]) : "staying at " + std::to_string(before);
        if (say) say(std::to_string(rates[i]) + " baud " + why + "; " + next);
    }
    return 0;
}

void LoaderLink::Write(uint32_t address, const uint8_t* data, uint32_t size,
                       const std::function<void(uint32_t)>& progress)
{
    Usable();
    Timed timed(m_figures.seconds);
    const LoaderInfo& info = Info();
    // The first 4 bytes of a DATA payload hold the offset of the piece in the compressed block.
    // With a maxPayload of 260, a block of 1000 bytes goes as offsets 0, 256, 512 and 768, the
    // last with 232 bytes.
    const uint32_t piece = info.maxPayload - 4;
    for (uint32_t done = 0; done < size;) {
        const uint32_t length = std::min(size - done, info.blockMax);
        const std::vector<uint8_t> block = DeflateBlock(data + done, length);
        for (uint32_t at = 0; at < block.size(); at += piece) {
            std::vector<uint8_t> payload = Words({at});
            const uint32_t n = std::min<uint32_t>(piece, static_cast<uint32_t>(block.size()) - at);
            payload.insert(payload.end(), block.begin() + at, block.begin() + at + n);
            Expect(Exchange(Command::kData, payload, 0, 0).status, "DATA");
        }
        const uint32_t dest = address + done;
        // Sent only after every DATA frame of the block was confirmed. It carries the destination,
        // the compressed size, the inflated size and the CRC-32 of the original bytes.
        const Answer answer = Exchange(Command::kInflate,
                                       Words({dest, static_cast<uint32_t>(block.size()), length,
                                              Crc32Of(data + done, length)}),
                                       0, kInflateSlackMs);
        Expect(answer.status, "INFLATE to " + Hex(dest));
        done += length;
        m_figures.payloadBytes += length;
        // No exchange is open at this point, so an exception from the callback leaves no answer
        // pending.
        if (progress) progress(done);
    }
}

void LoaderLink::Read(uint32_t address, uint8_t* out, uint32_t size, const std::function<void(uint32_t)>& progress)
{
    Usable();
    Timed timed(m_figures.seconds);
    // Info may send a HELLO first, whose time then counts towards the transfer.
    const uint32_t piece = Info().maxPayload - 4;
    for (uint32_t done = 0; done < size;) {
        const uint32_t length = std::min(size - done, piece);
        const Answer answer = Exchange(Command::kRead, Words({address + done, length}), length, 0);
        Expect(answer.status, "READ at " + Hex(address + done));
        ExpectResults(answer.results, length, "READ");
        std::copy(answer.results.begin(), answer.results.begin() + length, out + done);
        done += length;
        m_figures.payloadBytes += length;
        if (progress) progress(done);
    }
}

uint32_t LoaderLink::Crc32(uint32_t address, uint32_t size)
{
    Usable();
    Timed timed(m_figures.seconds);
    // The extra time grows with the range, counted in KiB and never 0: 5000 bytes count as 5, and
    // an empty range as 1.
    const uint32_t kib = size / 1024 + 1;
    const Answer answer = Exchange(Command::kCrc, Words({address, size}), 4, kib * kCrcMsPerKiB);
    Expect(answer.status, "CRC of " + Hex(address));
    ExpectResults(answer.results, 4, "CRC");
    return GetU32(answer.results.data());
}

uint32_t LoaderLink::Go(uint32_t address, uint32_t timeoutMs)
{
    // timeoutMs is added to the wait of each try, because the answer carries the code's result and
    // so comes after it has run.
    const Answer answer = Exchange(Command::kGo, Words({address}), 4, timeoutMs);
    Expect(answer.status, "GO at " + Hex(address));
    ExpectResults(answer.results, 4, "GO");
    return GetU32(answer.results.data());
}

bool LoaderLink::MonitorAnswersBye()
{
    // The - 1 leaves out the string's terminator, so that just "T#" goes out.
    const std::vector<uint8_t> bye(MonitorCommand::kBye, MonitorCommand::kBye + sizeof MonitorCommand::kBye - 1);
    for (int i = 0; i < kMonitorByeTries; ++i) {
        // Leftover bytes from the loader or an earlier try would otherwise count towards the
        // reply.
        PortPrimitives().DiscardInput(m_handle);
        if (!Send(bye)) continue;
        uint8_t reply[kByeReplyBytes];
        uint32_t got = 0;
        const uint64_t deadline = MonotonicMs() + kMonitorByeWaitMs;
        while (got < kByeReplyBytes && MonotonicMs() < deadline) got += ReadSome(reply + got, kByeReplyBytes - got);
        if (got == kByeReplyBytes) return true;
    }
    return false;
}

void LoaderLink::Return()
{
    Usable();
    std::string unanswered;
    try {
        Expect(Exchange(Command::kReturn, {}, 0, 0).status, "RETURN");
    } catch (const PortFailed&) {
        throw;
    } catch (const LinkError& error) {
        // Its answer may be what was lost: the monitor tells.
        unanswered = error.message;
    }
    if (!SetRate(kSerialBaudRate)) {
        throw PortFailed{{"the serial port failed: it could not be set back to" + AtRate(kSerialBaudRate)}};
    }
    if (MonitorAnswersBye()) {
        // Set only after the monitor has answered, so after a failed Return the link still accepts
        // calls.
        m_returned = true;
        return;
    }
    if (!unanswered.empty()) throw LinkError{unanswered};
    throw LinkError{"the monitor did not answer \"T#\" after the loader returned, after " +
                    std::to_string(kMonitorByeTries) + " tries" + AtRate(kSerialBaudRate)};
}

}  // namespace fastlink
