#pragma once
// A session over the IKORVODLL vtable, called exactly as a customer's host
// calls it. The object is borrowed: whoever made it releases it.
#include <functional>

#include "automation/korvodll_interface.h"
#include "tool/session.h"

class ObjectSession : public Session {
public:
    explicit ObjectSession(IKORVODLL* object) : m_object(object) {}

    std::vector<std::string> Scan() override;
    int Open(const std::string& name) override;
    void Close(int handle) override;
    int Read(int handle, uint32_t address, int width, uint32_t& value) override;
    int Write(int handle, uint32_t address, int width, uint32_t value) override;
    int ReadBlock(int handle, uint32_t address, uint8_t* data, uint32_t size) override;
    int WriteBlock(int handle, uint32_t address, const uint8_t* data, uint32_t size) override;
    int Go(int handle, uint32_t address) override;
    void UsbCommType(int type) override;
    void JlinkInterface(int type) override;
    void JlinkSpeed(int handle, int speed) override;
    void JlinkTimeout(int units) override;
    std::vector<std::string> LastTraces() const override { return m_traces; }

    // Room that the scan's list gets: more entries than 12 probes and every
    // port a machine has, each big enough for a port name of 259 characters.
    static constexpr int kScanEntries = 256;
    static constexpr int kScanEntryRoom = 260;

protected:
    // Runs `call` and returns the DLL's trace lines meanwhile; each build
    // sees them its own way.
    virtual std::vector<std::string> Watch(const std::function<void()>& call)
    {
        call();
        return {};
    }

private:
    IKORVODLL* m_object;
    std::vector<std::string> m_traces;
};
