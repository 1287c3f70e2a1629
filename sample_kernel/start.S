// Entry of the sample kernel: its first byte, run at the kernel load address.
// a0 to a3 hold the loader's boot argument words and go on to
// sample_kernel_main untouched; the loader's stack is not ours, so sp moves to
// the scratch area the link description reserves.
#include "platform/board_constants.h"

	.section .text.entry, "ax"
	.set	noreorder
	.globl	sample_kernel_entry
sample_kernel_entry:
	la	$sp, scratch_stack_top - 16
	jal	sample_kernel_main
	 nop
1:	b	1b
	 nop

// sample_uart_putc(byte): one byte to the console UART, waiting for an empty
// holding register first. Clobbers t0 and t1.
	.text
	.globl	sample_uart_putc
sample_uart_putc:
	li	$t0, UART_BASE
2:	lw	$t1, UART_LINE_STATUS_OFFSET($t0)
	andi	$t1, $t1, UART_LINE_STATUS_HOLDING_EMPTY
	beqz	$t1, 2b
	 nop
	jr	$ra
	 sw	$a0, UART_HOLDING_REGISTER_OFFSET($t0)

// sample_halt(): a branch to itself, forever.
	.globl	sample_halt
sample_halt:
3:	b	3b
	 nop
