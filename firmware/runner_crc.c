/* The runner's CRC-32 (as zlib's crc32) of a block, for verifying what was
 * programmed without reading it back. Position independent: the table goes
 * where the host says (1 KiB, word aligned). */
#include <stdint.h>

uint32_t runner_crc32(const uint8_t* p, uint32_t n, uint32_t* table);

uint32_t runner_crc32(const uint8_t* p, uint32_t n, uint32_t* table)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uint32_t c = 0xFFFFFFFFu;
    while (n--) c = table[(c ^ *p++) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}
