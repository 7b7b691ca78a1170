/* The resident runner, ARM state (ARMv4T and up): the load address is its
 * entry. Switches to the stack the mailbox names, makes the calls (ARM or
 * Thumb functions), and returns through LR with the caller's sp, r4-r9 as
 * found. */
#include "runner.h"
    .syntax unified
    .arm

    .section .vectors, "ax"
    b runner
    .space RUNNER_DESC_ENTRY - 4
    .word 0, runner_crc32, 0

    .section .mailbox, "aw"
mailbox:
    .space MB_BYTES

    .text
runner:
    mov r12, sp
    ldr r0, .Lmailbox
.Lhere:
    add r0, pc, r0
    ldr sp, [r0, #MB_SP]
    push {r4-r9, r12, lr}
    mov r4, r0
    ldr r1, =RUNNER_RUNNING
    str r1, [r4, #MB_STATUS]
    mov r5, #0
    ldr r6, [r4, #MB_COUNT]
    cmp r6, #0
    moveq r6, #1
.Lcall:
    ldr r9, [r4, #MB_R9]
    ldr r0, [r4, #MB_R0]
    ldr r1, [r4, #MB_R1]
    ldr r2, [r4, #MB_R2]
    ldr r3, [r4, #MB_R3]
    ldr r7, [r4, #MB_FUNCTION]
    mov lr, pc
    bx r7
    str r0, [r4, #MB_RESULT]
    add r5, r5, #1
    str r5, [r4, #MB_CALLS]
    cmp r0, #0
    bne .Ldone
    cmp r5, r6
    beq .Ldone
    ldr r7, [r4, #MB_STEP]
    ldr r0, [r4, #MB_R0]
    add r0, r0, r7
    str r0, [r4, #MB_R0]
    ldr r0, [r4, #MB_R2]
    add r0, r0, r7
    str r0, [r4, #MB_R2]
    b .Lcall
.Ldone:
    ldr r1, =RUNNER_DONE
    str r1, [r4, #MB_STATUS]
    pop {r4-r9, r12, lr}
    mov sp, r12
    bx lr

.Lmailbox:
    .word mailbox - (.Lhere + 8)
    .ltorg
