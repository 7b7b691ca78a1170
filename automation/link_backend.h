#pragma once
#include <cstdint>

class CPipe;

// A block whose size or buffer would make us touch memory the host does not
// own: refused before anything is sent.
inline bool BlockIsUsable(const uint8_t* data, int32_t size) { return size >= 0 && (data != nullptr || size == 0); }

// The work that the methods do for one kind of pipe: the boot monitor's
// command set for kinds 0 and 1, the probe for kind 2. Each operation returns
// a 16-bit status; a non-zero status makes the calling method close the pipe
// and fail with 61445. An operation may also raise CERRORTarget (61445, pipe
// kept) or store another code, such as 61444, into `pending`.
class CLinkBackend {
public:
    // The kind's opening sequence; non-zero: the caller closes the pipe.
    virtual uint16_t Open(CPipe& pipe) = 0;
    // The kind's part of QN37Boot_Close, before the pipe leaves the registry.
    virtual void Close(CPipe& pipe) = 0;

    virtual uint16_t WriteInt(CPipe& pipe, int32_t value, int32_t address, int32_t& pending) = 0;
    virtual uint16_t WriteShort(CPipe& pipe, int16_t value, int32_t address, int32_t& pending) = 0;
    virtual uint16_t WriteByte(CPipe& pipe, uint8_t value, int32_t address, int32_t& pending) = 0;
    virtual uint16_t WriteData(CPipe& pipe, int32_t address, const uint8_t* data, int32_t size,
                               int32_t& pending) = 0;
    virtual uint16_t ReadInt(CPipe& pipe, int32_t* value, int32_t address, int32_t& pending) = 0;
    virtual uint16_t ReadShort(CPipe& pipe, int16_t* value, int32_t address, int32_t& pending) = 0;
    virtual uint16_t ReadByte(CPipe& pipe, uint8_t* value, int32_t address, int32_t& pending) = 0;
    virtual uint16_t ReadData(CPipe& pipe, int32_t address, uint8_t* data, int32_t size, int32_t& pending) = 0;
    virtual uint16_t Go(CPipe& pipe, int32_t address, int32_t& pending) = 0;

protected:
    ~CLinkBackend() = default;
};

// The device scan behind QN37Boot_Scan.
class CDeviceScanner {
public:
    virtual void Scan(unsigned char** list) = 0;

protected:
    ~CDeviceScanner() = default;
};

// The probe's interface speed, for QN37Boot_JlinkSetSpeed on a kind-2 pipe.
class CProbeSpeed {
public:
    virtual void SetSpeed(CPipe& pipe, int32_t speed) = 0;

protected:
    ~CProbeSpeed() = default;
};

// What every object is wired to.
struct KorvoServices {
    CLinkBackend* monitor;
    CLinkBackend* probe;
    CProbeSpeed* probeSpeed;
    CDeviceScanner* scanner;
};

// The product's own backends, each defined by its subsystem.
CLinkBackend& MonitorBackend();
CLinkBackend& ProbeBackend();
CProbeSpeed& ProbeSpeed();
CDeviceScanner& DeviceScanner();
