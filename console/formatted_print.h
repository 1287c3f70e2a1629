// The loader's formatted print: lp_Print walks a format over argument words.
#ifndef CONSOLE_FORMATTED_PRINT_H
#define CONSOLE_FORMATTED_PRINT_H

#include <stdint.h>

// One argument word. On the board it is exactly 32 bits. On a 64-bit host a
// "%s" word must still hold a real string address, so the word is pointer
// sized there; every number conversion reads only its low 32 bits.
using arg_word = uintptr_t;
static_assert(sizeof(void*) != 4 || sizeof(arg_word) == 4,
              "the board's argument words are 32 bits");

void lp_Print(const char* format, const arg_word* arguments);

namespace formatted_print_detail {

template <typename T>
arg_word to_arg_word(T* pointer) {
  return reinterpret_cast<arg_word>(pointer);
}

template <typename T>
arg_word to_arg_word(T value) {
  static_assert(sizeof(T) <= 4, "every argument is one 32-bit word");
  return static_cast<uint32_t>(value);
}

}  // namespace formatted_print_detail

// Lays its further arguments out as consecutive words and hands lp_Print the
// address of the first; with none, the address where the first would stand.
template <typename... Args>
void console_printf(const char* format, Args... args) {
  const arg_word words[sizeof...(Args) + 1] = {
      formatted_print_detail::to_arg_word(args)...};
  lp_Print(format, words);
}

#endif
