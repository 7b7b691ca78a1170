/* The boards' UART as running code drives it: one 4 KiB window of 32-bit
 * registers (simulators/board/README.md describes its behaviour). */
#ifndef KORVO_LOADER_UART_H
#define KORVO_LOADER_UART_H

#define UART_BASE_CORTEX_M 0x40020000u
#define UART_BASE_ARM 0xF0020000u

#define UART_DATA 0x00u   /* R: next RX byte; W: a byte into the TX FIFO */
#define UART_STATUS 0x04u /* flags below; W 1 clears a sticky one */
#define UART_CTRL 0x08u   /* bit 0 ENABLE: the line is the code's */
#define UART_BAUD 0x0Cu   /* the rate in bit/s */
#define UART_TIME 0x10u   /* microseconds since the board started */
#define UART_KICK 0x14u   /* UART_KICK_VALUE restarts the watchdog */
#define UART_ID 0x1Cu     /* UART_ID_VALUE */

#define UART_RXRDY 0x01u
#define UART_TXRDY 0x02u
#define UART_TXIDLE 0x04u
#define UART_OVERRUN 0x08u
#define UART_FRAMING 0x10u
#define UART_RXCOUNT(status) (((status) >> 8) & 0xFFu)
#define UART_TXROOM(status) (((status) >> 16) & 0xFFu)

#define UART_KICK_VALUE 0x4B49434Bu /* "KICK" */
#define UART_ID_VALUE 0x4B554152u   /* "KUAR" */
#endif
