/* The runner's CRC-32 of a block, for verifying what was programmed
 * without reading it back. Position independent: the table goes where the
 * host says (1 KiB, word aligned). */
#include "crc32.h"

uint32_t runner_crc32(const uint8_t* p, uint32_t n, uint32_t* table);

uint32_t runner_crc32(const uint8_t* p, uint32_t n, uint32_t* table)
{
    crc32_table(table);
    return crc32_with(table, p, n);
}
