// The format interpreter. Literal text goes from the format to the console
// write by address and count; only converted fields are built, one at a time,
// in a buffer on this call's stack. The loader keeps no writable static data.
#include "console/formatted_print.h"

#include "console/console.h"
#include "console/format_number.h"
#include "platform/platform.h"

namespace {

// The longest literal run or converted field, fill included.
constexpr int32_t field_limit = 256;
// Every write of the formatted print goes out with this context word.
constexpr uint32_t console_context = 0;

const char fatal_message[] = "fatal error in lp_Print!";

struct directive {
  uint32_t left_justify;
  char fill;
  int32_t width;
};

// No caller can do anything about an overlong field, so the loader stops.
[[noreturn]] void field_limit_exceeded() {
  console_write(console_context, fatal_message,
                static_cast<int32_t>(sizeof fatal_message - 1));
  halt();
}

bool is_decimal_digit(char byte) { return byte >= '0' && byte <= '9'; }

// Reads the optional parts after a "%", each at most once and in this order,
// and returns the address of the conversion character.
const char* read_directive(const char* position, directive& result) {
  if (*position == 'l') {
    ++position;
  }
  result.left_justify = 0;
  if (*position == '-') {
    result.left_justify = 1;
    ++position;
  }
  result.fill = ' ';
  if (*position == '0') {
    result.fill = '0';
    ++position;
  }
  // Wraps modulo 2^32 by design: there is no bound to report against.
  uint32_t width = 0;
  while (is_decimal_digit(*position)) {
    width = width * 10 + static_cast<uint32_t>(*position - '0');
    ++position;
  }
  result.width = static_cast<int32_t>(width);
  // A precision is accepted and ignored.
  if (*position == '.') {
    ++position;
    while (is_decimal_digit(*position)) {
      ++position;
    }
  }
  return position;
}

// The base of a number conversion; 0 for every other byte.
uint32_t number_base(char conversion) {
  switch (conversion) {
    case 'b':
      return 2;
    case 'o':
    case 'O':
      return 8;
    case 'd':
    case 'D':
    case 'u':
    case 'U':
      return 10;
    case 'x':
    case 'X':
      return 16;
    default:
      return 0;
  }
}

// Digits and sign take at most 33 bytes, so only a width beyond the limit can
// make a number field too long; it is rejected before anything is built.
void write_number_field(char* field, const directive& parsed, uint32_t value,
                        uint32_t base, uint32_t negative, uint32_t upper_case) {
  if (parsed.width > field_limit) {
    field_limit_exceeded();
  }
  const int32_t length =
      format_number(field, value, base, negative, parsed.width,
                    parsed.left_justify, parsed.fill, upper_case);
  console_write(console_context, field, length);
}

// Builds bytes [0, length) of a field: the text at text_start, spaces
// elsewhere. One pass over the field writes every byte exactly once.
void build_padded_field(char* field, int32_t length, const char* text,
                        int32_t text_start, int32_t text_length) {
  for (int32_t index = 0; index < length; ++index) {
    const int32_t text_index = index - text_start;
    field[index] =
        (text_index >= 0 && text_index < text_length) ? text[text_index] : ' ';
  }
}

// A width that is not positive, a negative one included, gives the one
// character alone, so the field never outgrows the buffer.
void write_character_field(char* field, const directive& parsed,
                           char character) {
  const int32_t length = parsed.width > 0 ? parsed.width : 1;
  if (length > field_limit) {
    field_limit_exceeded();
  }
  build_padded_field(field, length, &character,
                     parsed.left_justify ? 0 : length - 1, 1);
  console_write(console_context, field, length);
}

void write_string_field(char* field, const directive& parsed,
                        const char* string) {
  // Counting stops just past the limit: a longer string fails the same way.
  int32_t string_length = 0;
  while (string_length <= field_limit && string[string_length] != 0) {
    ++string_length;
  }
  const int32_t length =
      string_length < parsed.width ? parsed.width : string_length;
  if (length > field_limit) {
    field_limit_exceeded();
  }
  build_padded_field(field, length, string,
                     parsed.left_justify ? 0 : length - string_length,
                     string_length);
  console_write(console_context, field, length);
}

}  // namespace

void lp_Print(const char* format, const arg_word* arguments) {
  char field[field_limit];
  const char* position = format;
  for (;;) {
    const char* const run = position;
    while (*position != 0 && *position != '%') {
      ++position;
    }
    const auto run_length = position - run;
    if (run_length > field_limit) {
      field_limit_exceeded();
    }
    console_write(console_context, run, static_cast<int32_t>(run_length));

    if (*position == 0) {
      // The format's own zero byte: a run of one zero byte ends every format.
      console_write(console_context, position, 1);
      return;
    }

    directive parsed;
    const char* const conversion = read_directive(position + 1, parsed);
    // A format that ends inside a directive ends at its zero byte.
    position = *conversion == 0 ? conversion : conversion + 1;
    const uint32_t base = number_base(*conversion);
    if (base != 0) {
      uint32_t value = static_cast<uint32_t>(*arguments++);
      uint32_t negative = 0;
      if ((*conversion == 'd' || *conversion == 'D') &&
          static_cast<int32_t>(value) < 0) {
        negative = 1;
        value = 0u - value;
      }
      write_number_field(field, parsed, value, base, negative,
                         *conversion == 'X');
    } else if (*conversion == 'c') {
      write_character_field(field, parsed,
                            static_cast<char>(*arguments++ & 0xFF));
    } else if (*conversion == 's') {
      write_string_field(field, parsed,
                         reinterpret_cast<const char*>(*arguments++));
    } else if (*conversion != 0) {
      // Not a conversion: the byte is printed once, as itself.
      console_write(console_context, conversion, 1);
    }
  }
}
