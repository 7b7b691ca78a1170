/* Flash algorithm for the simulated boards' controller (flash_controller.h):
 * one source, built for Cortex-M (Thumb) and for ARM7/ARM9 (ARM state).
 * The build sets the controller's block (FC), the flash it serves (BASE,
 * SIZE) and the device's name (NAME). Position independent, no writable
 * data: every call starts from the controller's registers. */
#include "flash_algo.h"
#include "flash_controller.h"

#define REG(offset) (*(volatile uint32_t*)(FC + (offset)))
#define FAMILY_MASK 0xFFFF0000u

DEVICE_RECORD const struct FlashDevice FlashDevice = {
    FLASH_DRV_VERS,
    NAME,
    ONCHIP,
    BASE,
    SIZE,
    256,
    0,
    0xFF,
    TO_PROG,
    TO_ERASE,
    {{0x1000, 0x00000}, {0x10000, 0x10000}, {SECTOR_END}},
};

/* Waits for the controller; 0, or the error bits of the command. */
static int Finish(void)
{
    uint32_t status;
    while ((status = REG(FC_STATUS)) & FC_BUSY) {
    }
    REG(FC_STATUS) = FC_DONE | FC_ERRORS;
    return (int)(status & FC_ERRORS);
}

static int Command(uint32_t op)
{
    REG(FC_CMD) = FC_KEY | op;
    return Finish();
}

int Init(uint32_t adr, uint32_t clk, uint32_t fnc)
{
    (void)clk;
    (void)fnc;
    if ((REG(FC_CHIPID) & FAMILY_MASK) != (CHIPID_CORTEX_M & FAMILY_MASK)) return 1;
    if (REG(FC_FLASH_BASE) != adr) return 2;
    while (REG(FC_STATUS) & FC_BUSY) {
    }
    REG(FC_STATUS) = FC_DONE | FC_ERRORS;
    return 0;
}

int UnInit(uint32_t fnc)
{
    (void)fnc;
    return 0;
}

int EraseChip(void) { return Command(FC_OP_ERASE_CHIP); }

int EraseSector(uint32_t adr)
{
    REG(FC_ADDR) = adr;
    return Command(FC_OP_ERASE_SECTOR);
}

/* Page by page straight from the host's buffer; a size that is not whole
 * words takes the buffer's next bytes along, which hosts pad. */
int ProgramPage(uint32_t adr, uint32_t sz, const uint8_t* buf)
{
    const uint32_t page = REG(FC_PAGE_SIZE);
    sz = (sz + 3u) & ~3u;
    while (sz != 0) {
        uint32_t n = page - (adr & (page - 1u));
        if (n > sz) n = sz;
        REG(FC_ADDR) = adr;
        REG(FC_SRC) = (uint32_t)buf;
        REG(FC_LEN) = n;
        const int err = Command(FC_OP_PROGRAM_RAM);
        if (err != 0) return err;
        adr += n;
        buf += n;
        sz -= n;
    }
    return 0;
}

uint32_t Verify(uint32_t adr, uint32_t sz, const uint8_t* buf)
{
    const volatile uint8_t* flash = (const volatile uint8_t*)adr;
    for (uint32_t i = 0; i < sz; ++i)
        if (flash[i] != buf[i]) return adr + i;
    return adr + sz;
}

int BlankCheck(uint32_t adr, uint32_t sz, uint8_t pat)
{
    const volatile uint8_t* flash = (const volatile uint8_t*)adr;
    for (uint32_t i = 0; i < sz; ++i)
        if (flash[i] != pat) return 1;
    return 0;
}
