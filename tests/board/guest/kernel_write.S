// Writes a three-line kernel to TARGET, maintains the caches over it the way
// the boot sequence does, and jumps to it. MISTAKE picks a fault:
//   3  no data-cache flush on the kernel's last line
//   4  one more store to the first line after its flush
//   5  no instruction-cache invalidation at all
//   6  no data-cache flush at all
// SOC_KERNEL picks a kernel that looks at the SoC's registers instead:
//   1  prints (8 hex digits and a line feed each) the chip revision register,
//      the same after a write to it, and the block's first and last words;
//      then halts
//   2  loads from just past the register block
//   3  a break
//   4  jumps into the register block
//   5  loads a word from an odd address
#include "platform/board_constants.h"

#define CHIP_REVISION_REGISTER 0xB8060090
#define SOC_REGISTERS_FIRST 0xB8000000
#define SOC_REGISTERS_LAST 0xB80FFFFC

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

#ifndef SOC_KERNEL
// The kernel: li v0, 0x55; b .; nop; then filler to 20 words.
kernel:
        .word   0x24020055, 0x1000ffff, 0x00000000
        .word   0xa0000003, 0xa0000004, 0xa0000005, 0xa0000006, 0xa0000007
        .word   0xa0000008, 0xa0000009, 0xa000000a, 0xa000000b, 0xa000000c
        .word   0xa000000d, 0xa000000e, 0xa000000f, 0xa0000010, 0xa0000011
        .word   0xa0000012, 0xa0000013
kernel_end:
#else
// Runs at TARGET: branches only relative, addresses only the SoC's.
kernel:
#if SOC_KERNEL == 1
        li      $s0, CHIP_REVISION_REGISTER
        lw      $a0, 0($s0)
        bal     print_word
         nop
        sw      $zero, 0($s0)
        lw      $a0, 0($s0)
        bal     print_word
         nop
        li      $s1, SOC_REGISTERS_FIRST
        lw      $a0, 0($s1)
        bal     print_word
         nop
        li      $s1, SOC_REGISTERS_LAST
        lw      $a0, 0($s1)
        bal     print_word
         nop
#elif SOC_KERNEL == 2
        li      $s1, SOC_REGISTERS_LAST + 4
        lw      $a0, 0($s1)
#elif SOC_KERNEL == 3
        break
#elif SOC_KERNEL == 4
        li      $s1, SOC_REGISTERS_FIRST
        jr      $s1
         nop
#elif SOC_KERNEL == 5
        li      $s1, 0x80000001
        lw      $a0, 0($s1)
#endif
halt:   b       halt
         nop

// a0: the word; clobbers a0, t0 to t3. The board's UART is always ready.
print_word:
        lui     $t0, %hi(UART_BASE)
        li      $t1, 8
1:      srl     $t2, $a0, 28
        sltiu   $t3, $t2, 10
        bnez    $t3, 2f
         addiu  $t2, $t2, 0x30
        addiu   $t2, $t2, 0x61 - 0x30 - 10
2:      sw      $t2, UART_HOLDING_REGISTER_OFFSET($t0)
        addiu   $t1, $t1, -1
        bnez    $t1, 1b
         sll    $a0, $a0, 4
        li      $t2, 0x0a
        sw      $t2, UART_HOLDING_REGISTER_OFFSET($t0)
        jr      $ra
         nop
kernel_end:
#endif
