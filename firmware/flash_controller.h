/* The simulated boards' flash controller: where its register block is and
 * what its registers mean. The algorithms in this folder and the host tool
 * read the numbers here. */
#ifndef KORVO_FIRMWARE_FLASH_CONTROLLER_H
#define KORVO_FIRMWARE_FLASH_CONTROLLER_H

#define FC_BASE_CORTEX_M 0x40010000u
#define FC_BASE_ARM 0xF0010000u
#define FC_REGION_STRIDE 0x2000u /* the block of flash region n is at base + n * stride */

#define FLASH_BASE_CORTEX_M 0x00000000u
#define FLASH_BASE_ARM 0x01000000u

#define CHIPID_CORTEX_M 0x4B570001u /* defaults of the simulated boards */
#define CHIPID_ARM 0x4B570101u

/* Register offsets. */
#define FC_CHIPID 0x00u
#define FC_STATUS 0x04u /* bit 0 read-only, the others write 1 to clear */
#define FC_CMD 0x08u
#define FC_ADDR 0x0Cu
#define FC_SRC 0x10u
#define FC_LEN 0x14u
#define FC_PAGE_SIZE 0x18u
#define FC_FLASH_BASE 0x1Cu
#define FC_FLASH_SIZE 0x20u
#define FC_LOCK0 0x40u  /* LOCKn bit i locks sector 32n + i */
#define FC_LATCH 0x400u /* the page latch, write-only */

/* STATUS bits. */
#define FC_BUSY 0x01u
#define FC_DONE 0x02u
#define FC_ELOCK 0x04u
#define FC_EERASE 0x08u
#define FC_EPROG 0x10u
#define FC_ECMD 0x20u
#define FC_ERRORS (FC_ELOCK | FC_EERASE | FC_EPROG | FC_ECMD)

/* CMD: the key in the top byte, the operation below. */
#define FC_KEY 0x5A000000u
#define FC_OP_ERASE_SECTOR 1u
#define FC_OP_ERASE_CHIP 2u
#define FC_OP_PROGRAM_LATCH 3u
#define FC_OP_PROGRAM_RAM 4u
#define FC_OP_LATCH_CLEAR 5u

#endif
