/* A flash algorithm to start your own from (README.md, "A flash algorithm
 * of your own"): the simulated controller again, but programming through
 * its page latch, as most real controllers want their data. Change the
 * register block, the commands and the device record for your chip. */
#include "flash_algo.h"
#include "flash_controller.h"

#define REG(offset) (*(volatile uint32_t*)(FC_BASE_CORTEX_M + (offset)))

DEVICE_RECORD const struct FlashDevice FlashDevice = {
    FLASH_DRV_VERS,
    "Example: KORVO NOR through the latch", /* DevName */
    ONCHIP,                                 /* DevType */
    0x00000000,                             /* DevAdr */
    0x00080000,                             /* szDev: 512 KiB */
    256,                                    /* szPage */
    0,                                      /* Res */
    0xFF,                                   /* valEmpty */
    10,                                     /* toProg, ms */
    200,                                    /* toErase, ms */
    {{0x1000, 0x00000}, {0x10000, 0x10000}, {SECTOR_END}},
};

static int Run(uint32_t op)
{
    uint32_t status;
    REG(FC_CMD) = FC_KEY | op;
    while ((status = REG(FC_STATUS)) & FC_BUSY) {
    }
    REG(FC_STATUS) = FC_DONE | FC_ERRORS;
    return (int)(status & FC_ERRORS);
}

int Init(uint32_t adr, uint32_t clk, uint32_t fnc)
{
    (void)adr, (void)clk, (void)fnc;
    REG(FC_STATUS) = FC_DONE | FC_ERRORS;
    return 0;
}

int UnInit(uint32_t fnc)
{
    (void)fnc;
    return 0;
}

int EraseSector(uint32_t adr)
{
    REG(FC_ADDR) = adr;
    return Run(FC_OP_ERASE_SECTOR);
}

/* The host hands at most one page, page-aligned, padded to whole words. */
int ProgramPage(uint32_t adr, uint32_t sz, const uint8_t* buf)
{
    const uint32_t words = (sz + 3u) / 4u;
    volatile uint32_t* latch = &REG(FC_LATCH + (adr & 0xFFu));
    for (uint32_t i = 0; i < words; ++i)
        latch[i] = (uint32_t)buf[4 * i] | (uint32_t)buf[4 * i + 1] << 8 | (uint32_t)buf[4 * i + 2] << 16 |
                   (uint32_t)buf[4 * i + 3] << 24;
    REG(FC_ADDR) = adr;
    REG(FC_LEN) = words * 4u;
    return Run(FC_OP_PROGRAM_LATCH);
}
