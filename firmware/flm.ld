/* Links a flash algorithm in the CMSIS-Pack form: the functions in PrgCode
 * from address 0, their data in PrgData right after them, the device record
 * in DevDscr (read by the host, never loaded). Code must be position
 * independent (-fPIE); a global offset table would need relocating, so
 * there must be none. */
SECTIONS
{
    PrgCode 0 : { *(.text .text.*) *(.rodata .rodata.*) *(.glue_7 .glue_7t) }
    /* Never empty, so that the static base (r9) has a place to point at. */
    PrgData : { *(.data .data.*) *(.bss .bss.* COMMON) LONG(0) }
    DevDscr : { KEEP(*(DevDscr)) }
    .got : { *(.got .got.*) }
    /DISCARD/ : { *(.ARM.exidx*) *(.comment) *(.note*) }
}
ASSERT(SIZEOF(.got) == 0, "flash algorithm: code uses a global offset table; build it with -fPIE and static data only")
