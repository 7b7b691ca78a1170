/* Cortex-M start: the vector table at the load address (initial stack
 * pointer, reset entry), the mailbox at +0x40 (defined by the applet). The reset entry is the
 * applet itself; it returns through LR to the monitor or the probe. */
#include <stdint.h>

void applet_main(void);
extern uint32_t __stack_top;

static void fault(void)
{
    for (;;) __asm__ volatile("bkpt #1");
}

__attribute__((section(".vectors"), used)) const void* const vectors[4] = {
    &__stack_top,
    (const void*)applet_main,
    (const void*)fault, /* NMI */
    (const void*)fault, /* HardFault */
};
