/* A flash algorithm in the CMSIS-Pack form: the functions a host calls
 * (arguments in r0-r3, result in r0) and the device record it reads from
 * the section "DevDscr". Include it in an algorithm of your own and link
 * with flm.ld (README.md, "Flash algorithms"). */
#ifndef KORVO_FIRMWARE_FLASH_ALGO_H
#define KORVO_FIRMWARE_FLASH_ALGO_H
#include <stdint.h>

#define FLASH_DRV_VERS 0x0101u /* version of the record's layout, as hosts expect it */
#define SECTOR_NUM 512         /* room for sector runs in the record */
#define SECTOR_END 0xFFFFFFFFu, 0xFFFFFFFFu

enum DeviceType { UNKNOWN = 0, ONCHIP = 1, EXT8BIT = 2, EXT16BIT = 3, EXT32BIT = 4, EXTSPI = 5 };

struct FlashSectors {
    uint32_t szSector;  /* size of each sector of the run */
    uint32_t AddrSector; /* start of the run, from DevAdr */
};

struct FlashDevice {
    uint16_t Vers;
    char DevName[128];
    uint16_t DevType;
    uint32_t DevAdr;   /* flash base */
    uint32_t szDev;    /* flash size */
    uint32_t szPage;   /* programming page size */
    uint32_t Res;
    uint8_t valEmpty;  /* content of erased memory */
    uint32_t toProg;   /* time-out of one ProgramPage, ms */
    uint32_t toErase;  /* time-out of one EraseSector, ms */
    struct FlashSectors sectors[SECTOR_NUM];
};

/* Function codes of Init and UnInit. */
#define FLASH_ERASE 1
#define FLASH_PROGRAM 2
#define FLASH_VERIFY 3

int Init(uint32_t adr, uint32_t clk, uint32_t fnc);
int UnInit(uint32_t fnc);
int EraseChip(void);
int EraseSector(uint32_t adr);
int ProgramPage(uint32_t adr, uint32_t sz, const uint8_t* buf);
uint32_t Verify(uint32_t adr, uint32_t sz, const uint8_t* buf);
int BlankCheck(uint32_t adr, uint32_t sz, uint8_t pat);

#define DEVICE_RECORD __attribute__((section("DevDscr"), used))

#endif
