// Leaves through a jr at once, the way the start-up stage enters the boot
// sequence; then hands the registers it set before the jr to the kernel load
// address in a0 to a3, so a test sees they survived the pause at the jr.
#include "platform/board_constants.h"

        .set noreorder
        .text
        .globl guest_start
guest_start:
        li      $t1, 0x11111111
        li      $t2, 0x22222222
        li      $t3, 0x33333333
        la      $t0, after
        jr      $t0
         nop
after:
        move    $a0, $t0
        move    $a1, $t1
        move    $a2, $t2
        move    $a3, $t3
        li      $t4, KERNEL_LOAD_ADDRESS
        jr      $t4
         nop
