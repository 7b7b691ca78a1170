/* Where the images are linked and where hosts put their data: the one
 * place for these numbers (the build, the simulators' tests and the Wine
 * suites read them from here). */
#ifndef KORVO_FIRMWARE_LAYOUT_H
#define KORVO_FIRMWARE_LAYOUT_H

#define CORTEX_M_LOAD 0x20001000u /* vector table; the applet's own stack ends at its image's end */
#define CORTEX_M_DATA 0x20010000u /* a data block for the CRC applet, up to 15 MiB (128 KiB while the loader runs) */
#define ARM_LOAD 0x00300000u      /* entry point */
#define ARM_DATA 0x00310000u      /* a data block, up to 960 KiB (128 KiB while the loader runs) */
#define MAILBOX_AT(load) ((load) + 0x40u)

/* The loader of the fast serial path (loader/): image, buffers and stack
 * in [load, load + LOADER_SPAN); Cortex-M: vector table at the load address. */
#define CORTEX_M_LOADER_LOAD 0x20030000u
#define ARM_LOADER_LOAD 0x00330000u
#define LOADER_SPAN 0x10000u

/* The application in flash (boot_app.c): where it leaves its sign in RAM. */
#define CORTEX_M_BOOT_SIGN 0x20020000u
#define CORTEX_M_BOOT_STACK 0x20030000u

#endif
