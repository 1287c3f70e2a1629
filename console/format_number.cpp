// The digits come out least significant first, straight into the caller's
// buffer; one reversal in place then puts the field in reading order, so the
// formatter needs no scratch space of its own.
#include "console/format_number.h"

namespace {

char digit_character(uint32_t digit, uint32_t upper_case) {
  if (digit < 10) {
    return static_cast<char>('0' + digit);
  }
  return static_cast<char>((upper_case ? 'A' : 'a') + (digit - 10));
}

void fill_bytes(char* buffer, int32_t from, int32_t to, char fill) {
  for (int32_t index = from; index < to; ++index) {
    buffer[index] = fill;
  }
}

void reverse_in_place(char* buffer, int32_t last) {
  for (int32_t index = 0; index < last - index; ++index) {
    const char byte = buffer[index];
    buffer[index] = buffer[last - index];
    buffer[last - index] = byte;
  }
}

}  // namespace

int32_t format_number(char* buffer, uint32_t value, uint32_t base,
                      uint32_t negative, int32_t width, uint32_t left_justify,
                      char fill, uint32_t upper_case) {
  int32_t length = 0;
  for (;;) {
    buffer[length++] = digit_character(value % base, upper_case);
    if (value < base) {
      break;
    }
    value /= base;
  }
  if (negative) {
    buffer[length++] = '-';
  }

  const int32_t field_length = length < width ? width : length;
  if (left_justify) {
    fill_bytes(buffer, length, field_length, ' ');
    reverse_in_place(buffer, length - 1);
  } else if (negative && fill == '0') {
    // The zeros go between the digits and the sign, which moves to the end
    // so that the reversal puts it in front.
    fill_bytes(buffer, length - 1, field_length - 1, '0');
    buffer[field_length - 1] = '-';
    reverse_in_place(buffer, field_length - 1);
  } else {
    fill_bytes(buffer, length, field_length, fill);
    reverse_in_place(buffer, field_length - 1);
  }
  return field_length;
}
