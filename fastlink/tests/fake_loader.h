#pragma once
// A loader below the port seam, for the client's tests: it takes the host's
// frames as the firmware does (an answer per frame, a repeated seq answered
// again without running it twice, BAUD's probation, the monitor's "T#" once
// it has returned), on a clock of its own that the line and the waits move,
// so that nothing waits for real. Faults are set per frame it receives.
#include <zlib.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/pause.h"
#include "fastlink/frame.h"
#include "fastlink/wire.h"
#include "monitor/monitor_link.h"
#include "monitor/port.h"

namespace fastlink {

class FakeLoader final : public CPortPrimitives, CClock {
public:
    enum class Fault {
        LoseFrame,     // never arrives
        LoseAnswer,    // runs, its answer is lost
        SpoilAnswer,   // one bit of the answer flipped
        CutAnswer,     // only the first half of the answer comes
        SpoilLength,   // the answer's len claims far more than it has
        Nak,           // taken as spoilt: NAK, not run
        NakStorm,      // its len spoilt: NAKs while the loader hunts through the rest, not run
        StaleFirst,    // a good frame with another seq, then the answer
        GarbageFirst,  // bytes with a false SOF, then the answer
        FalseHeader,   // a header claiming 100 bytes that never come, then the answer
    };

    static constexpr uint32_t kBase = 0x20000000;
    static constexpr uint32_t kSize = 0x100000;
    static constexpr uint32_t kFirst = 0x20030000, kLast = 0x2003FFFF;
    static constexpr uint32_t kBlockMax = 32768;

    FakeLoader()
        : memory(kSize), m_ports(*this), m_clock(*this),
          m_pauses([](uint32_t ms, void* self) { static_cast<FakeLoader*>(self)->m_us += uint64_t{ms} * 1000; }, this)
    {
    }

    // Which received frame (1-based, resends counted) meets which fault.
    std::map<int, Fault> faults;
    // Rates that BAUD refuses; rates above maxRate garble every byte.
    std::set<uint32_t> refused;
    uint32_t maxRate = 3000000;
    // From this frame on (1-based) nothing more arrives; 0: never.
    int deafFrom = 0;
    int readFailsAt = 0, writeFailsAt = 0;  // the nth system call fails
    bool setLineFails = false;
    // Until then (fake ms) what the loader says is held back, as by a board
    // that stalls; it all comes at once after.
    uint64_t stallUntilMs = 0;

    std::vector<uint8_t> memory;
    uint32_t loaderRate = 115200;
    bool returned = false;
    int received = 0;
    std::map<uint8_t, int> ran;  // commands run, by type
    std::string monitorHeard;    // what reached the monitor after RETURN

    uint8_t* At(uint32_t address) { return memory.data() + (address - kBase); }
    uint64_t NowMs() override { return m_us / 1000; }

    PortHandle Open(const char*) override { return reinterpret_cast<PortHandle>(0x5EED); }
    bool SetTimeouts(PortHandle, const PortTimeouts& t) override
    {
        m_timeouts = t;
        return true;
    }
    bool SetQueues(PortHandle, uint32_t, uint32_t) override { return true; }
    bool GetLine(PortHandle, PortLine& line) override
    {
        line = m_line;
        return true;
    }
    bool SetLine(PortHandle, const PortLine& line) override
    {
        if (setLineFails && line.baudRate != 115200) return false;
        m_line = line;
        return true;
    }
    bool Read(PortHandle, uint8_t* buffer, uint32_t count, uint32_t& done) override
    {
        Probation();
        done = 0;
        if (++m_reads == readFailsAt || m_reads > 100000) return false;
        if (NowMs() >= stallUntilMs) {
            m_toHost += m_held;
            m_held.clear();
        }
        if (m_trickle > 0) {
            --m_trickle;
            Send(EncodeFrame(kNak, 0, nullptr, 0));
        }
        done = static_cast<uint32_t>(std::min<size_t>(count, m_toHost.size()));
        std::memcpy(buffer, m_toHost.data(), done);
        m_toHost.erase(0, done);
        m_us += LineUs(done);
        if (done < count) m_us += (uint64_t{count} * m_timeouts.readMultiplier + m_timeouts.readConstant) * 1000;
        return true;
    }
    bool Write(PortHandle, const uint8_t* buffer, uint32_t count, uint32_t& done) override
    {
        done = 0;
        if (++m_writes == writeFailsAt) return false;
        done = count;
        m_us += LineUs(count);
        Probation();
        std::string bytes(reinterpret_cast<const char*>(buffer), count);
        if (Garbled()) {
            for (char& c : bytes) c = static_cast<char>(c ^ 0x55);
        }
        if (returned) {
            monitorHeard += bytes;
            if (bytes == "T#") m_toHost += "BYE";
            return true;
        }
        const uint64_t rejected = m_reader.Rejected();
        m_reader.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        Frame frame;
        while (m_reader.Next(frame)) Take(frame);
        if (m_reader.Rejected() != rejected) Send(EncodeFrame(kNak, 0, nullptr, 0));
        // A frame cut short is dropped, as the firmware does after a silence.
        m_reader.Clear();
        return true;
    }
    void FlushBuffers(PortHandle) override {}
    void DiscardInput(PortHandle) override { m_toHost.clear(); }
    void Close(PortHandle) override {}

    uint32_t HostRate() const { return m_line.baudRate; }

private:
    uint64_t LineUs(uint64_t bytes) const { return bytes * ::kLineBitsPerByte * 1000000 / (HostRate() ? HostRate() : 1); }
    bool Garbled() const { return HostRate() != loaderRate || loaderRate > maxRate; }

    void Probation()
    {
        if (m_probation && m_us - m_lastValidUs > uint64_t{kProbationMs} * 1000) {
            loaderRate = m_rateBefore;
            m_probation = false;
        }
    }

    void Send(std::vector<uint8_t> bytes)
    {
        if (Garbled()) {
            for (uint8_t& b : bytes) b ^= 0x55;
        }
        (NowMs() < stallUntilMs ? m_held : m_toHost).append(bytes.begin(), bytes.end());
    }

    static std::vector<uint8_t> Answer(uint8_t type, uint16_t seq, uint32_t status, const std::vector<uint8_t>& results)
    {
        std::vector<uint8_t> payload;
        PutU32(payload, status);
        payload.insert(payload.end(), results.begin(), results.end());
        return EncodeFrame(type | kResponseBit, seq, payload.data(), payload.size());
    }

    void Take(const Frame& frame)
    {
        ++received;
        // Late NAKs of a spoilt frame are on the line before anything the
        // loader says about the next one.
        for (; m_trickle > 0; --m_trickle) Send(EncodeFrame(kNak, 0, nullptr, 0));
        if (deafFrom != 0 && received >= deafFrom) return;
        auto fault = faults.find(received);
        if (fault != faults.end() && fault->second == Fault::LoseFrame) return;
        if (fault != faults.end() && (fault->second == Fault::Nak || fault->second == Fault::NakStorm)) {
            Send(EncodeFrame(kNak, 0, nullptr, 0));
            // The others come one by one while the rest of the frame passes.
            if (fault->second == Fault::NakStorm) m_trickle = kTries + 2;
            return;
        }
        m_lastValidUs = m_us;
        if (m_probation) {
            if (m_firstSeqAtRate < 0) {
                m_firstSeqAtRate = frame.seq;
            } else if (frame.seq != m_firstSeqAtRate) {
                m_probation = false;
            }
        }
        uint32_t switchTo = 0;
        if (frame.seq != m_lastSeq) {
            m_lastSeq = frame.seq;
            m_lastAnswer = Run(frame, switchTo);
        }
        std::vector<uint8_t> answer = m_lastAnswer;
        if (fault != faults.end()) {
            switch (fault->second) {
            case Fault::LoseAnswer: answer.clear(); break;
            case Fault::SpoilAnswer: answer[answer.size() / 2] ^= 0x08; break;
            case Fault::CutAnswer: answer.resize(answer.size() / 2); break;
            case Fault::SpoilLength: answer[5] = 0x0F; break;
            case Fault::StaleFirst: Send(Answer(frame.type, static_cast<uint16_t>(frame.seq - 1), 0, {})); break;
            case Fault::GarbageFirst: Send({'O', 'K', kSof, 0x01, kSof, 0x81}); break;
            case Fault::FalseHeader: Send({kSof, 0x81, 0x01, 0x00, 100, 0x00}); break;
            default: break;
            }
        }
        Send(answer);
        if (switchTo == kReturned) {
            returned = true;
            loaderRate = 115200;
        } else if (switchTo != 0) {
            m_rateBefore = loaderRate;
            loaderRate = switchTo;
            m_probation = true;
            m_firstSeqAtRate = -1;
        }
    }

    bool Mapped(uint32_t address, uint32_t size) const
    {
        return address >= kBase && size <= kSize && address - kBase <= kSize - size;
    }
    static bool Overlaps(uint32_t address, uint32_t size) { return size > 0 && address <= kLast && address + size - 1 >= kFirst; }

    std::vector<uint8_t> Run(const Frame& frame, uint32_t& switchTo)
    {
        ++ran[frame.type];
        const std::vector<uint8_t>& p = frame.payload;
        auto word = [&](size_t i) { return p.size() >= 4 * (i + 1) ? GetU32(p.data() + 4 * i) : 0; };
        const uint8_t type = frame.type;
        const uint16_t seq = frame.seq;
        switch (type) {
        case Command::kHello: {
            std::vector<uint8_t> r;
            for (uint32_t v : {1u, kMaxPayload, kBlockMax, kFirst, kLast, loaderRate, 0u}) PutU32(r, v);
            return Answer(type, seq, 0, r);
        }
        case Command::kBaud: {
            const uint32_t rate = word(0);
            if (refused.count(rate) || rate < kRateLimitLow || rate > kRateLimitHigh) {
                return Answer(type, seq, Status::kRateNotPossible, {});
            }
            switchTo = rate;
            return Answer(type, seq, 0, {});
        }
        case Command::kData: {
            const uint32_t offset = word(0);
            const size_t n = p.size() - 4;
            if (offset + n > m_buffer.size()) return Answer(type, seq, Status::kBadArguments, {});
            std::memcpy(m_buffer.data() + offset, p.data() + 4, n);
            return Answer(type, seq, 0, {});
        }
        case Command::kInflate: {
            const uint32_t dest = word(0), csize = word(1), size = word(2), crc = word(3);
            if (size > kBlockMax || !Mapped(dest, size)) return Answer(type, seq, Status::kSizeDiffers, {});
            if (Overlaps(dest, size)) return Answer(type, seq, Status::kOverlapsLoader, {});
            std::vector<uint8_t> out(kBlockMax + 1);
            z_stream s{};
            inflateInit2(&s, -15);
            s.next_in = m_buffer.data();
            s.avail_in = csize;
            s.next_out = out.data();
            s.avail_out = static_cast<uInt>(out.size());
            const int result = inflate(&s, Z_FINISH);
            const size_t made = s.total_out;
            inflateEnd(&s);
            if (result != Z_STREAM_END) return Answer(type, seq, Status::kBadStream, {});
            if (made != size) return Answer(type, seq, Status::kSizeDiffers, {});
            if (Crc32Of(out.data(), size) != crc) return Answer(type, seq, Status::kCrcDiffers, {});
            std::memcpy(At(dest), out.data(), size);
            return Answer(type, seq, 0, {});
        }
        case Command::kRead: {
            const uint32_t address = word(0), length = word(1);
            if (length > kMaxPayload - 4 || !Mapped(address, length)) return Answer(type, seq, Status::kBadArguments, {});
            return Answer(type, seq, 0, std::vector<uint8_t>(At(address), At(address) + length));
        }
        case Command::kCrc: {
            const uint32_t address = word(0), length = word(1);
            if (!Mapped(address, length)) return Answer(type, seq, Status::kBadArguments, {});
            std::vector<uint8_t> r;
            PutU32(r, Crc32Of(At(address), length));
            return Answer(type, seq, 0, r);
        }
        case Command::kGo: {
            std::vector<uint8_t> r;
            PutU32(r, word(0) ^ 0xC0DE);
            return Answer(type, seq, 0, r);
        }
        case Command::kReturn:
            switchTo = kReturned;
            return Answer(type, seq, 0, {});
        default: return Answer(type, seq, Status::kUnknownCommand, {});
        }
    }

    static constexpr uint32_t kReturned = 0xFFFFFFFF;  // Run's word that the loader leaves after its answer

    PortTimeouts m_timeouts{};
    PortLine m_line;
    uint64_t m_us = 0;
    int m_reads = 0, m_writes = 0;
    int m_trickle = 0;  // NAKs still to come, one a read
    std::string m_toHost;
    std::string m_held;
    FrameReader m_reader;
    int m_lastSeq = -1;
    std::vector<uint8_t> m_lastAnswer;
    std::vector<uint8_t> m_buffer = std::vector<uint8_t>(kBlockMax + 1024);
    bool m_probation = false;
    int m_firstSeqAtRate = -1;
    uint64_t m_lastValidUs = 0;
    uint32_t m_rateBefore = 115200;
    ScopedPortPrimitives m_ports;
    ScopedClock m_clock;
    ScopedPauseObserver m_pauses;
    ScopedPausesSkipped m_skipped;
};

}  // namespace fastlink
