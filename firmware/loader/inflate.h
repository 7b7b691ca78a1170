/* Raw deflate (RFC 1951) into a bounded buffer. Whatever the stream holds,
 * nothing is written outside [dest, dest + size) and nothing is read past
 * the input's end. Plain C: built for the targets and natively. */
#ifndef KORVO_LOADER_INFLATE_H
#define KORVO_LOADER_INFLATE_H
#include <stdint.h>

enum inflate_result {
    INFLATE_OK = 0,   /* the final block ended; *written bytes produced */
    INFLATE_BAD = 1,  /* not a valid stream (or it ends too early) */
    INFLATE_FULL = 2, /* the stream holds more than size bytes */
};

/* A Huffman code: a table of the next INFLATE_FAST_BITS bits for the short
 * codes, and the canonical form for the long ones. */
#define INFLATE_FAST_BITS 10
struct inflate_code {
    uint16_t count[16];                    /* codes of each length */
    uint16_t symbol[288];                  /* symbols in code order */
    uint16_t fast[1 << INFLATE_FAST_BITS]; /* symbol | length << 9; 0: a longer code, or none */
};

/* The decoder's tables (about 5 KiB), so that the caller decides where
 * they live; nothing in it needs setting up. */
struct inflate_work {
    struct inflate_code lit, dist;
    uint8_t lengths[320];
};

int loader_inflate(struct inflate_work* work, uint8_t* dest, uint32_t size, const uint8_t* src, uint32_t length,
                   uint32_t* written);
#endif
