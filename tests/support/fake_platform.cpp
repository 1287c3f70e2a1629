/*
 * Stands in for the hardware by writing each platform operation to one shared log and answering
 * line status reads from settable state. A read takes its answer from the script first, then from
 * the busy count that a holding register write starts, then from the usual value. Loops that would
 * never end are stopped by exceptions, from the log's bound or from a run of not-ready reads. The
 * state outlives a single test, so reset must run between tests that should not affect each other.
 */
#include "tests/support/fake_platform.h"

#include <ostream>
#include <utility>

#include "platform/board_constants.h"
#include "platform/platform.h"

namespace {

// Twice the longest log a test needs: both cache operations on every line of
// a kernel that fills the kernel area.
constexpr std::size_t log_bound = 2 * (2 * KERNEL_AREA_SIZE / CACHE_LINE_SIZE);

struct fake_state {
  std::vector<platform_access> log;
  std::deque<uint32_t> scripted;
  uint32_t usual = UART_LINE_STATUS_HOLDING_EMPTY;
  unsigned busy_after_write = 0;
  unsigned busy_left = 0;
  unsigned wait_bound = 100000;
  unsigned not_ready_in_a_row = 0;
};

fake_state& state() {
  static fake_state s;
  return s;
}

// The bound is checked before the append, so the log holds at most log_bound entries and the
// operation that throws is not among them.
void record(platform_operation operation, uint64_t value) {
  std::vector<platform_access>& log = state().log;
  if (log.size() == log_bound) {
    throw fake_log_bound_exceeded("the fake platform's log reached " +
                                  std::to_string(log_bound) +
                                  " operations: a loop in the code under test does not end");
  }
  log.push_back({operation, value});
}

const char* name_of(platform_operation operation) {
  switch (operation) {
    case platform_operation::line_status_read: return "line_status_read";
    case platform_operation::holding_register_write: return "holding_register_write";
    case platform_operation::data_cache_line_flush: return "data_cache_line_flush";
    case platform_operation::instruction_cache_line_invalidate:
      return "instruction_cache_line_invalidate";
    case platform_operation::kernel_jump: return "kernel_jump";
    case platform_operation::halt: return "halt";
  }
  return "?";
}

}  // namespace

// The stream is put back to decimal because std::hex would otherwise stick for whatever is printed
// next.
std::ostream& operator<<(std::ostream& out, const platform_access& access) {
  return out << name_of(access.operation) << "(0x" << std::hex << access.value
             << std::dec << ")";
}

uint32_t line_status_read() {
  fake_state& s = state();
  uint32_t value;
  // Scripted answers leave the busy count untouched, so busy reads still pending follow once the
  // script is used up.
  if (!s.scripted.empty()) {
    value = s.scripted.front();
    s.scripted.pop_front();
  } else if (s.busy_left > 0) {
    --s.busy_left;
    value = 0;
  } else {
    value = s.usual;
  }
  record(platform_operation::line_status_read, value);
  // Only the holding-empty bit counts, whatever else is set. With a bound of 3, the third
  // not-ready read in a row throws, after it has been logged; one ready read restarts the count.
  if (value & UART_LINE_STATUS_HOLDING_EMPTY) {
    s.not_ready_in_a_row = 0;
  } else if (++s.not_ready_in_a_row >= s.wait_bound) {
    throw fake_line_status_wait_exceeded{};
  }
  return value;
}

void holding_register_write(uint32_t word) {
  record(platform_operation::holding_register_write, word);
  // The count is set anew and not added to: with 2 busy reads configured, two writes in succession
  // still leave 2.
  state().busy_left = state().busy_after_write;
}

void data_cache_line_flush(uintptr_t address) {
  record(platform_operation::data_cache_line_flush, address);
}

void instruction_cache_line_invalidate(uintptr_t address) {
  record(platform_operation::instruction_cache_line_invalidate, address);
}

void kernel_jump(uintptr_t entry, uint32_t a0, uint32_t a1, uint32_t a2,
                 uint32_t a3) {
  // The log keeps only the entry address; the four arguments travel in the exception.
  record(platform_operation::kernel_jump, entry);
  throw fake_kernel_entry{entry, a0, a1, a2, a3};
}

void halt() {
  record(platform_operation::halt, 0);
  throw fake_halt{};
}

namespace fake_platform {

// Assigning a fresh state also restores the default wait bound and clears the busy setting. A
// reference obtained from log() stays valid and sees the emptied log.
void reset() { state() = fake_state{}; }

// This replaces any answers still waiting instead of adding to them.
void script_line_status(std::deque<uint32_t> answers) {
  state().scripted = std::move(answers);
}

void set_line_status(uint32_t value) { state().usual = value; }

void set_busy_reads_after_write(unsigned reads) {
  state().busy_after_write = reads;
}

void set_line_status_wait_bound(unsigned reads) { state().wait_bound = reads; }

const std::vector<platform_access>& log() { return state().log; }

std::vector<platform_access> log_of(platform_operation operation) {
  std::vector<platform_access> selected;
  for (const platform_access& access : state().log) {
    if (access.operation == operation) selected.push_back(access);
  }
  return selected;
}

std::vector<uint32_t> holding_register_words() {
  std::vector<uint32_t> words;
  for (const platform_access& access :
       log_of(platform_operation::holding_register_write)) {
    words.push_back(static_cast<uint32_t>(access.value));
  }
  return words;
}

std::string wire_bytes() {
  std::string bytes;
  for (uint32_t word : holding_register_words()) {
    bytes.push_back(static_cast<char>(word & 0xFF));
  }
  return bytes;
}

}  // namespace fake_platform
