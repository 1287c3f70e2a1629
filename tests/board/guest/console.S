// Writes "ok\n" and the byte 0x80 through the UART, each byte the way the
// loader's console does it: wait for an empty holding register, write the
// word, wait again. Then halts.
#include "platform/board_constants.h"

        .set noreorder
        .text
        .globl guest_start
guest_start:
        lui     $t0, %hi(UART_BASE)
        li      $t1, 0x6f
        bal     putc
         nop
        li      $t1, 0x6b
        bal     putc
         nop
        li      $t1, 0x0a
        bal     putc
         nop
        li      $t1, -128
        bal     putc
         nop
halt:   b       halt
         nop

// t1: the word to write; t0: the UART; clobbers t2.
putc:
1:      lw      $t2, UART_LINE_STATUS_OFFSET($t0)
        andi    $t2, $t2, UART_LINE_STATUS_HOLDING_EMPTY
        beqz    $t2, 1b
         nop
        sw      $t1, UART_HOLDING_REGISTER_OFFSET($t0)
2:      lw      $t2, UART_LINE_STATUS_OFFSET($t0)
        andi    $t2, $t2, UART_LINE_STATUS_HOLDING_EMPTY
        beqz    $t2, 2b
         nop
        jr      $ra
         nop
