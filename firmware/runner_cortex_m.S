/* The resident runner, Cortex-M (Thumb, ARMv6-M and up). Entered through
 * the vector table by the monitor's Go or by a probe run; switches to the
 * stack the mailbox names, makes the calls, and returns through LR with
 * the caller's sp, r4-r9 as found. */
#include "runner.h"
    .syntax unified
    .thumb

    .section .vectors, "a"
    .word 0, 0, 0, 0 /* filled in by the host */
    .space RUNNER_DESC_ENTRY - 0x10
    .word runner, runner_crc32, runner_fault

    .section .mailbox, "aw"
mailbox:
    .space MB_BYTES

    .text
    .thumb_func
runner:
    mov r12, sp
    ldr r0, .Lmailbox
.Lhere:
    add r0, pc
    ldr r1, [r0, #MB_SP]
    mov sp, r1
    push {r4-r7, lr}
    mov r1, r12
    mov r2, r8
    mov r3, r9
    push {r1-r3}
    mov r4, r0
    ldr r1, =RUNNER_RUNNING
    str r1, [r4, #MB_STATUS]
    movs r5, #0
    ldr r6, [r4, #MB_COUNT]
    cmp r6, #0
    bne .Lcall
    movs r6, #1
.Lcall:
    ldr r0, [r4, #MB_R9]
    mov r9, r0
    ldr r0, [r4, #MB_R0]
    ldr r1, [r4, #MB_R1]
    ldr r2, [r4, #MB_R2]
    ldr r3, [r4, #MB_R3]
    ldr r7, [r4, #MB_FUNCTION]
    blx r7
    str r0, [r4, #MB_RESULT]
    adds r5, #1
    str r5, [r4, #MB_CALLS]
    cmp r0, #0
    bne .Ldone
    cmp r5, r6
    beq .Ldone
    ldr r7, [r4, #MB_STEP]
    ldr r0, [r4, #MB_R0]
    adds r0, r7
    str r0, [r4, #MB_R0]
    ldr r0, [r4, #MB_R2]
    adds r0, r7
    str r0, [r4, #MB_R2]
    b .Lcall
.Ldone:
    ldr r1, =RUNNER_DONE
    str r1, [r4, #MB_STATUS]
    pop {r1-r3}
    mov r12, r1
    mov r8, r2
    mov r9, r3
    pop {r4-r7}
    pop {r1}
    mov sp, r12
    bx r1

    .thumb_func
runner_fault:
    bkpt #1
    b runner_fault

    .align 2
.Lmailbox:
    .word mailbox - (.Lhere + 4)
    .ltorg
