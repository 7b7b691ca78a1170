/* The mailbox through which a host talks to the code it started: at a fixed
 * offset from the load address, written by the host before Go and read back
 * after the code has returned. */
#ifndef KORVO_FIRMWARE_MAILBOX_H
#define KORVO_FIRMWARE_MAILBOX_H
#include <stdint.h>

#define STATUS_DONE 0x600DC0DEu    /* the result is valid */
#define STATUS_RUNNING 0x0000BEEFu /* set on entry; a host that reads it back knows the code started */

struct crc_mailbox {
    volatile uint32_t address; /* in: first byte of the block */
    volatile uint32_t length;  /* in: its length in bytes */
    volatile uint32_t result;  /* out: CRC-32 of the block (as zlib's crc32) */
    volatile uint32_t status;  /* out: STATUS_DONE once result is valid */
    volatile uint32_t rounds;  /* in: how often to compute it (0 counts as 1), to make work longer */
};

struct fill_mailbox {
    volatile uint32_t address;   /* in: first word of the region */
    volatile uint32_t length;    /* in: its length in bytes (whole words are filled) */
    volatile uint32_t pattern;   /* in: the word to store */
    volatile uint32_t status;    /* out: STATUS_DONE once the region is filled */
    volatile uint32_t heartbeat; /* out: counts up for ever after that */
};

#endif
