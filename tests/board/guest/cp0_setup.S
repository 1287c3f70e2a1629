// Start-up-like processor set-up and one line of cache maintenance, a UART
// write, then the jump into the kernel load address (where memory is zero,
// so the board sees the hand-over there).
#include "platform/board_constants.h"

#define CP0(number) CP0_(number)
#define CP0_(number) $##number

        .set noreorder
        .text
        .globl guest_start
guest_start:
        mtc0    $zero, CP0(CP0_WATCHLO)
        mtc0    $zero, CP0(CP0_WATCHHI)
        mtc0    $zero, CP0(CP0_CAUSE)
        mfc0    $t0, CP0(CP0_STATUS)
        li      $t1, STATUS_SET_BITS
        or      $t0, $t0, $t1
        xori    $t0, $t0, STATUS_CLEAR_BITS
        mtc0    $t0, CP0(CP0_STATUS)
        ehb
        mfc0    $t0, CP0(CP0_CONFIG)
        li      $t1, ~CONFIG_K0_MASK
        and     $t0, $t0, $t1
        ori     $t0, $t0, CONFIG_K0_CACHEABLE_WRITEBACK
        mtc0    $t0, CP0(CP0_CONFIG)
        nop
        mtc0    $zero, CP0(CP0_COUNT)
        mtc0    $zero, CP0(CP0_COMPARE)
        ehb
        la      $t2, guest_start
        cache   CACHE_OP_DATA_HIT_WRITEBACK_INVALIDATE, 32($t2)
        cache   CACHE_OP_INSTRUCTION_HIT_INVALIDATE, 32($t2)
        sync
        la      $t0, boot
        jr      $t0
         nop
boot:
        lui     $t0, %hi(UART_BASE)
        lw      $t1, UART_LINE_STATUS_OFFSET($t0)
        li      $t1, 0x41
        sw      $t1, UART_HOLDING_REGISTER_OFFSET($t0)
        li      $sp, 0x81900000
        li      $t0, KERNEL_LOAD_ADDRESS
        jr      $t0
         nop
