// A start-up-like move of the whole program to its link address: find the
// run address, copy word by word, write back and invalidate each line, sync,
// jump to the link side and halt there. MISTAKE picks a fault:
//   1  one line of the copy keeps its instruction-cache copy
//   2  the cache pass stops one line short
#include "platform/board_constants.h"

        .set noreorder
        .text
        .globl guest_start
guest_start:
        la      $t0, probe
        bal     probe
         nop
probe:
        subu    $t1, $ra, $t0
        beqz    $t1, relocated
         nop

        la      $t2, guest_start
        la      $t3, link_area_end
        addu    $t4, $t2, $t1
copy:   lw      $t5, 0($t4)
        sw      $t5, 0($t2)
        addiu   $t2, $t2, 4
        sltu    $t6, $t2, $t3
        bnez    $t6, copy
         addiu  $t4, $t4, 4

        la      $t2, guest_start
        la      $t3, link_area_end
#if MISTAKE == 2
        addiu   $t3, $t3, -CACHE_LINE_SIZE
#endif
pass:   beq     $t2, $t3, passed
         nop
        cache   CACHE_OP_DATA_HIT_WRITEBACK_INVALIDATE, 0($t2)
#if MISTAKE == 1
        la      $t7, guest_start + CACHE_LINE_SIZE
        beq     $t2, $t7, next_line
         nop
#endif
        cache   CACHE_OP_INSTRUCTION_HIT_INVALIDATE, 0($t2)
next_line:
        b       pass
         addiu  $t2, $t2, CACHE_LINE_SIZE
passed:
        sync

relocated:
        la      $t0, linked
        jr      $t0
         nop
linked: b       linked
         nop
        .balign CACHE_LINE_SIZE
link_area_end:
