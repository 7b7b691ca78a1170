#pragma once
// What the commands need of the DLL. One implementation drives any object
// with the IKORVODLL vtable (object_session.h); the two builds differ only in
// how they obtain that object (session_com_win32.cpp, session_native.cpp).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Session {
public:
    virtual ~Session() = default;
    virtual std::vector<std::string> Scan() = 0;
    virtual int Open(const std::string& name) = 0;  // the handle; 0 when the device did not open
    virtual void Close(int handle) = 0;
    // The rest return the DLL's err_code. Widths are 8, 16 or 32 bits.
    virtual int Read(int handle, uint32_t address, int width, uint32_t& value) = 0;
    virtual int Write(int handle, uint32_t address, int width, uint32_t value) = 0;
    virtual int ReadBlock(int handle, uint32_t address, uint8_t* data, uint32_t size) = 0;
    virtual int WriteBlock(int handle, uint32_t address, const uint8_t* data, uint32_t size) = 0;
    virtual int Go(int handle, uint32_t address) = 0;
    virtual void UsbCommType(int type) = 0;
    virtual void JlinkInterface(int type) = 0;
    virtual void JlinkSpeed(int handle, int speed) = 0;
    virtual void JlinkTimeout(int units) = 0;

    // The DLL's trace lines of the last Scan or Open, where the session can
    // see them: they tell what the err_codes do not (a board that did not
    // answer, probes left out of the list).
    virtual std::vector<std::string> LastTraces() const { return {}; }
    // "1.0.0.2 (where it was loaded from)", or why there is none.
    virtual std::string DllVersion() = 0;
};

struct SessionRequest {
    bool verbose = false;
    bool trace = false;  // mirror the DLL's traces to standard error
    std::string device;  // --device as given, empty without
};

// Thrown by a session factory that cannot reach the DLL at all.
struct SessionError {
    std::string message;
};
