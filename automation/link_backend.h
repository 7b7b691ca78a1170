#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "automation/errors.h"
#include "automation/pipe.h"

// A block whose size or buffer would make us touch memory the host does not
// own: refused before anything is sent.
inline bool BlockIsUsable(const uint8_t* data, int32_t size) { return size >= 0 && (data != nullptr || size == 0); }

// What a block transfer ends with. A non-zero status is a link failure, as
// for every operation; with a zero status, `code` is what the method reports:
// 0, or 61444 when a serial transfer gave up after its tries.
struct BlockResult {
    uint16_t status;
    int32_t code;
};

inline BlockResult BlockStatus(uint16_t status) { return {status, kErrNone}; }

// The work that the methods do for one kind of pipe. The frame picks the
// backend by the pipe's kind, and each kind has one pipe class, so a backend
// may take the pipe as that class. Each operation returns a 16-bit status; a
// non-zero status makes the calling method close the pipe and fail with
// 61445. An operation may also raise CERRORTarget (61445, pipe kept).
class CLinkBackend {
public:
    // The kind's opening sequence; non-zero: the caller closes the pipe.
    virtual uint16_t Open(CPipe& pipe) = 0;
    // The kind's part of QN37Boot_Close, before the pipe leaves the registry.
    virtual void Close(CPipe& pipe) = 0;

    virtual uint16_t WriteInt(CPipe& pipe, int32_t value, int32_t address) = 0;
    virtual uint16_t WriteShort(CPipe& pipe, int16_t value, int32_t address) = 0;
    virtual uint16_t WriteByte(CPipe& pipe, uint8_t value, int32_t address) = 0;
    virtual BlockResult WriteData(CPipe& pipe, int32_t address, const uint8_t* data, int32_t size) = 0;
    virtual uint16_t ReadInt(CPipe& pipe, int32_t* value, int32_t address) = 0;
    virtual uint16_t ReadShort(CPipe& pipe, int16_t* value, int32_t address) = 0;
    virtual uint16_t ReadByte(CPipe& pipe, uint8_t* value, int32_t address) = 0;
    virtual BlockResult ReadData(CPipe& pipe, int32_t address, uint8_t* data, int32_t size) = 0;
    virtual uint16_t Go(CPipe& pipe, int32_t address) = 0;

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

constexpr size_t kLinkKinds = kPipeProbe + 1;

// One backend per pipe kind, indexed by the kind; a null entry refuses the
// kind (61445).
using LinkBackends = std::array<CLinkBackend*, kLinkKinds>;

// What every object is wired to.
struct KorvoServices {
    LinkBackends links;
    CProbeSpeed* probeSpeed;
    CDeviceScanner* scanner;
};

// The product's own backends, each defined by its subsystem.
CLinkBackend& SerialBackend();
CLinkBackend& UsbBackend();
CLinkBackend& ProbeBackend();
CProbeSpeed& ProbeSpeed();
CDeviceScanner& DeviceScanner();
