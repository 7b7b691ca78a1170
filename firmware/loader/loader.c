/* The loader's protocol over a byte port. Frames:
 *     SOF | type | seq u16 | len u16 | payload[len] | crc u32   (little-endian)
 * with the CRC-32 over type..payload. Each command is answered once; a frame
 * that repeats the last executed seq gets the same answer again without
 * being executed again. */
#include "loader.h"

#include <string.h>

#include "../crc32.h"
#include "inflate.h"

#define KICK_US 50000u  /* how often the watchdog is kicked while waiting */
#define CRC_CHUNK 65536u /* a CRC of a long range kicks between chunks */
#define RX_SUM_CHUNK 64u /* the UART's FIFO */

struct loader {
    const struct loader_port* port;
    void* ctx;
    uint32_t first, last;
    int core;
    uint32_t crc_table[256];

    /* The frame just received. */
    uint8_t type;
    uint16_t seq, len;
    uint8_t payload[LOADER_MAX_PAYLOAD];

    /* The answer to the last executed command: sent again for a repeat. */
    int executed;
    uint16_t last_seq;
    uint8_t last_type;
    uint8_t answer[32];
    uint32_t answer_len;
    const uint8_t* data; /* READ: the memory sent after the answer */
    uint32_t data_len;
    uint32_t switch_rate; /* BAUD: the rate taken once the answer has gone */
    int leave;            /* RETURN */

    /* Line state. */
    int framed; /* a valid frame has arrived: no more ASCII answers */
    int previous;
    int probation, probation_seq_known;
    uint16_t probation_seq;
    uint32_t old_rate;
    uint32_t last_valid_us, last_kick_us;
    uint32_t last_byte_us;
    int nak_held; /* a NAK went out for this bad stretch */

    struct inflate_work inflate;
    uint8_t block[LOADER_BUFFER];
};

static uint32_t get32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
}

/* Out of line, so that the table's address stays in a register (Thumb-1
 * has few, and the loader's state is far up its stack). */
__attribute__((noinline)) static uint32_t crc_of(const uint32_t* table, uint32_t crc, const uint8_t* p, uint32_t n)
{
    return crc32_update(table, crc, p, n);
}

static uint32_t now(struct loader* l) { return l->port->now_us(l->ctx); }

static void tick(struct loader* l, uint32_t t)
{
    if (t - l->last_kick_us >= KICK_US) {
        l->port->kick(l->ctx);
        l->last_kick_us = t;
    }
}

static void put(struct loader* l, const uint8_t* p, uint32_t n)
{
    while (n) {
        int room = l->port->tx_room(l->ctx);
        if (room <= 0) {
            tick(l, now(l));
            continue;
        }
        if ((uint32_t)room > n) room = (int)n;
        n -= (uint32_t)room;
        while (room--) l->port->tx(l->ctx, *p++);
    }
}

static void drain(struct loader* l)
{
    while (!l->port->tx_idle(l->ctx)) tick(l, now(l));
}

static void send_frame(struct loader* l, uint8_t type, uint16_t seq, const uint8_t* head, uint32_t head_len,
                       const uint8_t* data, uint32_t data_len)
{
    const uint32_t len = head_len + data_len;
    uint8_t h[6] = {LOADER_SOF, type, (uint8_t)seq, (uint8_t)(seq >> 8), (uint8_t)len, (uint8_t)(len >> 8)};
    uint32_t crc = crc_of(l->crc_table, 0, h + 1, 5);
    crc = crc_of(l->crc_table, crc, head, head_len);
    crc = crc_of(l->crc_table, crc, data, data_len);
    uint8_t tail[4];
    put32(tail, crc);
    put(l, h, 6);
    put(l, head, head_len);
    put(l, data, data_len);
    put(l, tail, 4);
}

/* Before the first frame the line may still carry the monitor's ASCII
 * commands (the DLL's Close sends "T#" right after Go). */
static void ascii(struct loader* l, int b)
{
    if (l->framed) return;
    if (b == '#' && l->previous == 'T') put(l, (const uint8_t*)"BYE", 3);
    if (b == '#' && l->previous == 'N') put(l, (const uint8_t*)"OK", 2);
    l->previous = b;
}

/* The next byte; -1 when a frame under way went quiet for LOADER_GAP_US, -2
 * when the loader has waited LOADER_IDLE_US for a valid frame. Kicks the
 * watchdog and ends a failed probation while it waits. */
static int next_byte(struct loader* l, int in_frame)
{
    int b = l->port->rx(l->ctx);
    if (b >= 0) return b;
    const uint32_t quiet = now(l);
    for (;;) {
        const uint32_t t = now(l);
        tick(l, t);
        if (l->probation && t - l->last_valid_us >= LOADER_PROBATION_US) {
            l->port->set_rate(l->ctx, l->old_rate);
            l->probation = 0;
        }
        if (in_frame ? t - quiet >= LOADER_GAP_US : t - l->last_valid_us >= LOADER_IDLE_US) return in_frame ? -1 : -2;
        b = l->port->rx(l->ctx);
        if (b >= 0) return b;
    }
}

/* One NAK per bad stretch: hunting through a spoilt frame finds false
 * starts in its payload, and a NAK for each would flood a host that is
 * already resending (and keep the loader from reading while it sends). The
 * next NAK waits for a good frame or a quiet line. */
static void nak(struct loader* l)
{
    static const uint8_t head[6] = {LOADER_SOF, LOADER_NAK, 0, 0, 0, 0};
    l->last_byte_us = now(l);
    if (l->nak_held) return;
    uint8_t frame[10];
    memcpy(frame, head, 6);
    put32(frame + 6, crc_of(l->crc_table, 0, head + 1, 5));
    put(l, frame, 10);
    l->nak_held = 1;
}

/* Waits for a frame with a good CRC (1), NAKs bad ones; 0 when the loader
 * has been idle too long. */
static int receive(struct loader* l)
{
    for (;;) {
        int b = next_byte(l, 0);
        if (b == -2) return 0;
        const uint32_t t = now(l);
        if (t - l->last_byte_us >= LOADER_GAP_US) l->nak_held = 0;
        l->last_byte_us = t;
        if (b != LOADER_SOF) {
            ascii(l, b);
            /* A line full of noise must not keep the loader from leaving. */
            tick(l, t);
            if (t - l->last_valid_us >= LOADER_IDLE_US) return 0;
            continue;
        }
        uint8_t h[5];
        unsigned i;
        for (i = 0; i < 5 && (b = next_byte(l, 1)) >= 0; ++i) h[i] = (uint8_t)b;
        if (i < 5) {
            l->nak_held = 0;
            continue;
        }
        const uint32_t len = h[3] | (uint32_t)h[4] << 8;
        uint32_t crc = crc_of(l->crc_table, 0, h, 5);
        if (len > LOADER_MAX_PAYLOAD) {
            nak(l);
            continue;
        }
        uint8_t tail[4];
        uint32_t summed = 0;
        for (i = 0; i < len + 4 && (b = next_byte(l, 1)) >= 0; ++i) {
            if (i < len) {
                l->payload[i] = (uint8_t)b;
            } else {
                tail[i - len] = (uint8_t)b;
                continue;
            }
            /* Summed as it comes, a FIFO's worth at a time: a CRC of the
             * whole frame at its end would leave the UART unread long
             * enough for a host's next frame to overrun it. */
            if (((i + 1) & (RX_SUM_CHUNK - 1u)) == 0 || i + 1 == len) {
                crc = crc_of(l->crc_table, crc, l->payload + summed, i + 1 - summed);
                summed = i + 1;
                /* A long frame at a slow rate takes longer than the watchdog. */
                if ((summed & 255u) == 0) tick(l, now(l));
            }
        }
        if (i < len + 4) {
            l->nak_held = 0;
            continue;
        }
        if (crc != get32(tail)) {
            nak(l);
            continue;
        }
        l->nak_held = 0;
        l->type = h[0];
        l->seq = (uint16_t)(h[1] | h[2] << 8);
        l->len = (uint16_t)len;
        return 1;
    }
}

/* 1 when [address, address + size) touches the loader; -1 when it wraps. */
static int overlaps(const struct loader* l, uint32_t address, uint32_t size)
{
    if (size == 0) return 0;
    const uint32_t end = address + (size - 1);
    if (end < address) return -1;
    return address <= l->last && end >= l->first;
}

static uint32_t status_of_range(const struct loader* l, uint32_t address, uint32_t size)
{
    const int o = overlaps(l, address, size);
    return o < 0 ? LOADER_BAD_ARGS : o ? LOADER_OVERLAP : LOADER_OK;
}

static uint32_t hello(struct loader* l)
{
    if (l->len != 0) return LOADER_BAD_ARGS;
    const uint32_t values[7] = {LOADER_VERSION, LOADER_MAX_PAYLOAD, LOADER_BLOCK_MAX, l->first, l->last,
                                l->port->rate(l->ctx), (uint32_t)l->core};
    for (unsigned i = 0; i < 7; ++i) put32(l->answer + 4 + 4 * i, values[i]);
    l->answer_len += 28;
    return LOADER_OK;
}

static uint32_t baud(struct loader* l)
{
    if (l->len != 4) return LOADER_BAD_ARGS;
    const uint32_t rate = get32(l->payload);
    if (rate < LOADER_RATE_MIN || rate > LOADER_RATE_MAX) return LOADER_BAD_RATE;
    l->switch_rate = rate;
    return LOADER_OK;
}

static uint32_t data(struct loader* l)
{
    if (l->len < 4) return LOADER_BAD_ARGS;
    const uint32_t offset = get32(l->payload), n = l->len - 4u;
    if (offset > LOADER_BUFFER || n > LOADER_BUFFER - offset) return LOADER_BAD_ARGS;
    memcpy(l->block + offset, l->payload + 4, n);
    return LOADER_OK;
}

static uint32_t inflate_block(struct loader* l)
{
    if (l->len != 16) return LOADER_BAD_ARGS;
    const uint32_t dest = get32(l->payload), csize = get32(l->payload + 4), size = get32(l->payload + 8);
    const uint32_t crc = get32(l->payload + 12);
    if (csize > LOADER_BUFFER) return LOADER_BAD_ARGS;
    if (size > LOADER_BLOCK_MAX) return LOADER_SIZE_DIFFERS;
    uint32_t status = status_of_range(l, dest, size);
    if (status != LOADER_OK) return status;
    /* An empty block writes nothing: any pointer bounds it. */
    uint8_t* out = l->block;
    if (size && !l->port->mem(l->ctx, dest, size, &out)) return LOADER_BAD_ARGS;
    uint32_t written = 0;
    const int r = loader_inflate(&l->inflate, out, size, l->block, csize, &written);
    if (r == INFLATE_BAD) return LOADER_BAD_STREAM;
    if (r == INFLATE_FULL || written != size) return LOADER_SIZE_DIFFERS;
    if (crc_of(l->crc_table, 0, out, size) != crc) return LOADER_CRC_DIFFERS;
    return LOADER_OK;
}

static uint32_t write_bytes(struct loader* l)
{
    if (l->len < 4) return LOADER_BAD_ARGS;
    const uint32_t dest = get32(l->payload), n = l->len - 4u;
    uint32_t status = status_of_range(l, dest, n);
    if (status != LOADER_OK || n == 0) return status;
    uint8_t* out;
    if (!l->port->mem(l->ctx, dest, n, &out)) return LOADER_BAD_ARGS;
    memcpy(out, l->payload + 4, n);
    return LOADER_OK;
}

static uint32_t read_bytes(struct loader* l)
{
    if (l->len != 8) return LOADER_BAD_ARGS;
    const uint32_t address = get32(l->payload), n = get32(l->payload + 4);
    if (n > LOADER_READ_MAX) return LOADER_BAD_ARGS;
    if (n == 0) return LOADER_OK;
    uint8_t* p;
    if (!l->port->mem(l->ctx, address, n, &p)) return LOADER_BAD_ARGS;
    l->data = p;
    l->data_len = n;
    return LOADER_OK;
}

static uint32_t crc_range(struct loader* l)
{
    if (l->len != 8) return LOADER_BAD_ARGS;
    const uint32_t address = get32(l->payload);
    uint32_t n = get32(l->payload + 4), crc = 0;
    if (n && address + (n - 1) < address) return LOADER_BAD_ARGS;
    uint8_t* p = 0;
    if (n && !l->port->mem(l->ctx, address, n, &p)) return LOADER_BAD_ARGS;
    while (n) {
        const uint32_t step = n < CRC_CHUNK ? n : CRC_CHUNK;
        crc = crc_of(l->crc_table, crc, p, step);
        p += step, n -= step;
        tick(l, now(l));
    }
    put32(l->answer + 4, crc);
    l->answer_len += 4;
    return LOADER_OK;
}

static uint32_t go(struct loader* l)
{
    if (l->len != 4) return LOADER_BAD_ARGS;
    l->port->kick(l->ctx);
    const uint32_t r0 = l->port->go(l->ctx, get32(l->payload));
    /* The code may have run for most of the watchdog's time. */
    l->port->kick(l->ctx);
    l->last_kick_us = now(l);
    put32(l->answer + 4, r0);
    l->answer_len += 4;
    return LOADER_OK;
}

static void execute(struct loader* l)
{
    l->answer_len = 4;
    l->data = 0;
    l->data_len = 0;
    l->switch_rate = 0;
    l->leave = 0;
    uint32_t status;
    switch (l->type) {
    case LOADER_HELLO: status = hello(l); break;
    case LOADER_BAUD: status = baud(l); break;
    case LOADER_DATA: status = data(l); break;
    case LOADER_INFLATE: status = inflate_block(l); break;
    case LOADER_WRITE: status = write_bytes(l); break;
    case LOADER_READ: status = read_bytes(l); break;
    case LOADER_CRC: status = crc_range(l); break;
    case LOADER_GO: status = go(l); break;
    case LOADER_RETURN_CMD:
        status = l->len ? LOADER_BAD_ARGS : LOADER_OK;
        l->leave = status == LOADER_OK;
        break;
    default: status = LOADER_UNKNOWN; break;
    }
    if (status != LOADER_OK) l->answer_len = 4, l->data = 0, l->data_len = 0;
    put32(l->answer, status);
    l->executed = 1;
    l->last_seq = l->seq;
    l->last_type = l->type;
}

/* Sends the last command's answer, then does what follows it: a rate
 * switch (again too when the host repeats BAUD: it did not hear the first
 * answer and is still at the old rate). */
static void answer(struct loader* l)
{
    send_frame(l, (uint8_t)(l->last_type | LOADER_RESPONSE), l->last_seq, l->answer, l->answer_len, l->data, l->data_len);
    if (l->switch_rate && l->port->rate(l->ctx) != l->switch_rate) {
        drain(l);
        l->old_rate = l->port->rate(l->ctx);
        l->port->set_rate(l->ctx, l->switch_rate);
        l->probation = 1;
        l->probation_seq_known = 0;
    }
}

int loader_serve(const struct loader_port* port, uint32_t self_first, uint32_t self_last, int core)
{
    struct loader state;
    struct loader* l = &state;
    l->port = port;
    l->ctx = port->ctx;
    l->first = self_first;
    l->last = self_last;
    l->core = core;
    crc32_table(l->crc_table);
    l->executed = 0;
    l->framed = 0;
    l->previous = -1;
    l->probation = 0;
    l->last_valid_us = l->last_kick_us = l->last_byte_us = now(l);
    l->nak_held = 0;
    port->kick(port->ctx);

    while (receive(l)) {
        l->framed = 1;
        if (l->probation) {
            if (!l->probation_seq_known) {
                l->probation_seq = l->seq;
                l->probation_seq_known = 1;
            } else if (l->seq != l->probation_seq) {
                l->probation = 0;
            }
        }
        if (!l->executed || l->seq != l->last_seq) execute(l);
        answer(l);
        if (l->leave) {
            drain(l);
            return LOADER_RETURN;
        }
        /* Time spent executing does not count as idle. */
        l->last_valid_us = now(l);
        tick(l, l->last_valid_us);
    }
    return LOADER_IDLE;
}
