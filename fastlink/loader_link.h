#pragma once
// The host's side of the loader: a serial port of its own (through the
// product's port layer), frames each answered, resent when the answer does
// not come or comes spoilt, data deflated in blocks.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fastlink/frame.h"
#include "monitor/port.h"

namespace fastlink {

// What HELLO tells: the loader's limits, where it sits ([first, last]), the
// rate it runs at and its core (0 Cortex-M, 1 ARM).
struct LoaderInfo {
    uint32_t version = 0, maxPayload = 0, blockMax = 0, first = 0, last = 0, rate = 0, core = 0;
};

// For the benchmark: everything that went over the line (resends and the
// monitor's "T#" included), the data that was written or read, the frames
// sent (resends included), the resends, the NAKs received, and the time
// spent in Write, Read and Crc32.
struct LinkFigures {
    uint64_t lineBytesSent = 0, lineBytesReceived = 0, payloadBytes = 0, frames = 0, resent = 0, naks = 0;
    double seconds = 0;
};

// Thrown by every call that fails; the message is one sentence for the user
// (what failed, at which rate, after how many tries), without a full stop.
struct LinkError {
    std::string message;
};

class LoaderLink {
public:
    // Opens the port (as the DLL names it: "\\\\.\\COM5" on Windows, a tty
    // path natively) at 115200 baud, 8N1, no flow control. Null and `why`
    // set when it cannot.
    static std::unique_ptr<LoaderLink> Open(const std::string& port, LinkError* why);
    // Closes the port; it does not send RETURN.
    ~LoaderLink();
    LoaderLink(const LoaderLink&) = delete;
    LoaderLink& operator=(const LoaderLink&) = delete;

    // At the current rate. The other transfers ask it first if nobody has.
    LoaderInfo Hello();

    // Tries the rates in order and returns the one that held; 0 when none
    // did (both ends are back at the rate they had). `say` gets one line for
    // each rate given up, such as "921600 baud did not hold; trying 460800".
    // A rate equal to the current one holds at once.
    uint32_t Negotiate(const std::vector<uint32_t>& rates, const std::function<void(const std::string&)>& say);

    // Deflates the data in blocks of at most blockMax bytes, sends each in
    // DATA frames and has the loader inflate it to its place, checking its
    // size and CRC-32. `progress` gets the bytes written after each block the
    // loader has confirmed; it may throw, and the link stays usable (Return).
    void Write(uint32_t address, const uint8_t* data, uint32_t size, const std::function<void(uint32_t)>& progress);
    // READ frames of up to maxPayload - 4 bytes; `progress` after each.
    void Read(uint32_t address, uint8_t* out, uint32_t size, const std::function<void(uint32_t)>& progress);
    // The target's CRC-32 (zlib's) of the range.
    uint32_t Crc32(uint32_t address, uint32_t size);
    // Runs the code at the address as the monitor's G does and gives its r0;
    // the code may take up to timeoutMs.
    uint32_t Go(uint32_t address, uint32_t timeoutMs);
    // RETURN, then the port back at the monitor's 115200 and "T#" to the
    // monitor with its three bytes. After it the link takes no calls.
    void Return();

    const LinkFigures& Figures() const { return m_figures; }
    uint32_t Rate() const { return m_rate; }

private:
    struct Answer {
        uint32_t status = 0;
        std::vector<uint8_t> results;
    };
    enum class Heard { Answer, Nak, Nothing };

    explicit LoaderLink(PortHandle handle);
    Answer Exchange(uint8_t command, const std::vector<uint8_t>& payload, uint32_t resultBytes, uint32_t extraMs,
                    uint32_t budgetMs = 0);
    Heard Await(uint8_t command, uint16_t seq, uint64_t deadline, Answer& answer);
    void Settle(uint64_t frameGone, uint64_t deadline);
    bool Send(const std::vector<uint8_t>& bytes);
    uint32_t ReadSome(uint8_t* buffer, uint32_t count);
    bool SetRate(uint32_t rate);
    uint32_t LineMs(uint64_t bytes) const;
    const LoaderInfo& Info();
    void Usable() const;
    std::string TryRate(uint32_t rate);
    void FallBack(uint32_t rate);
    bool MonitorAnswersBye();

    PortHandle m_handle;
    uint32_t m_rate = 0;
    uint16_t m_seq = 0;
    bool m_known = false;
    bool m_returned = false;
    LoaderInfo m_info;
    FrameReader m_reader;
    LinkFigures m_figures;
};

// The rates tried when the user names none, fastest first.
const std::vector<uint32_t>& DefaultRates();

}  // namespace fastlink
