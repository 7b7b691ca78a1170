#pragma once
// The loader's link over a FakeTarget's memory, for the command layer's
// tests: calls logged in the target's call log ("Link ..."), blocks
// confirmed as the real link confirms them, a rate settled or not, and
// injected failures.
#include <algorithm>
#include <string>
#include <vector>

#include "fake_session.h"
#include "tool/fast_link.h"
#include "tool/flash_sequence.h"

struct FakeLoader {
    uint32_t baud = 921600;             // what the rates settle at; 0: none held
    std::vector<std::string> steps;     // what the negotiation says
    bool answers = true;                // false: the opener throws
    int failCall = -1;                  // the n-th block (0-based) of any transfer fails ...
    std::string failure = "the serial port failed: the device was removed";
    bool unanswered = false;            // ... as a loader that did not answer
    uint32_t lower = 0;                 // the rate a step down settles at; 0: none holds
    std::map<uint32_t, uint8_t> corruptOnWrite;
    std::vector<std::string> ports;     // the ports opened
    uint32_t blockBytes = 32 * 1024;    // a write's block, as the loader's blockMax
    uint32_t readBytes = 4092;
};

class FakeLink final : public FastLink {
public:
    FakeLink(FakeTarget& target, FakeLoader& loader) : m_t(target), m_l(loader) {}

    uint32_t Baud() const override { return m_l.baud; }
    void Write(uint32_t address, const uint8_t* data, uint32_t size, const Progress& progress) override
    {
        Log(Format("Link Write 0x%08X %u", address, size));
        for (uint32_t done = 0; done < size;) {
            const uint32_t n = std::min(m_l.blockBytes, size - done);
            Block(n);
            for (uint32_t i = 0; i < n; ++i) {
                auto bad = m_l.corruptOnWrite.find(address + done + i);
                m_t.memory[address + done + i] = bad != m_l.corruptOnWrite.end() ? bad->second : data[done + i];
            }
            done += n;
            if (progress) progress(n);
        }
    }
    void Read(uint32_t address, uint8_t* out, uint32_t size, const Progress& progress) override
    {
        Log(Format("Link Read 0x%08X %u", address, size));
        for (uint32_t done = 0; done < size;) {
            const uint32_t n = std::min(m_l.readBytes, size - done);
            Block(n);
            for (uint32_t i = 0; i < n; ++i) out[done + i] = Byte(address + done + i);
            done += n;
            if (progress) progress(n);
        }
    }
    uint32_t Crc32(uint32_t address, uint32_t size) override
    {
        Log(Format("Link Crc32 0x%08X %u", address, size));
        Block(0);
        std::vector<uint8_t> bytes(size);
        for (uint32_t i = 0; i < size; ++i) bytes[i] = Byte(address + i);
        return HostCrc32(bytes.data(), size);
    }
    uint32_t Go(uint32_t address, uint32_t timeoutMs) override
    {
        Log(Format("Link Go 0x%08X %u", address, timeoutMs));
        Block(0);
        return 0;
    }
    void Return() override
    {
        Log("Link Return");
        Block(0);
    }
    uint32_t StepDown(const std::function<void(const std::string&)>&) override
    {
        Log("Link StepDown");
        if (m_l.lower != 0) m_l.baud = m_l.lower;
        return m_l.lower;
    }
    FastFigures Figures() const override { return m_figures; }

private:
    void Log(const std::string& line) { m_t.calls.push_back(line); }
    uint8_t Byte(uint32_t address) const
    {
        auto it = m_t.memory.find(address);
        return it == m_t.memory.end() ? 0xFF : it->second;
    }
    // Each frame's figures: 10 bytes of framing around what it moves.
    void Block(uint32_t bytes)
    {
        if (m_calls++ == m_l.failCall) throw FastLinkError{m_l.failure, m_l.unanswered};
        m_figures.frames += 1;
        m_figures.sent += bytes + 10;
        m_figures.payload += bytes;
    }

    FakeTarget& m_t;
    FakeLoader& m_l;
    FastFigures m_figures;
    int m_calls = 0;
};

// An opener over the fake; the tests read in the call log that the loader
// was written and started before it.
inline FastLinkOpener FakeLinks(FakeTarget& target, FakeLoader& loader)
{
    return [&target, &loader](const std::string& port, const std::vector<uint32_t>& rates,
                              const std::function<void(const std::string&)>& say) -> std::unique_ptr<FastLink> {
        std::string line = "Link Open " + port;
        for (uint32_t r : rates) line += " " + std::to_string(r);
        target.calls.push_back(line);
        loader.ports.push_back(port);
        if (!loader.answers) throw FastLinkError{"the loader did not answer HELLO after 6 tries at 115200 baud"};
        for (const std::string& step : loader.steps) say(step);
        return std::make_unique<FakeLink>(target, loader);
    };
}
