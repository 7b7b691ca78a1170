#include "automation/errors.h"
#include "automation/link_backend.h"
#include "automation/pipe.h"

namespace {

class MonitorLink final : public CLinkBackend {
public:
    uint16_t Open(CPipe&) override { return kStatusNotOpen; }
    void Close(CPipe&) override {}
    uint16_t WriteInt(CPipe&, int32_t, int32_t, int32_t&) override { return kStatusNotOpen; }
    uint16_t WriteShort(CPipe&, int16_t, int32_t, int32_t&) override { return kStatusNotOpen; }
    uint16_t WriteByte(CPipe&, uint8_t, int32_t, int32_t&) override { return kStatusNotOpen; }
    uint16_t WriteData(CPipe&, int32_t, const uint8_t*, int32_t, int32_t&) override { return kStatusNotOpen; }
    uint16_t ReadInt(CPipe&, int32_t*, int32_t, int32_t&) override { return kStatusNotOpen; }
    uint16_t ReadShort(CPipe&, int16_t*, int32_t, int32_t&) override { return kStatusNotOpen; }
    uint16_t ReadByte(CPipe&, uint8_t*, int32_t, int32_t&) override { return kStatusNotOpen; }
    uint16_t ReadData(CPipe&, int32_t, uint8_t*, int32_t, int32_t&) override { return kStatusNotOpen; }
    uint16_t Go(CPipe&, int32_t, int32_t&) override { return kStatusNotOpen; }
};

}  // namespace

CLinkBackend& MonitorBackend()
{
    static MonitorLink link;
    return link;
}
