/* A guest program as one loadable segment at guest_address, entered at its
 * first byte, the way the image file is laid out. */
OUTPUT_FORMAT("elf32-tradbigmips")
ENTRY(guest_start)

PHDRS
{
  image PT_LOAD FLAGS(5);
}

SECTIONS
{
  .text guest_address : {
    *(.text)
  } :image

  /DISCARD/ : { *(*) }
}
