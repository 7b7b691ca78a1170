#ifndef KORVO_FIRMWARE_CRC32_H
#define KORVO_FIRMWARE_CRC32_H
#include <stdint.h>
uint32_t crc32_block(const uint8_t* p, uint32_t n);
#endif
