// Writes a three-line kernel to TARGET, maintains the caches over it the way
// the boot sequence does, and jumps to it. MISTAKE picks a fault:
//   3  no data-cache flush on the kernel's last line
//   4  one more store to the first line after its flush
//   5  no instruction-cache invalidation at all
//   6  no data-cache flush at all
#include "platform/board_constants.h"

        .set noreorder
        .text
        .globl guest_start
guest_start:
        la      $t0, main
        jr      $t0
         nop
main:
        la      $t1, kernel
        la      $t2, kernel_end
        li      $t3, TARGET
copy:   lw      $t4, 0($t1)
        sw      $t4, 0($t3)
        addiu   $t1, $t1, 4
        bne     $t1, $t2, copy
         addiu  $t3, $t3, 4

        li      $t3, TARGET
        la      $t5, kernel_end - 1
        la      $t1, kernel
        subu    $t5, $t5, $t1
        addu    $t5, $t5, $t3
        li      $t6, ~(CACHE_LINE_SIZE - 1)
        and     $t3, $t3, $t6
        and     $t5, $t5, $t6
maintain:
#if MISTAKE == 3
        beq     $t3, $t5, invalidate
         nop
#endif
#if MISTAKE != 6
        cache   CACHE_OP_DATA_HIT_WRITEBACK_INVALIDATE, 0($t3)
#endif
invalidate:
#if MISTAKE != 5
        cache   CACHE_OP_INSTRUCTION_HIT_INVALIDATE, 0($t3)
#endif
        bne     $t3, $t5, maintain
         addiu  $t3, $t3, CACHE_LINE_SIZE
#if MISTAKE == 4
        li      $t4, 0x24020099
        sw      $t4, TARGET + 4
#endif
        li      $t0, TARGET
        jr      $t0
         nop

// The kernel: li v0, 0x55; b .; nop; then filler to 20 words.
kernel:
        .word   0x24020055, 0x1000ffff, 0x00000000
        .word   0xa0000003, 0xa0000004, 0xa0000005, 0xa0000006, 0xa0000007
        .word   0xa0000008, 0xa0000009, 0xa000000a, 0xa000000b, 0xa000000c
        .word   0xa000000d, 0xa000000e, 0xa000000f, 0xa0000010, 0xa0000011
        .word   0xa0000012, 0xa0000013
kernel_end:
