#pragma once
#include <cstdint>

#include "automation/pipe.h"

// Kind 2: a J-Link probe reached through the probe library.
class CJlinkPipe final : public CPipe {
public:
    CJlinkPipe();
    virtual ~CJlinkPipe();
    // Fills g_jlinkCount and g_jlinkSerial; 0 or 0x8000.
    uint16_t GetEmulatorList();
};

constexpr int kMaxListedProbes = 12;
extern uint32_t g_jlinkCount;
extern uint32_t g_jlinkSerial[kMaxListedProbes];
extern int32_t g_jlinkIndex;
