#pragma once
// A session over a simulated target for the command layer's tests: sparse
// memory, the devices a scan lists, injected failures, and a log of every
// call in the order the tool made it.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "automation/errors.h"
#include "tests/support/format.h"
#include "tool/session.h"

struct FakeTarget {
    std::vector<std::string> devices;
    std::set<std::string> refused;       // names whose Open gives no handle
    std::map<uint32_t, uint8_t> memory;  // never-written bytes read as 0xFF
    std::vector<std::string> calls;
    int failBlockCall = -1;                      // the n-th block call (0-based) fails ...
    int failErr = kErrLink;                      // ... with this err_code
    bool failureCloses = true;                   // ... and the DLL closes the link
    std::map<uint32_t, uint8_t> corruptOnWrite;  // what a block write stores instead
    int goErr = 0;                               // what Go returns; a 61445 closes the link
    std::vector<std::string> scanTraces;                       // what the DLL traces during a scan
    std::map<std::string, std::vector<std::string>> openTraces;  // ... during the open of a name
    double* clock = nullptr;                     // advanced by each block call
    double secondsPerBlock = 0;
    int sessions = 0;
};

class FakeSession final : public Session {
public:
    explicit FakeSession(FakeTarget& target) : m_t(target) { ++m_t.sessions; }

    std::vector<std::string> Scan() override
    {
        Log("Scan");
        m_traces = m_t.scanTraces;
        return m_t.devices;
    }
    int Open(const std::string& name) override
    {
        const int handle = m_t.refused.count(name) ? 0 : 7;
        m_open = handle != 0;
        Log("Open " + name + " -> " + std::to_string(handle));
        auto said = m_t.openTraces.find(name);
        m_traces = said == m_t.openTraces.end() ? std::vector<std::string>{} : said->second;
        return handle;
    }
    void Close(int handle) override
    {
        Log("Close " + std::to_string(handle));
        m_open = false;
    }
    int Read(int handle, uint32_t address, int width, uint32_t& value) override
    {
        Log(Format("Read%d 0x%08X", width, address));
        if (int err = Frame(handle, address, width / 8)) return err;
        value = 0;
        for (int i = width / 8 - 1; i >= 0; --i) value = value << 8 | Byte(address + static_cast<uint32_t>(i));
        return 0;
    }
    int Write(int handle, uint32_t address, int width, uint32_t value) override
    {
        Log(Format("Write%d 0x%08X 0x%X", width, address, value));
        if (int err = Frame(handle, address, width / 8)) return err;
        for (int i = 0; i < width / 8; ++i)
            m_t.memory[address + static_cast<uint32_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
        return 0;
    }
    int ReadBlock(int handle, uint32_t address, uint8_t* data, uint32_t size) override
    {
        Log(Format("ReadBlock 0x%08X %u", address, size));
        if (int err = BlockFrame(handle, address)) return err;
        for (uint32_t i = 0; i < size; ++i) data[i] = Byte(address + i);
        return 0;
    }
    int WriteBlock(int handle, uint32_t address, const uint8_t* data, uint32_t size) override
    {
        Log(Format("WriteBlock 0x%08X %u", address, size));
        if (int err = BlockFrame(handle, address)) return err;
        for (uint32_t i = 0; i < size; ++i) {
            auto bad = m_t.corruptOnWrite.find(address + i);
            m_t.memory[address + i] = bad != m_t.corruptOnWrite.end() ? bad->second : data[i];
        }
        return 0;
    }
    int Go(int handle, uint32_t address) override
    {
        Log(Format("Go 0x%08X", address));
        if (int err = Frame(handle, address, 1)) return err;
        if (m_t.goErr == kErrLink) m_open = false;
        return m_t.goErr;
    }
    void UsbCommType(int type) override { Log("UsbCommType " + std::to_string(type)); }
    void JlinkInterface(int type) override { Log("JlinkInterface " + std::to_string(type)); }
    void JlinkSpeed(int handle, int speed) override
    {
        Log("JlinkSpeed " + std::to_string(handle) + " " + std::to_string(speed));
    }
    void JlinkTimeout(int units) override { Log("JlinkTimeout " + std::to_string(units)); }
    std::vector<std::string> LastTraces() const override { return m_traces; }
    std::string DllVersion() override { return "1.0.0.2 (fake)"; }

private:
    void Log(const std::string& line) { m_t.calls.push_back(line); }
    uint8_t Byte(uint32_t address) const
    {
        auto it = m_t.memory.find(address);
        return it == m_t.memory.end() ? 0xFF : it->second;
    }
    // As the DLL's frame: the handle, then the alignment, before any traffic.
    int Frame(int handle, uint32_t address, int alignment)
    {
        if (!m_open || handle != 7) return kErrBadHandle;
        if (address % static_cast<uint32_t>(alignment) != 0) return kErrMisaligned;
        return 0;
    }
    int BlockFrame(int handle, uint32_t address)
    {
        if (int err = Frame(handle, address, 1)) return err;
        if (m_t.clock) *m_t.clock += m_t.secondsPerBlock;
        if (m_blockCalls++ == m_t.failBlockCall) {
            if (m_t.failureCloses && m_t.failErr == kErrLink) m_open = false;
            return m_t.failErr;
        }
        return 0;
    }

    FakeTarget& m_t;
    bool m_open = false;
    int m_blockCalls = 0;
    std::vector<std::string> m_traces;
};
