/* An application that lives in flash (Cortex-M): started at power-on from
 * the vector table at the flash base, it leaves a sign in RAM that it ran,
 * then returns to the monitor. Its stack is in RAM. */
#include <stdint.h>

#include "layout.h"
#include "mailbox.h"

void boot_main(void);

__attribute__((section(".vectors"), used)) const void* const vectors[2] = {
    (const void*)CORTEX_M_BOOT_STACK,
    (const void*)boot_main,
};

static const char kText[16] = "hello from flash";

void boot_main(void)
{
    volatile uint8_t* sign = (volatile uint8_t*)CORTEX_M_BOOT_SIGN;
    for (unsigned i = 0; i < sizeof kText; ++i) sign[4 + i] = (uint8_t)kText[i];
    *(volatile uint32_t*)CORTEX_M_BOOT_SIGN = STATUS_DONE;
}
