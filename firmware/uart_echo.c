/* Echoes what the UART receives, each byte plus one, kicking the watchdog,
 * until told to return to the monitor. Bytes from 0xF0 up are commands
 * (taken only when the byte came in clean, FRAMING clear):
 *   0xF1..0xF5  answer the byte, then go to 115200, 230400, 460800, 921600
 *               or 3000000 baud once it has left the line;
 *   0xF9        take the next 1024 bytes without answering them, then answer
 *               the microseconds from the first to the last (4 bytes, LSB first);
 *   0xFA        read slowly from now on (a long pause before each read);
 *   0xFB        read nothing for 50 ms, then answer 'O' if OVERRUN was set
 *               (clearing it), else 'o';
 *   0xFC        stop kicking the watchdog;
 *   0xFE        read nothing for 50 ms, then return with the UART still on
 *               (what came in meanwhile is left unread);
 *   0xFF        answer it, wait until it left the line, switch the UART
 *               off and return: r0 = garbled bytes << 16 | bytes echoed. */
#include <stdint.h>

#include "board_uart.h"

#if defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
#define BASE UART_BASE_CORTEX_M
#else
#define BASE UART_BASE_ARM
#endif
#define REG(off) (*(volatile uint32_t*)(BASE + (off)))

static const uint32_t rates[] = {115200, 230400, 460800, 921600, 3000000};

static void put(uint32_t b)
{
    while (!(REG(UART_STATUS) & UART_TXRDY)) {
    }
    REG(UART_DATA) = b;
}

static void drain(void)
{
    while (!(REG(UART_STATUS) & UART_TXIDLE)) {
    }
}

/* 50 ms by the UART's clock, kicking the watchdog as told. */
static void pause(uint32_t kick)
{
    const uint32_t t0 = REG(UART_TIME);
    while (REG(UART_TIME) - t0 < 50000u) {
        if (kick) REG(UART_KICK) = UART_KICK_KEY;
    }
}

static uint32_t get(void)
{
    while (!(REG(UART_STATUS) & UART_RXRDY)) {
        REG(UART_KICK) = UART_KICK_KEY;
    }
    return REG(UART_DATA);
}

static void spin(uint32_t n)
{
    for (volatile uint32_t i = 0; i < n; i = i + 1) {
    }
}

uint32_t applet_main(void)
{
    uint32_t echoed = 0, garbled = 0, slow = 0, kick = 1;
    REG(UART_BAUD) = 115200;
    REG(UART_CTRL) = UART_ENABLE;
    for (;;) {
        if (kick) REG(UART_KICK) = UART_KICK_KEY;
        if (!(REG(UART_STATUS) & UART_RXRDY)) continue;
        if (slow) spin(800); /* a few thousand instructions, fewer than an overrun takes */
        const uint32_t b = REG(UART_DATA) & 0xFFu;
        if (REG(UART_STATUS) & UART_FRAMING) {
            REG(UART_STATUS) = UART_FRAMING;
            ++garbled;
        } else if (b >= 0xF1u && b <= 0xF5u) {
            put(b);
            drain();
            REG(UART_BAUD) = rates[b - 0xF1u];
            continue;
        } else if (b == 0xF9u) {
            get();
            const uint32_t t0 = REG(UART_TIME);
            for (uint32_t n = 1; n < 1024u; ++n) get();
            const uint32_t us = REG(UART_TIME) - t0;
            for (uint32_t i = 0; i < 4; ++i) put(us >> (8 * i));
            continue;
        } else if (b == 0xFAu) {
            slow = 1;
            continue;
        } else if (b == 0xFBu) {
            pause(kick);
            const uint32_t over = REG(UART_STATUS) & UART_OVERRUN;
            REG(UART_STATUS) = UART_OVERRUN;
            put(over ? 'O' : 'o');
            continue;
        } else if (b == 0xFCu) {
            kick = 0;
            continue;
        } else if (b == 0xFEu) {
            pause(kick);
            return garbled << 16 | (echoed & 0xFFFFu);
        } else if (b == 0xFFu) {
            put(b);
            drain();
            REG(UART_CTRL) = 0;
            return garbled << 16 | (echoed & 0xFFFFu);
        }
        put(b + 1u);
        ++echoed;
    }
}
