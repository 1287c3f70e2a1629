// The sample kernel: prints its four boot argument words and the verdict of a
// check of its own bytes on one console line, then halts. The line is meant to
// be asserted byte for byte:
//   "Sample kernel: a0=xxxxxxxx a1=xxxxxxxx a2=xxxxxxxx a3=xxxxxxxx, "
//   then "image of N bytes ok", "bad byte at offset 0xXXXXXXXX",
//   "bad checksum" or "no padding header", then "\n\r".
#include <stdint.h>

#include "sample_kernel/padding_generator.h"
#include "sample_kernel/sample_image.h"

extern "C" {
void sample_uart_putc(uint32_t byte);
[[noreturn]] void sample_halt();
extern const uint8_t sample_kernel_entry[];
extern const uint8_t sample_code_end[];
[[noreturn]] void sample_kernel_main(uint32_t a0, uint32_t a1, uint32_t a2,
                                     uint32_t a3);
}

namespace {

void put_text(const char* text) {
  while (*text != '\0') sample_uart_putc(static_cast<uint8_t>(*text++));
}

void put_hex(uint32_t value) {
  for (int shift = 28; shift >= 0; shift -= 4) {
    sample_uart_putc(static_cast<uint8_t>("0123456789abcdef"[(value >> shift) & 15]));
  }
}

void put_decimal(uint32_t value) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) sample_uart_putc(static_cast<uint8_t>(digits[--count]));
}

// Offset of the first padding byte that differs from the generator's, or
// padding_length when all agree.
uint32_t first_padding_mismatch(const uint8_t* padding_bytes,
                                uint32_t padding_length, uint32_t seed) {
  padding::generator generator(seed, padding_length);
  uint8_t chunk[padding::max_chunk_length];
  uint32_t offset = 0;
  while (offset < padding_length) {
    const uint32_t length = generator.next_chunk(chunk);
    for (uint32_t i = 0; i < length && offset < padding_length; ++i, ++offset) {
      if (padding_bytes[offset] != chunk[i]) return offset;
    }
  }
  return padding_length;
}

void check_image() {
  const uint8_t* image = sample_kernel_entry;
  const uint32_t code_length = static_cast<uint32_t>(sample_code_end - image);
  const uint8_t* header = sample_code_end;
  if (sample_image::read_be32(header) != sample_image::padding_magic) {
    put_text("no padding header");
    return;
  }
  const uint32_t padding_length = sample_image::read_be32(header + 4);
  const uint32_t seed = sample_image::read_be32(header + 8);
  const uint32_t padding_offset = code_length + sample_image::header_length;
  const uint32_t mismatch =
      first_padding_mismatch(image + padding_offset, padding_length, seed);
  if (mismatch != padding_length) {
    put_text("bad byte at offset 0x");
    put_hex(padding_offset + mismatch);
    return;
  }
  const uint32_t checked_length = padding_offset + padding_length;
  const uint32_t checksum = sample_image::crc32_update(0, image, checked_length);
  if (checksum != sample_image::read_be32(image + checked_length)) {
    put_text("bad checksum");
    return;
  }
  put_text("image of ");
  put_decimal(checked_length + sample_image::checksum_length);
  put_text(" bytes ok");
}

}  // namespace

void sample_kernel_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  put_text("Sample kernel: a0=");
  put_hex(a0);
  put_text(" a1=");
  put_hex(a1);
  put_text(" a2=");
  put_hex(a2);
  put_text(" a3=");
  put_hex(a3);
  put_text(", ");
  check_image();
  put_text("\n\r");
  sample_halt();
}
