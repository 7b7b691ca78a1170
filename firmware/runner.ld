/* The runner's image, built at 0 and placed by the host: the head with
 * its vectors and offsets, the mailbox, then position-independent code. */
SECTIONS
{
    . = 0;
    .vectors : { KEEP(*(.vectors)) }
    . = 0x40;
    .mailbox : { KEEP(*(.mailbox)) }
    . = 0x80;
    .text : { *(.text .text.*) *(.rodata .rodata.*) *(.glue_7 .glue_7t) }
    .got : { *(.got .got.*) }
    .data : { *(.data .data.*) *(.bss .bss.* COMMON) }
    /DISCARD/ : { *(.ARM.exidx*) *(.comment) *(.note*) }
}
ASSERT(SIZEOF(.got) == 0 && SIZEOF(.data) == 0, "runner: needs no relocation and no data")
ASSERT(. <= 0x400, "runner: the image must stay within RUNNER_SIZE")
