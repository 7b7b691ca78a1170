#pragma once
// A scripted peer below the port seam: the pipes above it run unchanged,
// without a device and without waiting for time-outs.
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "automation/errors.h"
#include "automation/pipe_registry.h"
#include "base/clock.h"
#include "base/trace.h"
#include "monitor/port.h"
#include "monitor/serial_pipe.h"
#include "monitor/xmodem.h"

// The time that a transfer takes on the line, without waiting for it: a
// system read that comes back short waited its whole total time-out, and
// every byte moved costs its time at 115200 baud 8N1. The product's clock
// while it lives, advanced by the ScriptedPort it is given to.
class LineClock final : public CClock {
public:
    LineClock() : m_scope(*this) {}
    uint64_t NowMs() override { return waitedMs + lineBytes * 10 * 1000 / 115200; }

    uint64_t waitedMs = 0;
    uint64_t lineBytes = 0;

private:
    ScopedClock m_scope;
};

// What the peer has sent, one entry per system read: each read takes bytes
// from the front entry only (what arrived within one time-out); an empty
// entry is a read that times out with nothing; a failing entry makes the
// system read fail. With nothing scripted, every read times out empty.
class ScriptedPort final : public CPortPrimitives {
public:
    struct Arrival {
        std::string bytes;
        bool fails = false;
        // Arrived already, before the product's next write.
        bool early = false;
    };

    ScriptedPort() : m_scope(*this) {}

    ScriptedPort& Arrive(const std::string& bytes)
    {
        input.push_back({bytes, false});
        return *this;
    }
    ScriptedPort& Silence(int reads = 1)
    {
        for (int i = 0; i < reads; ++i) input.push_back({"", false});
        return *this;
    }
    // Bytes that are there before the product writes again (a late reply,
    // say): DiscardInput drops them; reads take them like any other.
    ScriptedPort& Early(const std::string& bytes)
    {
        input.push_back({bytes, false, true});
        return *this;
    }
    ScriptedPort& ReadFails()
    {
        input.push_back({"", true});
        return *this;
    }

    PortHandle Open(const char* path) override
    {
        calls.push_back(std::string("open ") + path);
        if (openFailsAt.count(++opens)) return openGivesNull ? nullptr : InvalidPort();
        ++openHandles;
        return reinterpret_cast<PortHandle>(static_cast<intptr_t>(0x1000 + opens));
    }
    bool SetTimeouts(PortHandle, const PortTimeouts& t) override
    {
        calls.push_back("timeouts " + std::to_string(t.readMultiplier) + "," + std::to_string(t.readConstant) + "," +
                        std::to_string(t.writeMultiplier) + "," + std::to_string(t.writeConstant));
        timeouts = t;
        return !timeoutsFail;
    }
    bool SetQueues(PortHandle, uint32_t in, uint32_t out) override
    {
        calls.push_back("queues " + std::to_string(in) + "," + std::to_string(out));
        return !queuesFail;
    }
    bool GetLine(PortHandle, PortLine& line) override
    {
        calls.push_back("getline");
        line = lineGiven;
        return !getLineFails;
    }
    bool SetLine(PortHandle, const PortLine& line) override
    {
        calls.push_back("setline");
        lineSet = line;
        return !setLineFails;
    }
    bool Read(PortHandle, uint8_t* buffer, uint32_t count, uint32_t& done) override
    {
        ++reads;
        done = 0;
        if (reads > readLimit) return false;
        if (input.empty() && endless) input.push_back({endless(), false});
        if (input.empty()) return Charge(count, done);
        Arrival& front = input.front();
        if (front.fails) {
            input.pop_front();
            return false;
        }
        done = static_cast<uint32_t>(std::min<size_t>(count, front.bytes.size()));
        std::memcpy(buffer, front.bytes.data(), done);
        front.bytes.erase(0, done);
        if (front.bytes.empty()) input.pop_front();
        return Charge(count, done);
    }
    bool Write(PortHandle, const uint8_t* buffer, uint32_t count, uint32_t& done) override
    {
        ++writes;
        done = 0;
        if (writeFails) return false;
        done = writeAccepts < 0 ? count : std::min<uint32_t>(count, static_cast<uint32_t>(writeAccepts));
        if (writeAccepts >= 0) writeAccepts -= static_cast<int>(done);
        written.append(reinterpret_cast<const char*>(buffer), done);
        if (clock != nullptr) {
            clock->lineBytes += done;
            if (done < count) clock->waitedMs += uint64_t{count} * timeouts.writeMultiplier + timeouts.writeConstant;
        }
        return true;
    }
    void FlushBuffers(PortHandle) override { calls.push_back("flush"); }
    // Counted, not logged, since it comes before every command.
    void DiscardInput(PortHandle) override
    {
        ++discards;
        while (!input.empty() && input.front().early) input.pop_front();
    }
    void Close(PortHandle) override
    {
        calls.push_back("close");
        --openHandles;
    }

    // Calls other than reads and writes, which are only counted.
    std::vector<std::string> calls;
    std::deque<Arrival> input;
    std::string written;
    int reads = 0;
    int writes = 0;
    int discards = 0;
    int opens = 0;
    int openHandles = 0;
    std::set<int> openFailsAt;  // CreateFileA calls (1-based) that fail
    bool openGivesNull = false;
    bool timeoutsFail = false, queuesFail = false, getLineFails = false, setLineFails = false;
    bool writeFails = false;
    int writeAccepts = -1;  // bytes the peer takes before it stalls; -1: no end
    // Once the script has run out, an endless peer sends what this gives on
    // every further read; the read after `readLimit` fails, so that a loop
    // that never stops ends the test instead of hanging it.
    std::function<std::string()> endless;
    int readLimit = 1000000;
    LineClock* clock = nullptr;
    PortTimeouts timeouts{};
    PortLine lineGiven;
    PortLine lineSet;

private:
    bool Charge(uint32_t count, uint32_t done)
    {
        if (clock == nullptr) return true;
        clock->lineBytes += done;
        if (done < count) clock->waitedMs += uint64_t{count} * timeouts.readMultiplier + timeouts.readConstant;
        return true;
    }

    ScopedPortPrimitives m_scope;
};

inline std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// One XMODEM-CRC block as a correct sender makes it.
inline std::string XmodemBlock(uint8_t number, const std::string& data, uint8_t fill = 0x00)
{
    std::string payload = data.substr(0, 128);
    payload.resize(128, static_cast<char>(fill));
    uint16_t crc = 0;
    for (char c : payload) crc = XMD_Crc16(crc, static_cast<uint8_t>(c));
    std::string block = Bytes({XMD_SOH, number, 255 - number});
    block += payload;
    block += static_cast<char>(crc >> 8);
    block += static_cast<char>(crc & 0xFF);
    return block;
}

// The blocks of a whole transfer, numbered from 1, without EOT.
inline std::string XmodemBlocks(const std::string& data, uint8_t fill = 0x00)
{
    std::string out;
    uint8_t number = 1;
    for (size_t at = 0; at < data.size(); at += 128) out += XmodemBlock(number++, data.substr(at, 128), fill);
    return out;
}

template <typename Pipe>
Pipe& OpenedOn(Pipe& pipe, ScriptedPort& port, const char* name = "COM5")
{
    pipe.m_name = name;
    pipe.OpenPort(name);
    port.calls.clear();
    return pipe;
}
