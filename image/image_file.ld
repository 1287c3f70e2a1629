/*
 * The image file the boot firmware loads: loader.bin, as the one read-only
 * code section of its object, placed at the kernel load address as the one
 * loadable segment, entered at its first byte. Linked with
 * -z max-page-size=0x1000, so the segment starts at file offset 0x1000.
 * The headers stay out of the segment; the symbols other than the blob's
 * own and startup are left out.
 */
#include "platform/board_constants.h"

OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(startup)

PHDRS
{
  image PT_LOAD FLAGS(5);
}

SECTIONS
{
  .text KERNEL_LOAD_ADDRESS : {
    startup = .;
    KEEP(*(.text))
  } :image

  /DISCARD/ : { *(*) }
}
