/*
 * Rebuilds the shared static table on every call, then checksums one block.
 */
#include "crc32.h"

static uint32_t table[256];

uint32_t crc32_block(const uint8_t* p, uint32_t n)
{
    crc32_table(table);
    return crc32_with(table, p, n);
}
