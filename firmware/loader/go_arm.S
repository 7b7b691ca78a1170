/* GO in ARM state (ARMv4T and up): uint32_t loader_go(entry) runs the code
 * at entry (bit 0 set: Thumb) on the loader's stack, as the monitor's G
 * does, and comes back with r4-r12 and SP as they were, whatever the code
 * did with them. */
    .syntax unified
    .arm
    .text
    .global loader_go
loader_go:
    push {r4-r12, lr}
    ldr r1, =go_saved_sp
    str sp, [r1]
    mov lr, pc
    bx r0
    ldr r1, =go_saved_sp
    ldr sp, [r1]
    pop {r4-r12, lr}
    bx lr
    .ltorg

    .bss
    .align 2
go_saved_sp:
    .space 4
