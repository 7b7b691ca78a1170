/*
 * Plays the far end of a serial line from fuzz input and charges each transfer to the simulated
 * clock. Read serves bytes from m_front and, when that is empty, has NextArrival decode the next
 * arrival from the stream. Both Read and Write fail for good once a hang-up code has been met.
 * SetTimeouts must come before the reads, as its values decide what a silent or short read costs.
 */
#include "fuzz_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_clock.h"

namespace {
constexpr uint8_t kSilence = 0x00;
constexpr uint8_t kHangUp = 0xFE;
constexpr uint8_t kFails = 0xFF;
// What the product may write in one call is checked, but kept only this far.
constexpr size_t kKeptBytes = 1 << 20;

// A total time-out of all zeros waits for ever: charged as such.
uint64_t TotalUs(uint32_t multiplier, uint32_t constant, uint32_t count)
{
    // Far above any real transfer time, so a call running under a bound is reported as a hang.
    if (multiplier == 0 && constant == 0) return UINT64_MAX / 2;
    return (uint64_t{count} * multiplier + constant) * 1000;
}

void Keep(std::string& log, const uint8_t* bytes, size_t count)
{
    if (log.size() < kKeptBytes)
        log.append(reinterpret_cast<const char*>(bytes), std::min(count, kKeptBytes - log.size()));
}
}  // namespace

FuzzPeer::FuzzPeer(const uint8_t* stream, size_t size, PeerMode mode)
    : m_stream(stream), m_size(size), m_mode(mode), m_scope(*this)
{
}

FuzzPeer::~FuzzPeer() = default;

PortHandle FuzzPeer::Open(const char* path)
{
    if (path == nullptr || std::strlen(path) >= 32) {
        std::fprintf(stderr, "an open was given a path the pipes never form\n");
        std::abort();
    }
    // Failed opens are counted too, so openFails names the call by its position; they add no open
    // handle and need no Close.
    if (++m_opens == openFails) return InvalidPort();
    ++openHandles;
    return reinterpret_cast<PortHandle>(static_cast<intptr_t>(0x1000 + m_opens));
}

bool FuzzPeer::SetTimeouts(PortHandle, const PortTimeouts& timeouts)
{
    m_timeouts = timeouts;
    return true;
}

void FuzzPeer::Close(PortHandle)
{
    if (--openHandles < 0) {
        std::fprintf(stderr, "a port was closed more often than opened\n");
        std::abort();
    }
}

uint8_t FuzzPeer::StreamByte()
{
    // Only an endless peer gets here, since NextArrival checks for the end before each byte of a
    // finite one. An empty stream reads as zeros.
    if (m_at >= m_size) {
        m_at = 0;
        if (m_size == 0) return 0;
    }
    return m_stream[m_at++];
}

bool FuzzPeer::NextArrival(bool& fails)
{
    fails = false;
    if (m_mode == PeerMode::Finite && m_at >= m_size) return false;
    uint8_t code = StreamByte();
    // Checked before the codes are acted on, so here they are plain data and the peer cannot fall
    // silent, hang up or fail.
    if (m_mode == PeerMode::Endless && (code == kSilence || code == kHangUp || code == kFails)) {
        m_front.assign(1, static_cast<char>(code));
        return true;
    }
    if (code == kSilence) return false;
    if (code == kHangUp) {
        m_hungUp = true;
        return false;
    }
    if (code == kFails) {
        fails = true;
        return false;
    }
    // A finite stream may end inside an arrival: code 3 with two bytes left delivers two, and with
    // none left it counts as silence.
    for (uint8_t i = 0; i < code; ++i) {
        if (m_mode == PeerMode::Finite && m_at >= m_size) break;
        m_front += static_cast<char>(StreamByte());
    }
    return !m_front.empty();
}

bool FuzzPeer::Read(PortHandle, uint8_t* buffer, uint32_t count, uint32_t& done)
{
    done = 0;
    if (m_hungUp) return false;
    if (m_front.empty()) {
        bool fails = false;
        if (!NextArrival(fails)) {
            if (fails || m_hungUp) return false;
            // Silence is a successful read of 0 bytes that costs the whole time-out; a failed read
            // costs nothing.
            simclock::Advance(TotalUs(m_timeouts.readMultiplier, m_timeouts.readConstant, count));
            return true;
        }
    }
    // One read never joins two arrivals. Asking for 3 of 5 bytes takes 3 * 87 = 261 us and leaves
    // 2 for the next read.
    done = static_cast<uint32_t>(std::min<size_t>(count, m_front.size()));
    std::memcpy(buffer, m_front.data(), done);
    Keep(delivered, buffer, done);
    m_front.erase(0, done);
    // Fewer bytes than asked for: the read waited out its whole time-out.
    simclock::Advance(done == count ? kByteUs * done
                                    : TotalUs(m_timeouts.readMultiplier, m_timeouts.readConstant, count));
    return true;
}

bool FuzzPeer::Write(PortHandle, const uint8_t* buffer, uint32_t count, uint32_t& done)
{
    done = 0;
    if (m_hungUp) return false;
    // Every byte the product hands over must be readable.
    Keep(written, buffer, count);
    uint8_t sink = 0;
    // Keep stops copying at its limit, so this loop touches every byte, and the empty asm stops
    // the optimiser from dropping it.
    for (uint32_t i = 0; i < count; ++i) sink ^= buffer[i];
    asm volatile("" : : "r"(sink));
    done = count;
    simclock::Advance(kByteUs * count);
    return true;
}
