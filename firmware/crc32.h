#ifndef KORVO_FIRMWARE_CRC32_H
#define KORVO_FIRMWARE_CRC32_H
#include <stdint.h>

/* CRC-32 as zlib's crc32, table-driven; the table (256 words) is built at
 * every call, so that images need no initialised data. */
static inline void crc32_table(uint32_t* table)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
}

/* The running form: crc is what an earlier call returned (0 to start). */
static inline uint32_t crc32_update(const uint32_t* table, uint32_t crc, const uint8_t* p, uint32_t n)
{
    uint32_t c = crc ^ 0xFFFFFFFFu;
    while (n--) c = table[(c ^ *p++) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

static inline uint32_t crc32_with(const uint32_t* table, const uint8_t* p, uint32_t n)
{
    return crc32_update(table, 0, p, n);
}

uint32_t crc32_block(const uint8_t* p, uint32_t n);
#endif
