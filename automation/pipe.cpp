#include "automation/pipe.h"

namespace {
// The counters wrap as 32-bit values: a long-running host passes 2 GiB, and
// overflowing a signed add would be undefined.
void Add(int32_t& counter, int32_t count)
{
    counter = static_cast<int32_t>(static_cast<uint32_t>(counter) + static_cast<uint32_t>(count));
}
}  // namespace

uint16_t CPipe::CountedRead(uint8_t* buffer, int32_t count)
{
    uint16_t status = Read(buffer, count);
    if (status == 0) CountRead(count);
    return status;
}

void CPipe::CountRead(int32_t count) { Add(m_bytesRead, count); }

uint16_t CPipe::CountedWrite(const uint8_t* buffer, int32_t count)
{
    uint16_t status = Write(buffer, count);
    if (status == 0) Add(m_bytesWritten, count);
    return status;
}
