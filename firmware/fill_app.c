/* An "application": fills the region named in the mailbox with its pattern,
 * then runs for ever, as firmware does, counting a heartbeat. */
#include "mailbox.h"

__attribute__((section(".mailbox"), used)) struct fill_mailbox mailbox;

void applet_main(void)
{
    volatile uint32_t* w = (volatile uint32_t*)mailbox.address;
    for (uint32_t n = mailbox.length / 4u; n; --n) *w++ = mailbox.pattern;
    mailbox.status = STATUS_DONE;
    for (;;) mailbox.heartbeat = mailbox.heartbeat + 1u;
}
