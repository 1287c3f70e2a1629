// Turns one 32-bit value into the text of one formatted-print field.
#ifndef CONSOLE_FORMAT_NUMBER_H
#define CONSOLE_FORMAT_NUMBER_H

#include <stdint.h>

// Writes the field at buffer[0..T) and returns T; nothing from T on is touched.
int32_t format_number(char* buffer, uint32_t value, uint32_t base,
                      uint32_t negative, int32_t width, uint32_t left_justify,
                      char fill, uint32_t upper_case);

#endif
