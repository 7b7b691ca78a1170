/* RAM applet: CRC-32 of the block named in the mailbox, result back in the
 * mailbox, then back to whoever started it. */
#include "crc32.h"
#include "mailbox.h"

__attribute__((section(".mailbox"), used)) struct crc_mailbox mailbox;

void applet_main(void)
{
    mailbox.status = STATUS_RUNNING;
    uint32_t rounds = mailbox.rounds ? mailbox.rounds : 1u;
    uint32_t crc = 0;
    for (uint32_t r = 0; r < rounds; ++r) crc = crc32_block((const uint8_t*)mailbox.address, mailbox.length);
    mailbox.result = crc;
    mailbox.status = STATUS_DONE;
}
