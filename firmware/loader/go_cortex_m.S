/* GO on Cortex-M (Thumb, ARMv6-M and up): uint32_t loader_go(table) runs
 * the code whose vector table is at table as the monitor's G does (SP from
 * word 0, the entry from word 1, which must have the Thumb bit) and comes
 * back with r4-r11 and the loader's SP as they were, whatever the code did
 * with them. */
    .syntax unified
    .thumb
    .text
    .global loader_go
    .thumb_func
loader_go:
    push {r4-r7, lr}
    mov r4, r8
    mov r5, r9
    mov r6, r10
    mov r7, r11
    push {r4-r7}
    ldr r1, =go_saved_sp
    mov r2, sp
    str r2, [r1]
    ldr r1, [r0]
    ldr r2, [r0, #4]
    mov sp, r1
    blx r2
    ldr r1, =go_saved_sp
    ldr r1, [r1]
    mov sp, r1
    pop {r4-r7}
    mov r8, r4
    mov r9, r5
    mov r10, r6
    mov r11, r7
    pop {r4-r7, pc}
    .ltorg

    .bss
    .align 2
go_saved_sp:
    .space 4
