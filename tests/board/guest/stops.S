// One way for a run to end without a hand-over, chosen by CASE.
        .set noreorder
        .text
        .globl guest_start
guest_start:
#if CASE == 1  // load from outside RAM
        li      $t0, 0x90000000
        lw      $t1, 0($t0)
#endif
#if CASE == 2  // store to outside RAM
        li      $t0, 0x90000000
        sw      $zero, 0($t0)
#endif
#if CASE == 3  // fetch from outside RAM
        li      $t0, 0x90000000
        jr      $t0
         nop
#endif
#if CASE == 4  // a loop that never halts
1:      addiu   $t0, $t0, 1
        b       1b
         nop
#endif
#if CASE == 5  // an instruction the processor refuses
        .word   0xec000000
#endif
#if CASE == 6  // an exception
        break
#endif
#if CASE == 7  // load from the SoC's chip revision register
        li      $t0, 0xB8060090
        lw      $t1, 0($t0)
#endif
#if CASE == 8  // store to the SoC's register block
        li      $t0, 0xB8000000
        sw      $zero, 0($t0)
#endif
#if CASE == 9  // a DSP ASE load, which a 24K core does not have
        .set    push
        .set    dsp
        li      $t0, 0x80100000
        lwx     $t1, $zero($t0)
        .set    pop
#endif
        nop
2:      b       2b
         nop
