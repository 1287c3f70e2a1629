// Polled output to the board's UART.
#ifndef CONSOLE_CONSOLE_H
#define CONSOLE_CONSOLE_H

#include <stdint.h>

// Sends one byte, waiting for an empty holding register before and after.
void console_putc(signed char character);

// Sends a counted run, with a carriage return after every line feed. A run of
// exactly one zero byte sends nothing. The context word is never read.
void console_write(uint32_t context, const char* bytes, int32_t count);

#endif
