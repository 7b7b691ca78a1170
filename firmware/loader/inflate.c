/* Raw deflate decoder. The bit reader keeps at least 25 bits in a 32-bit
 * word; past the input's end it shifts in zero bytes and counts them, and a
 * stream that used any of them is refused. Codes of up to INFLATE_FAST_BITS
 * bits come from one table look-up; longer ones are decoded bit by bit from
 * the canonical counts. */
#include "inflate.h"

#include <string.h>

/* These tables are narrower than the fast array; build clears and fills only the first 1 << bits
   slots, so each look-up must mask with the width used to build. */
#define DIST_FAST_BITS 8
#define LENGTHS_FAST_BITS 7

/* A match length is the base plus extra bits: symbol 266 has index 9, so 13 plus one bit, 13 or
   14. */
static const uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                         31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
static const uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const uint16_t dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                       193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static const uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
static const uint8_t lengths_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

/* Builds the code for lengths[0, n). An over-subscribed set is refused;
 * an incomplete one only where deflate allows it: a single code of one bit
 * (or none at all) for literals and distances, never for code lengths. */
static int build(struct inflate_code* c, const uint8_t* lengths, unsigned n, unsigned fast_bits, int complete)
{
    /* next[len] is the place in symbol for the next code of that length. Lengths {2, 1, 3, 3} give
       next[1] = 0, next[2] = 1, next[3] = 2, and so symbol = {1, 0, 2, 3}. */
    uint16_t next[16];
    memset(c->count, 0, sizeof c->count);
    for (unsigned s = 0; s < n; ++s) c->count[lengths[s]]++;
    /* Length 0 means an unused symbol, which must not count as a code. */
    c->count[0] = 0;
    int left = 1;
    unsigned codes = 0;
    next[1] = 0;
    for (unsigned len = 1; len < 16; ++len) {
        /* left is the number of codes still free at this length; one more bit doubles it. Counts
           1, 1, 2 leave 1, 1, 0. */
        left = 2 * left - c->count[len];
        if (left < 0) return -1;
        codes += c->count[len];
        if (len < 15) next[len + 1] = (uint16_t)(next[len] + c->count[len]);
    }
    if (left > 0 && (complete || !(codes == 0 || (codes == 1 && c->count[1] == 1)))) return -1;
    for (unsigned s = 0; s < n; ++s)
        if (lengths[s]) c->symbol[next[lengths[s]]++] = (uint16_t)s;

    const unsigned slots = 1u << fast_bits;
    /* Zero can mark an empty slot because a real entry has a length of at least 1 and so is at
       least 512. */
    memset(c->fast, 0, slots * sizeof c->fast[0]);
    unsigned code = 0, index = 0;
    for (unsigned len = 1; len <= fast_bits; ++len) {
        for (unsigned k = 0; k < c->count[len]; ++k, ++code) {
            unsigned reversed = 0;
            /* Codes arrive top bit first while buf is read from bit 0, so the index is the
               reversed code. Code 110 becomes 011 and fills slots 3, 11, 19 and so on, whatever
               bits follow it. */
            for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
            const uint16_t entry = (uint16_t)(c->symbol[index++] | len << 9);
            for (unsigned i = reversed; i < slots; i += 1u << len) c->fast[i] = entry;
        }
        code <<= 1;
    }
    return 0;
}

/* A code longer than the table's bits, from the canonical counts: its entry,
 * or 0 where no code matches. */
static unsigned decode_long(const struct inflate_code* c, uint32_t bits)
{
    /* first is the lowest code of the current length and index its place in symbol. With counts 1,
       1, 2 and bits 1, 1, 0, code goes 1, 3, 6 and first 0, 2, 6; at length 3 the difference is 0,
       so symbol[2] is taken. */
    unsigned code = 0, first = 0, index = 0;
    for (unsigned len = 1; len < 16; ++len) {
        code |= bits & 1u;
        bits >>= 1;
        const unsigned count = c->count[len];
        if (code - first < count) return c->symbol[index + code - first] | len << 9;
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return 0;
}

/* Decodes block by block until one marked last has ended. Every exit passes through done, so
   *written is set on failure too and then counts the bytes produced before it. */
int loader_inflate(struct inflate_work* w, uint8_t* dest, uint32_t size, const uint8_t* src, uint32_t length,
                   uint32_t* written)
{
    const uint8_t* in = src;
    const uint8_t* const end = src + length;
    uint8_t* out = dest;
    uint8_t* const out_end = dest + size;
    uint32_t buf = 0;
    unsigned cnt = 0, pad = 0;
    /* Starts as bad, so a plain goto done reports a broken stream. */
    int result = INFLATE_BAD;
    int fixed_ready = 0;

/* At least 25 bits in buf; past the end zeros, and a stream that already
 * took some of them is refused. */
#define REFILL()                                   \
    while (cnt <= 24) {                            \
        if (in < end) {                            \
            buf |= (uint32_t)*in++ << cnt;         \
        } else {                                   \
            if (cnt < 8u * pad) goto done;         \
            ++pad;                                 \
        }                                          \
        cnt += 8;                                  \
    }
/* n must stay below 32: shifting a 32-bit word by its full width is undefined. */
#define DROP(n) (buf >>= (n), cnt -= (n))
#define DECODE(code, fast_bits, entry)                                       \
    do {                                                                     \
        entry = (code).fast[buf & ((1u << (fast_bits)) - 1)];                \
        if (!entry && !(entry = decode_long(&(code), buf))) goto done;       \
        DROP(entry >> 9);                                                    \
    } while (0)

    unsigned last;
    do {
        REFILL();
        last = buf & 1u;
        const unsigned type = (buf >> 1) & 3u;
        DROP(3);
        if (type == 0) {
            DROP(cnt & 7u);
            REFILL();
            const unsigned len = buf & 0xFFFFu, nlen = (buf >> 16) & 0xFFFFu;
            /* cnt was a multiple of 8 before the refill, so it is now exactly 32 and both fields
               are complete. They go in two steps because one shift by 32 is undefined. */
            DROP(16);
            DROP(16);
            if ((len ^ nlen) != 0xFFFFu) goto done;
            /* The whole bytes still in buf go back to the input. */
            if (cnt < 8u * pad) goto done;
            in -= cnt / 8 - pad;
            buf = 0, cnt = 0, pad = 0;
            if (len > (uint32_t)(end - in)) goto done;
            if (len > (uint32_t)(out_end - out)) {
                result = INFLATE_FULL;
                goto done;
            }
            memcpy(out, in, len);
            out += len, in += len;
            /* Goes to the test of last, so a final stored block ends the loop. */
            continue;
        }
        if (type == 1) {
            if (!fixed_ready) {
                uint8_t* l = w->lengths;
                unsigned s = 0;
                for (; s < 144; ++s) l[s] = 8;
                for (; s < 256; ++s) l[s] = 9;
                for (; s < 280; ++s) l[s] = 7;
                for (; s < 288; ++s) l[s] = 8;
                for (s = 0; s < 32; ++s) l[288 + s] = 5;
                /* These lengths form complete codes, so build cannot fail here. Symbols 286 and
                   287 and distances 30 and 31 get codes too, and are refused when decoded. */
                build(&w->lit, l, 288, INFLATE_FAST_BITS, 1);
                build(&w->dist, l + 288, 32, DIST_FAST_BITS, 1);
                fixed_ready = 1;
            }
        } else if (type == 2) {
            /* The tables built below overwrite the fixed ones, so a later fixed block must build
               them again. */
            fixed_ready = 0;
            REFILL();
            const unsigned nlit = (buf & 31u) + 257, ndist = ((buf >> 5) & 31u) + 1, nlen = ((buf >> 10) & 15u) + 4;
            DROP(14);
            /* The limits also keep both sets of lengths, at most 316, inside lengths[320]. */
            if (nlit > 286 || ndist > 30) goto done;
            uint8_t* l = w->lengths;
            memset(l, 0, 19);
            for (unsigned i = 0; i < nlen; ++i) {
                REFILL();
                l[lengths_order[i]] = buf & 7u;
                DROP(3);
            }
            /* The code-length code lives in the literal tables until the
             * literal code replaces it. */
            if (build(&w->lit, l, 19, LENGTHS_FAST_BITS, 1)) goto done;
            const unsigned total = nlit + ndist;
            /* Writing from l[0] again is possible because build has already turned the code-length
               lengths into tables. */
            unsigned n = 0;
            while (n < total) {
                REFILL();
                /* These codes have at most 7 bits, so the table holds them all and decode_long is
                   not needed. */
                const unsigned entry = w->lit.fast[buf & ((1u << LENGTHS_FAST_BITS) - 1)];
                if (!entry) goto done;
                DROP(entry >> 9);
                const unsigned sym = entry & 0x1FFu;
                if (sym < 16) {
                    l[n++] = (uint8_t)sym;
                    continue;
                }
                unsigned repeat;
                uint8_t value = 0;
                if (sym == 16) {
                    if (n == 0) goto done;
                    value = l[n - 1];
                    repeat = 3 + (buf & 3u);
                    DROP(2);
                } else if (sym == 17) {
                    repeat = 3 + (buf & 7u);
                    DROP(3);
                } else {
                    repeat = 11 + (buf & 127u);
                    DROP(7);
                }
                /* A run may cross from literal into distance lengths, but not pass the total: with
                   8 left, a repeat of 11 is refused. */
                if (repeat > total - n) goto done;
                while (repeat--) l[n++] = value;
            }
            /* Without a code for 256 the block could never end. */
            if (l[256] == 0) goto done;
            if (build(&w->lit, l, nlit, INFLATE_FAST_BITS, 0) || build(&w->dist, l + nlit, ndist, DIST_FAST_BITS, 0))
                goto done;
        } else {
            goto done;
        }

        const uint16_t* const lit_fast = w->lit.fast;
        for (;;) {
            unsigned entry;
            /* One refill covers a literal or length code of up to 15 bits and its 5 extra bits. */
            REFILL();
            entry = lit_fast[buf & ((1u << INFLATE_FAST_BITS) - 1)];
            if (!entry && !(entry = decode_long(&w->lit, buf))) goto done;
            DROP(entry >> 9);
            unsigned sym = entry & 0x1FFu;
            if (sym < 256) {
                if (out == out_end) {
                    result = INFLATE_FULL;
                    goto done;
                }
                *out++ = (uint8_t)sym;
                continue;
            }
            if (sym == 256) break;
            sym -= 257;
            if (sym >= 29) goto done;
            unsigned len = length_base[sym];
            unsigned extra = length_extra[sym];
            len += buf & ((1u << extra) - 1);
            DROP(extra);
            REFILL();
            DECODE(w->dist, DIST_FAST_BITS, entry);
            sym = entry & 0x1FFu;
            if (sym >= 30) goto done;
            extra = dist_extra[sym];
            /* After a 15-bit distance code only 10 bits may remain, while up to 13 extra bits are
               needed. */
            if (cnt < extra) REFILL();
            const uint32_t dist = dist_base[sym] + (buf & ((1u << extra) - 1));
            DROP(extra);
            /* A match may not reach back before the start of the output. */
            if (dist > (uint32_t)(out - dest)) goto done;
            if (len > (uint32_t)(out_end - out)) {
                result = INFLATE_FULL;
                goto done;
            }
            /* Copied forward byte by byte because the ranges may overlap: distance 1 and length 5
               repeat the last byte five times. */
            const uint8_t* from = out - dist;
            do *out++ = *from++;
            while (--len);
        }
    } while (!last);
    /* The padding lies above the real bits, so it is untouched while cnt is at least 8 * pad: with
       pad 3, 24 bits left pass and 23 do not. */
    if (cnt >= 8u * pad) result = INFLATE_OK;

done:
    *written = (uint32_t)(out - dest);
    return result;
#undef REFILL
#undef DROP
#undef DECODE
}
