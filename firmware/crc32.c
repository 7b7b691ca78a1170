#include "crc32.h"

/* Table-driven; the table is built at every call, so that the image needs
 * no initialised data and a host loads it as it is. */
static uint32_t table[256];

uint32_t crc32_block(const uint8_t* p, uint32_t n)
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
