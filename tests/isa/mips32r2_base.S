// One of every instruction the check allows, assembled for MIPS32 Release 2:
// the check must pass all of them.
        .set noreorder
        .set noat
        .text
base:
        add     $t0, $t1, $t2
        addi    $t0, $t1, 1
        addiu   $t0, $t1, 1
        addu    $t0, $t1, $t2
        and     $t0, $t1, $t2
        andi    $t0, $t1, 1
        beq     $t0, $t1, base
         nop
        beql    $t0, $t1, base
         nop
        bgez    $t0, base
         nop
        bgezal  $t0, base
         nop
        bgezall $t0, base
         nop
        bgezl   $t0, base
         nop
        bgtz    $t0, base
         nop
        bgtzl   $t0, base
         nop
        blez    $t0, base
         nop
        blezl   $t0, base
         nop
        bltz    $t0, base
         nop
        bltzal  $t0, base
         nop
        bltzall $t0, base
         nop
        bltzl   $t0, base
         nop
        bne     $t0, $t1, base
         nop
        bnel    $t0, $t1, base
         nop
        b       base
         nop
        bal     base
         nop
        j       base
         nop
        jal     base
         nop
        jalr    $t0
         nop
        jalr.hb $t0
         nop
        jr      $t0
         nop
        jr.hb   $t0
         nop
        break
        cache   0x15, 0($t1)
        pref    0, 0($t1)
        clo     $t0, $t1
        clz     $t0, $t1
        di
        ei
        eret
        ehb
        ssnop
        nop
        div     $zero, $t0, $t1
        divu    $zero, $t0, $t1
        ext     $t0, $t1, 3, 4
        ins     $t0, $t1, 3, 4
        lb      $t0, 0($t1)
        lbu     $t0, 0($t1)
        lh      $t0, 0($t1)
        lhu     $t0, 0($t1)
        ll      $t0, 0($t1)
        lui     $t0, 1
        lw      $t0, 0($t1)
        lwl     $t0, 0($t1)
        lwr     $t0, 0($t1)
        madd    $t0, $t1
        maddu   $t0, $t1
        msub    $t0, $t1
        msubu   $t0, $t1
        mfc0    $t0, $12
        mtc0    $t0, $12
        mfhi    $t0
        mflo    $t0
        mthi    $t0
        mtlo    $t0
        movn    $t0, $t1, $t2
        movz    $t0, $t1, $t2
        mul     $t0, $t1, $t2
        mult    $t0, $t1
        multu   $t0, $t1
        negu    $t0, $t1
        nor     $t0, $t1, $t2
        or      $t0, $t1, $t2
        ori     $t0, $t1, 1
        rdhwr   $t0, $29
        rdpgpr  $t0, $t1
        wrpgpr  $t0, $t1
        rotr    $t0, $t1, 3
        rotrv   $t0, $t1, $t2
        sb      $t0, 0($t1)
        sc      $t0, 0($t1)
        seb     $t0, $t1
        seh     $t0, $t1
        sh      $t0, 0($t1)
        sll     $t0, $t1, 3
        sllv    $t0, $t1, $t2
        slt     $t0, $t1, $t2
        slti    $t0, $t1, 1
        sltiu   $t0, $t1, 1
        sltu    $t0, $t1, $t2
        sra     $t0, $t1, 3
        srav    $t0, $t1, $t2
        srl     $t0, $t1, 3
        srlv    $t0, $t1, $t2
        sub     $t0, $t1, $t2
        subu    $t0, $t1, $t2
        sw      $t0, 0($t1)
        swl     $t0, 0($t1)
        swr     $t0, 0($t1)
        sync
        synci   0($t1)
        syscall
        teq     $t0, $t1
        teqi    $t0, 1
        tge     $t0, $t1
        tgei    $t0, 1
        tgeiu   $t0, 1
        tgeu    $t0, $t1
        tlt     $t0, $t1
        tlti    $t0, 1
        tltiu   $t0, 1
        tltu    $t0, $t1
        tne     $t0, $t1
        tnei    $t0, 1
        tlbp
        tlbr
        tlbwi
        tlbwr
        wait
        wsbh    $t0, $t1
        xor     $t0, $t1, $t2
        xori    $t0, $t1, 1
