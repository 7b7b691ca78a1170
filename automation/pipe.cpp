#include "automation/pipe.h"

uint16_t CPipe::CountedRead(uint8_t* buffer, int32_t count)
{
    uint16_t status = Read(buffer, count);
    if (status == 0) m_bytesRead += count;
    return status;
}

uint16_t CPipe::CountedWrite(const uint8_t* buffer, int32_t count)
{
    uint16_t status = Write(buffer, count);
    if (status == 0) m_bytesWritten += count;
    return status;
}
