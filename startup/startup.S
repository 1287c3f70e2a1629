// The loader's entry, the image's first byte. The boot firmware jumps here
// wherever it placed the image, in kernel mode, caches initialised, with its
// four boot argument words in a0-a3.
//
// Runs at any word-aligned run address: every branch is PC-relative, and the
// only absolute addresses are link-side constants (copy and cache bounds, zero
// area, stack top, the probe's link address, the boot sequence).
//
// Writes t0-t3, ra (the probe's bal) and sp; never a0-a3 or any other
// register. Uses no stack, calls nothing, does not return.
//
// Exit: jr to run_boot_sequence at its link address with a0-a3 as on entry,
// sp = stack_top - 16, ra = run address of the probe, zero area cleared and,
// when the image was moved, the link area written back and out of both caches.

#include "platform/board_constants.h"

// mtc0/mfc0 take the coprocessor register as $n.
#define CP0(number) CP0_(number)
#define CP0_(number) $##number

	.section .text.startup_stage, "ax", @progbits
	.set push
	.set noreorder
	.set noat
	.set nomips16
	.align 2

	.globl startup
	.type startup, @function
	.ent startup
startup:

processor_setup:
	mtc0 $0, CP0(CP0_WATCHLO)
	mtc0 $0, CP0(CP0_WATCHHI)
	mtc0 $0, CP0(CP0_CAUSE)

	// Constant first, so the Status read-modify-write is one unbroken run.
	li $t1, STATUS_SET_BITS
	mfc0 $t0, CP0(CP0_STATUS)
	or $t0, $t0, $t1
	xori $t0, $t0, STATUS_CLEAR_BITS
	mtc0 $t0, CP0(CP0_STATUS)
	// Interrupts are off from here on; the barrier puts the new Status in force.
	ehb

	li $t1, ~CONFIG_K0_MASK
	mfc0 $t0, CP0(CP0_CONFIG)
	and $t0, $t0, $t1
	ori $t0, $t0, CONFIG_K0_CACHEABLE_WRITEBACK
	mtc0 $t0, CP0(CP0_CONFIG)
	nop

	mtc0 $0, CP0(CP0_COUNT)
	mtc0 $0, CP0(CP0_COMPARE)
	// One barrier for the Config, Count and Compare writes.
	ehb

relocation_test:
	la $t0, probe
	bal probe
	 nop
probe:
	// ra is where probe really runs; only exact equality means "at the link
	// address", so any other placement takes the copy.
	subu $t1, $ra, $t0
	beq $t1, $0, clear_zero_area
	 nop

copy_to_link_address:
	// t1: source, from the run address of the first byte; t2: destination;
	// t3: end. At least one word, the bound tested after each.
	li $t2, LINK_ADDRESS
	addu $t1, $t1, $t2
	la $t3, zero_area_start
1:	lw $t0, 0($t1)
	sw $t0, 0($t2)
	addiu $t1, $t1, 4
	addiu $t2, $t2, 4
	sltu $t0, $t2, $t3
	bne $t0, $0, 1b
	 nop

cache_pass_over_link_area:
	// Both bounds are line boundaries: the link address is one, and the link
	// description aligns the zero area. Data line before instruction line, so
	// instruction fetches see the copy from memory.
	li $t2, LINK_ADDRESS
	la $t3, zero_area_start
1:	beq $t2, $t3, 2f
	 nop
	cache CACHE_OP_DATA_HIT_WRITEBACK_INVALIDATE, 0($t2)
	cache CACHE_OP_INSTRUCTION_HIT_INVALIDATE, 0($t2)
	addiu $t2, $t2, CACHE_LINE_SIZE
	b 1b
	 nop
2:	sync

clear_zero_area:
	// Both paths: the loader state reads zero until first written.
	la $t2, zero_area_start
	la $t3, zero_area_end
1:	beq $t2, $t3, set_stack
	 nop
	sw $0, 0($t2)
	addiu $t2, $t2, 4
	b 1b
	 nop

set_stack:
	// 16 bytes of o32 argument area for the routine entered below.
	la $sp, stack_top
	addiu $sp, $sp, -16

jump_to_boot_sequence:
	// A jump, not a call: nothing comes back.
	la $t0, run_boot_sequence
	jr $t0
	 nop

	.end startup
	.size startup, . - startup
	.set pop
