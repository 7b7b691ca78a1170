/* The simulated boards' UART that running code drives: where its register
 * block is and what its registers mean (simulators/board/README.md). */
#ifndef KORVO_FIRMWARE_BOARD_UART_H
#define KORVO_FIRMWARE_BOARD_UART_H

#define UART_BASE_CORTEX_M 0x40020000u
#define UART_BASE_ARM 0xF0020000u

/* Register offsets. */
#define UART_DATA 0x00u   /* read: next RX byte; write: into the TX FIFO */
#define UART_STATUS 0x04u /* OVERRUN and FRAMING: write 1 to clear */
#define UART_CTRL 0x08u
#define UART_BAUD 0x0Cu /* bit/s, 1200..3000000; 115200 after reset */
#define UART_TIME 0x10u /* microseconds, free-running */
#define UART_KICK 0x14u
#define UART_ID 0x1Cu

/* STATUS bits and fields. */
#define UART_RXRDY 0x01u
#define UART_TXRDY 0x02u
#define UART_TXIDLE 0x04u
#define UART_OVERRUN 0x08u
#define UART_FRAMING 0x10u
#define UART_RXCOUNT(status) (((status) >> 8) & 0xFFu)
#define UART_TXROOM(status) (((status) >> 16) & 0xFFu)

#define UART_ENABLE 0x01u
#define UART_KICK_KEY 0x4B49434Bu /* "KICK" */
#define UART_ID_VALUE 0x4B554152u /* "KUAR" */
#define UART_FIFO 64u

#endif
