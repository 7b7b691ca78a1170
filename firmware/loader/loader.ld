/* The loader, linked at LOAD (--defsym) over [LOAD, LOAD + SPAN): entry or
 * vector table at +0, code, then on pages of their own (an emulator pays
 * for writes beside code) the little data that code writes, and the stack
 * up to the region's top, which holds the loader's buffers. */
SECTIONS
{
    . = LOAD;
    .vectors : { KEEP(*(.vectors)) }
    .text : { *(.text .text.*) *(.rodata .rodata.*) }
    . = ALIGN(0x400);
    .data : { *(.data .data.*) }
    .bss (NOLOAD) : { *(.bss .bss.* COMMON) }
    . = ALIGN(0x400);
    __stack_top = LOAD + SPAN;
    /* loader_serve's buffers (about 45 KiB) and a few KiB for GO'd code. */
    ASSERT(__stack_top - . >= 0xC000, "the loader leaves less than 48 KiB for its stack")
    /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
