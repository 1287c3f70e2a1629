// Polled output to the UART, with no buffer: each byte is on its way to the
// line before the next one is looked at.
#include "console/console.h"

#include "platform/board_constants.h"
#include "platform/platform.h"

namespace {

// No time-out: a port that never drains keeps the loader here.
void wait_until_holding_register_empty() {
  while ((line_status_read() & UART_LINE_STATUS_HOLDING_EMPTY) == 0) {
  }
}

}  // namespace

void console_putc(signed char character) {
  wait_until_holding_register_empty();
  // The port takes a full word; the byte goes in widened with its sign.
  holding_register_write(
      static_cast<uint32_t>(static_cast<int32_t>(character)));
  wait_until_holding_register_empty();
}

void console_write(uint32_t /*context*/, const char* bytes, int32_t count) {
  // The formatted print ends every format with this run: it sends nothing.
  if (count == 1 && bytes[0] == 0) {
    return;
  }
  for (int32_t index = 0; index < count; ++index) {
    const signed char character = static_cast<signed char>(bytes[index]);
    console_putc(character);
    if (character == '\n') {
      console_putc('\r');
    }
  }
}
