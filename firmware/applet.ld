/* One image, linked at LOAD (set with --defsym): entry or vector table at
 * +0, the mailbox at +0x40, code from +0x400, then a 1 KiB stack. No data needs copying:
 * the image is loaded into RAM as it is. */
SECTIONS
{
    . = LOAD;
    .vectors : { KEEP(*(.vectors)) }
    . = LOAD + 0x40;
    .mailbox : { KEEP(*(.mailbox)) }
    /* Code apart from the mailbox, which the host and the code write: an
     * emulator (and a cache) pays for writes beside code. */
    . = LOAD + 0x400;
    .text : { *(.text .text.*) *(.rodata .rodata.*) }
    /* Data on pages of its own too, for the same reason. */
    . = ALIGN(0x400);
    .data : { *(.data .data.*) }
    .bss (NOLOAD) : { *(.bss .bss.* COMMON) }
    . = ALIGN(8);
    .stack (NOLOAD) : { . = . + 0x400; }
    __stack_top = .;
    /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
