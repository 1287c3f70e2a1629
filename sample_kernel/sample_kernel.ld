/* The sample kernel runs from its first byte at the kernel load address. The
   pack tool appends its padding header, padding and checksum right after
   sample_code_end. Its stack lies in a scratch area at the top of the kernel
   area, outside the image, which the pack tool keeps the image clear of. */
OUTPUT_ARCH(mips)
ENTRY(sample_kernel_entry)

SECTIONS
{
  . = 0x80060000;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  }
  .data : { *(.data .data.* .sdata .sdata.* .sbss .sbss.* .bss .bss.* COMMON) }
  sample_code_end = .;
  ASSERT(SIZEOF(.data) == 0, "the sample kernel keeps no writable data in its image")

  scratch_stack_top = 0x81800000;
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.comment) *(.note*) *(.gnu.attributes) *(.mdebug*) }
}
