#pragma once
#include <cstdint>

// Error codes stored through err_code.
enum : int32_t {
    kErrNone = 0,
    kErrBadHandle = 61441,      // 0xF001: handle names no registered pipe
    kErrMisaligned = 61442,     // 0xF002: address not aligned to the access width
    kErrBlockTransfer = 61444,  // 0xF004: serial block transfer failed for good
    kErrLink = 61445,           // 0xF005: a link failure ended the method
};

// 16-bit statuses of pipe, registry and probe operations; callers test only
// whether the low 16 bits are zero.
enum : uint16_t {
    kStatusOk = 0,
    kStatusNotOpen = 0x8000,
    kStatusNotRegistered = 0x8003,
    kStatusReadTimeout = 0x8010,
    kStatusWriteTimeout = 0x8020,
    kStatusBadArgument = 0x8080,
    kStatusRunTimeout = 0xD080,
};

class CFCError {
public:
    virtual ~CFCError() = default;
};

// The one exception of the system: carries nothing, the catcher supplies 61445.
class CERRORTarget : public CFCError {};
