// Recording fakes of the platform operations for host tests. Every operation
// is appended to one log in call order; halt and kernel_jump throw so that the
// code under test never returns into its caller.
#ifndef TESTS_SUPPORT_FAKE_PLATFORM_H
#define TESTS_SUPPORT_FAKE_PLATFORM_H

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

enum class platform_operation {
  line_status_read,
  holding_register_write,
  data_cache_line_flush,
  instruction_cache_line_invalidate,
  kernel_jump,
  halt,
};

struct platform_access {
  platform_operation operation;
  // The LSR value answered, the THR word written, or the address operated on.
  uint64_t value;
  bool operator==(const platform_access& other) const {
    return operation == other.operation && value == other.value;
  }
};

std::ostream& operator<<(std::ostream& out, const platform_access& access);

// Thrown by the fake halt.
struct fake_halt {};

// Thrown by the fake kernel jump, with what the kernel would have received.
struct fake_kernel_entry {
  uintptr_t entry;
  uint32_t a0, a1, a2, a3;
};

// Thrown when a wait on the line status goes on past the fake's bound.
struct fake_line_status_wait_exceeded {};

// Thrown when the log would pass its bound: a loop that does not end fails
// its test at once instead of filling memory.
struct fake_log_bound_exceeded : std::length_error {
  using std::length_error::length_error;
};

namespace fake_platform {

// Forgets the log and the script: the LSR answers "holding register empty".
void reset();

// The next line status reads answer these values, in order, before the
// usual answer.
void script_line_status(std::deque<uint32_t> answers);
// The usual answer when no scripted value is left.
void set_line_status(uint32_t value);
// After each holding register write, this many reads answer "busy" (0).
void set_busy_reads_after_write(unsigned reads);
// Reads in a row that show no empty holding register before the fake throws.
void set_line_status_wait_bound(unsigned reads);

const std::vector<platform_access>& log();
std::vector<platform_access> log_of(platform_operation operation);
// Every word written to the holding register, in order.
std::vector<uint32_t> holding_register_words();
// The low byte of every word written: the bytes on the wire.
std::string wire_bytes();

}  // namespace fake_platform

#endif
