/* ARM-state start: the entry point is the load address. The applet runs on
 * a stack of its own and keeps the caller's, so that it returns through LR
 * to a monitor or a probe breakpoint with every banked register as found. */
    .syntax unified
    .arm
    .section .vectors, "ax"
    .global _start
_start:
    b       entry

    .section .text
entry:
    mov     r12, sp
    ldr     sp, =__stack_top
    push    {r12, lr}
    bl      applet_main
    pop     {r12, lr}
    mov     sp, r12
    bx      lr

