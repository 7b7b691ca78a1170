/* The resident runner: calls a function of a flash algorithm for a host
 * that can only write memory, start code and read memory. Layout of its
 * image and mailbox, for the runner's assembly and for hosts. */
#ifndef KORVO_FIRMWARE_RUNNER_H
#define KORVO_FIRMWARE_RUNNER_H

/* The image (built at 0, placed anywhere on a 4-byte boundary):
 * +0x00  Cortex-M: vector table (SP, reset, NMI, HardFault), filled in by
 *        the host for where it placed the image; ARM: the entry point
 * +0x20  offsets from the image's start (bit 0 set for Thumb code):
 *        the entry, the CRC-32 function, the fault handler
 * +0x40  the mailbox
 * +0x80  code; the image ends before RUNNER_SIZE */
#define RUNNER_DESC_ENTRY 0x20
#define RUNNER_DESC_CRC 0x24
#define RUNNER_DESC_FAULT 0x28
#define RUNNER_MAILBOX 0x40
#define RUNNER_SIZE 0x400

/* Mailbox, 32-bit words, offsets from its start. The runner calls
 * function(r0, r1, r2, r3) with r9 and sp as given, COUNT times (0 counts
 * as 1), adding STEP to r0 and r2 after each call that returned 0, and
 * stops at the first call that did not. */
#define MB_FUNCTION 0x00 /* in: address to call, bit 0 set for Thumb code */
#define MB_R0 0x04       /* in; out: r0 of the last call made */
#define MB_R1 0x08
#define MB_R2 0x0C /* in; out: r2 of the last call made */
#define MB_R3 0x10
#define MB_R9 0x14     /* in: static base */
#define MB_SP 0x18     /* in: top of the stack for the calls */
#define MB_COUNT 0x1C  /* in: calls to make */
#define MB_STEP 0x20   /* in: added to r0 and r2 between calls */
#define MB_RESULT 0x24 /* out: what the last call returned in r0 */
#define MB_CALLS 0x28  /* out: calls made */
#define MB_STATUS 0x2C /* out: RUNNER_RUNNING from the start, RUNNER_DONE at the end */
#define MB_BYTES 0x30

#define RUNNER_RUNNING 0x0000BEEF
#define RUNNER_DONE 0x600DC0DE

#endif
