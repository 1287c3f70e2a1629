// The boot sequence's messages as the tests expect them, and what the console
// puts on the wire for them.
#ifndef TESTS_SUPPORT_BOOT_MESSAGES_H
#define TESTS_SUPPORT_BOOT_MESSAGES_H

#include <string>

namespace boot_messages {

// The banner and the notice, first on every boot.
inline const std::string opening =
    "\n\nZarvik kernel loader for AR7XXX/AR9XXX\n"
    "Runs at 0x81800000, unpacks the LZMA kernel to 0x80060000\n";
// Last on both failure paths.
inline const std::string halted = "\nSystem halted!\n";

// A carriage return after every line feed.
inline std::string on_the_wire(const std::string& text) {
  std::string wire;
  for (char c : text) {
    wire += c;
    if (c == '\n') wire += '\r';
  }
  return wire;
}

}  // namespace boot_messages

#endif
