/*
 * The loader at its run-time home. Read through the C preprocessor (for the
 * board constants) and linked anew for every kernel: the stream's length moves
 * its end and everything behind it.
 *
 * Every address the code takes from the link is defined here; they are all
 * link-time constants, and no code measures anything at run time.
 */
#include "platform/board_constants.h"

OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(startup)

SECTIONS
{
  . = LINK_ADDRESS;

  /* The boot firmware enters at the first byte, and the start-up stage copies
     the image from the run address of that byte. */
  .text : {
    KEEP(*(.text.startup_stage))
    *(.text .text.*)
  }

  /* The strings, then the compressed kernel stream with no alignment of its
     own: both are read one byte at a time. The stream is the image's tail. */
  .rodata : {
    *(.rodata .rodata.*)
    stream_start = .;
    KEEP(*(.kernel_stream))
    image_end = .;
  }

  /* Nothing writable may have bytes in the image: after the start-up stage's
     copy nothing writes into it, and nothing would initialise such data. */
  .writable_data : {
    *(.data .data.* .sdata .sdata.* .lit4 .lit8)
    *(.bss .bss.* .sbss .sbss.* .scommon COMMON)
    *(.init_array* .fini_array* .ctors* .dtors*)
    *(.got .got.* .eh_frame .gcc_except_table*)
  }

  /* Behind the image: the loader state, the stack, then the decoder
     workspace, none of them part of the image. The cache line alignment makes
     the link area end on a line boundary for the start-up stage's cache pass. */
  zero_area_start = ALIGN(image_end, CACHE_LINE_SIZE);
  zero_area_end = zero_area_start + ZERO_AREA_SIZE;
  loader_state = zero_area_start;
  stack_top = zero_area_end + STACK_SIZE;
  decoder_workspace = stack_top;
  kernel_load_address = KERNEL_LOAD_ADDRESS;

  /DISCARD/ : {
    *(.MIPS.abiflags .reginfo .pdr .mdebug.* .gnu.attributes)
    *(.comment .note .note.*)
  }
}

ASSERT(startup == LINK_ADDRESS,
       "the start-up stage must be the image's first byte")
ASSERT(SIZEOF(.writable_data) == 0,
       "writable data, bss or constructors inside the image: the loader keeps its data in the zero area, on its stack and in the workspace")
ASSERT(image_end - stream_start >= 13,
       "the compressed kernel stream is shorter than its 13-byte header")
ASSERT(zero_area_start % CACHE_LINE_SIZE == 0,
       "the zero area must begin on a cache line")
ASSERT(zero_area_start - LINK_ADDRESS <= KERNEL_AREA_SIZE,
       "image too long: its link area (image and fill) must be at most 24772608 bytes, or its copy from 0x80060000 would overlap it")
