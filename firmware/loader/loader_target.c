/* The loader on a board: the UART's registers behind struct loader_port,
 * memory as it is, GO through go_*.S. Entered as an applet (start_*):
 * returns to the monitor when loader_serve ends. */
#include <stdint.h>

#include "board_uart.h"
#include "layout.h"
#include "loader.h"

#if defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
#define UART UART_BASE_CORTEX_M
#define SELF CORTEX_M_LOADER_LOAD
#define CORE 0
#else
#define UART UART_BASE_ARM
#define SELF ARM_LOADER_LOAD
#define CORE 1
#endif
#define REG(offset) (*(volatile uint32_t*)(UART + (offset)))

uint32_t loader_go(uint32_t address);
void applet_main(void);

/* Bytes the last status read said were waiting: taken without reading the
 * status again. */
struct uart_state {
    uint32_t waiting;
};

static int rx(void* ctx)
{
    struct uart_state* u = ctx;
    if (!u->waiting) {
        u->waiting = UART_RXCOUNT(REG(UART_STATUS));
        if (!u->waiting) return -1;
    }
    u->waiting--;
    return (int)(REG(UART_DATA) & 0xFFu);
}

static int tx_room(void* ctx)
{
    (void)ctx;
    return (int)UART_TXROOM(REG(UART_STATUS));
}

static void tx(void* ctx, uint8_t byte)
{
    (void)ctx;
    REG(UART_DATA) = byte;
}

static int tx_idle(void* ctx)
{
    (void)ctx;
    return (REG(UART_STATUS) & UART_TXIDLE) != 0;
}

static void set_rate(void* ctx, uint32_t baud)
{
    (void)ctx;
    REG(UART_BAUD) = baud;
}

static uint32_t rate(void* ctx)
{
    (void)ctx;
    return REG(UART_BAUD);
}

static uint32_t now_us(void* ctx)
{
    (void)ctx;
    return REG(UART_TIME);
}

static void kick(void* ctx)
{
    (void)ctx;
    REG(UART_KICK) = UART_KICK_KEY;
}

static uint8_t* mem(void* ctx, uint32_t address, uint32_t size)
{
    (void)ctx, (void)size;
    return (uint8_t*)(uintptr_t)address;
}

static uint32_t go(void* ctx, uint32_t address)
{
    (void)ctx;
    return loader_go(address);
}

void applet_main(void)
{
    /* A board without the UART: back to the monitor at once. */
    if (REG(UART_ID) != UART_ID_VALUE) return;
    struct uart_state u = {0};
    const struct loader_port port = {&u, rx, tx_room, tx, tx_idle, set_rate, rate, now_us, kick, mem, go};
    REG(UART_BAUD) = 115200;
    REG(UART_STATUS) = UART_OVERRUN | UART_FRAMING;
    REG(UART_CTRL) = UART_ENABLE;
    loader_serve(&port, SELF, SELF + LOADER_SPAN - 1, CORE);
    while (!(REG(UART_STATUS) & UART_TXIDLE)) continue;
    REG(UART_BAUD) = 115200;
    REG(UART_CTRL) = 0;
}
