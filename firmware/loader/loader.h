/* The loader's protocol: framed, CRC-32-checked commands over a byte port.
 * Plain C over struct loader_port, so that the same code runs on the
 * targets (loader_target.c) and natively in host tests. */
#ifndef KORVO_LOADER_H
#define KORVO_LOADER_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct loader_port {
    void* ctx;
    int (*rx)(void* ctx);       /* next received byte, -1 when none waits */
    int (*tx_room)(void* ctx);  /* bytes that may be written now */
    void (*tx)(void* ctx, uint8_t byte);
    int (*tx_idle)(void* ctx);  /* all sent */
    void (*set_rate)(void* ctx, uint32_t baud);
    uint32_t (*rate)(void* ctx);
    uint32_t (*now_us)(void* ctx);
    void (*kick)(void* ctx);
    /* Target memory at *out; 0 when [address, address+size) is unmapped. Address 0
     * is memory like any other on a board (the Cortex-M flash), hence no NULL. */
    int (*mem)(void* ctx, uint32_t address, uint32_t size, uint8_t** out);
    uint32_t (*go)(void* ctx, uint32_t address);                 /* runs code as the monitor's G does */
};

enum loader_end { LOADER_RETURN = 0, LOADER_IDLE = 1 };

/* The protocol's numbers, for hosts and tests as much as for the loader. */
enum {
    LOADER_SOF = 0xA5,
    LOADER_NAK = 0x7F,
    LOADER_RESPONSE = 0x80,
    LOADER_VERSION = 1,
    LOADER_MAX_PAYLOAD = 4096,
    LOADER_BLOCK_MAX = 32768,
    LOADER_BUFFER = LOADER_BLOCK_MAX + 1024, /* room for a block that did not shrink */
    LOADER_READ_MAX = LOADER_MAX_PAYLOAD - 4,
    LOADER_RATE_MIN = 1200,
    LOADER_RATE_MAX = 3000000,
};
enum loader_command {
    LOADER_HELLO = 0x01,
    LOADER_BAUD = 0x02,
    LOADER_DATA = 0x10,
    LOADER_INFLATE = 0x11,
    LOADER_WRITE = 0x12,
    LOADER_READ = 0x20,
    LOADER_CRC = 0x21,
    LOADER_GO = 0x30,
    LOADER_RETURN_CMD = 0x40,
};
enum loader_status {
    LOADER_OK = 0,
    LOADER_UNKNOWN = 1,
    LOADER_BAD_ARGS = 2,
    LOADER_OVERLAP = 3,
    LOADER_BAD_STREAM = 4,
    LOADER_SIZE_DIFFERS = 5,
    LOADER_CRC_DIFFERS = 6,
    LOADER_BAD_RATE = 7,
};
/* Time-outs, in microseconds. */
#define LOADER_IDLE_US 5000000u      /* without a valid frame: back to the monitor */
#define LOADER_PROBATION_US 500000u  /* at a new rate without a valid frame: back to the old rate */
#define LOADER_GAP_US 20000u         /* quiet inside a frame: the frame is dropped */

/* Serves the port until RETURN (LOADER_RETURN) or LOADER_IDLE_US without a
 * valid frame (LOADER_IDLE). [self_first, self_last] is the loader's own
 * memory, which writes may not touch; core goes to HELLO (0 Cortex-M, 1 ARM).
 * Uses about 45 KiB of stack. */
int loader_serve(const struct loader_port* port, uint32_t self_first, uint32_t self_last, int core);

#ifdef __cplusplus
}
#endif
#endif
