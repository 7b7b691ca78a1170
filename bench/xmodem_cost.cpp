// The XMODEM sender or receiver moving SIZE bytes against a perfect peer in
// memory, below the port seam: what callgrind counts for ./run bench.
//   xmodem_cost send|receive SIZE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "monitor/port.h"
#include "monitor/serial_pipe.h"
#include "monitor/xmodem.h"

namespace {

// Answers like a receiver (role send) or a sender (role receive) that never errs.
class PerfectPeer final : public CPortPrimitives {
public:
    // Rounds up to whole 128-byte blocks: SIZE 1000 gives 1127 / 128 = 8. When the code under test
    // sends, it first waits for a receiver's start request, so that byte is queued before any
    // read.
    PerfectPeer(bool weSend, size_t size) : m_weSend(weSend), m_blocks((size + 127) / 128)
    {
        if (weSend) m_arrivals.push_back(XMD_CRC_START);
    }

    // The peer is its own handle, which makes it non-null; the port settings below are accepted
    // and have no effect.
    PortHandle Open(const char*) override { return this; }
    bool SetTimeouts(PortHandle, const PortTimeouts&) override { return true; }
    bool SetQueues(PortHandle, uint32_t, uint32_t) override { return true; }
    bool GetLine(PortHandle, PortLine&) override { return true; }
    bool SetLine(PortHandle, const PortLine&) override { return true; }
    void FlushBuffers(PortHandle) override {}
    void DiscardInput(PortHandle) override {}
    void Close(PortHandle) override {}

    // Hands over what is queued and returns at once. An empty queue gives success with done at 0,
    // the way a timed-out read looks.
    bool Read(PortHandle, uint8_t* buffer, uint32_t count, uint32_t& done) override
    {
        done = 0;
        while (done < count && !m_arrivals.empty()) {
            buffer[done++] = m_arrivals.front();
            m_arrivals.pop_front();
        }
        return true;
    }

    // The answer is queued during the write itself, so it is ready for the next read and one
    // thread can play both sides.
    bool Write(PortHandle, const uint8_t* buffer, uint32_t count, uint32_t& done) override
    {
        done = count;
        for (uint32_t i = 0; i < count; ++i) m_weSend ? FromSender(buffer[i]) : FromReceiver(buffer[i]);
        return true;
    }

private:
    // Counts bytes without checking them. A block is 133 long: 3 of header, 128 of data and 2 of
    // CRC.
    void FromSender(uint8_t byte)
    {
        // EOT counts only between blocks, because a data byte may have the same value.
        if (m_inBlock == 0 && byte == XMD_EOT) return m_arrivals.push_back(XMD_ACK);
        if (++m_inBlock == 133) {
            m_inBlock = 0;
            m_arrivals.push_back(XMD_ACK);
        }
    }

    void FromReceiver(uint8_t byte)
    {
        if (byte != XMD_CRC_START && byte != XMD_ACK) return;
        // A start request repeated after the first block must not advance the transfer as an ACK
        // does.
        if (byte == XMD_CRC_START && m_sent != 0) return;
        // Tested before a block is built, so SIZE 0 answers the start request with EOT at once.
        if (m_sent == m_blocks) return m_arrivals.push_back(XMD_EOT);
        // Numbering starts at 1 and keeps the low 8 bits, so block 256 goes out as 0 with
        // complement 255.
        uint8_t number = static_cast<uint8_t>(++m_sent);
        m_arrivals.insert(m_arrivals.end(), {XMD_SOH, number, static_cast<uint8_t>(255 - number)});
        uint16_t crc = 0;
        for (int i = 0; i < 128; ++i) {
            uint8_t data = static_cast<uint8_t>(i * 7 + number);
            crc = XMD_Crc16(crc, data);
            m_arrivals.push_back(data);
        }
        // XMODEM sends the high byte of the CRC first.
        m_arrivals.insert(m_arrivals.end(), {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)});
    }

    bool m_weSend;
    size_t m_blocks;
    size_t m_sent = 0;
    int m_inBlock = 0;
    std::deque<uint8_t> m_arrivals;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "send") != 0 && std::strcmp(argv[1], "receive") != 0)) {
        std::fprintf(stderr, "usage: xmodem_cost send|receive SIZE\n");
        return 2;
    }
    const bool send = std::strcmp(argv[1], "send") == 0;
    const int32_t size = static_cast<int32_t>(std::strtol(argv[2], nullptr, 0));
    PerfectPeer peer(send, static_cast<size_t>(size));
    // Must be in place before OpenPort, so that the pipe's port calls reach the peer. Being
    // declared after the peer, it is also destroyed before it.
    ScopedPortPrimitives scope(peer);
    CSerialPipe* pipe = new CSerialPipe();
    if (pipe->OpenPort("COM5") != 0) return 1;
    std::vector<uint8_t> data(static_cast<size_t>(size), 0x5A);
    int result = send ? XMD_Xup(*pipe, data.data(), size) : XMD_Xdown(*pipe, data.data(), size, 3);
    if (result < 0) {
        std::fprintf(stderr, "transfer failed: %d\n", result);
        return 1;
    }
    return 0;
}
