#pragma once
// A peer below the port seam whose arrivals come from a fuzz input, with the
// time that each system call would take charged to the simulated clock.
//
// The stream is a list of arrivals, one per system read as in the unit
// tests' scripted port: a code byte, then its bytes.
//   0x00        a read that times out with nothing
//   0xFE        the line hangs up: every later read and write fails
//   0xFF        one system read fails
//   1 .. 0xFD   that many bytes arrive (fewer when the input ends)
// A read takes bytes from the front arrival only.
//
// Finite: once the stream ends the peer falls silent.
// Endless: the peer never falls silent and never fails: silence, hang-up
// and failure codes arrive as one byte each, and the stream starts again
// from its beginning when it ends.
#include <cstdint>
#include <string>
#include <vector>

#include "monitor/port.h"

enum class PeerMode { Finite, Endless };

// 115200 baud, ten bits per byte.
constexpr uint64_t kByteUs = 87;

class FuzzPeer final : public CPortPrimitives {
public:
    FuzzPeer(const uint8_t* stream, size_t size, PeerMode mode);
    ~FuzzPeer();
    FuzzPeer(const FuzzPeer&) = delete;
    FuzzPeer& operator=(const FuzzPeer&) = delete;

    PortHandle Open(const char* path) override;
    bool SetTimeouts(PortHandle port, const PortTimeouts& timeouts) override;
    bool SetQueues(PortHandle, uint32_t, uint32_t) override { return true; }
    bool GetLine(PortHandle, PortLine& line) override
    {
        line = PortLine();
        return true;
    }
    bool SetLine(PortHandle, const PortLine&) override { return true; }
    bool Read(PortHandle port, uint8_t* buffer, uint32_t count, uint32_t& done) override;
    bool Write(PortHandle port, const uint8_t* buffer, uint32_t count, uint32_t& done) override;
    void FlushBuffers(PortHandle) override {}
    // What has arrived and is not read yet: the front arrival's rest.
    void DiscardInput(PortHandle) override { m_front.clear(); }
    void Close(PortHandle port) override;

    // The CreateFileA call (1-based) that fails; 0: none does.
    int openFails = 0;
    int openHandles = 0;
    // Every byte that the product wrote and that it was given, in order.
    std::string written;
    std::string delivered;

private:
    // The next arrival's bytes into m_front; false when the peer is silent.
    bool NextArrival(bool& fails);
    uint8_t StreamByte();

    const uint8_t* m_stream;
    size_t m_size;
    size_t m_at = 0;
    PeerMode m_mode;
    std::string m_front;
    bool m_hungUp = false;
    int m_opens = 0;
    PortTimeouts m_timeouts{};
    ScopedPortPrimitives m_scope;
};
