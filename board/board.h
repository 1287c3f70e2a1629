// The emulated board: a MIPS32 big-endian processor on Unicorn with KSEG0 RAM,
// the console UART and a boot firmware that loads an image file's one segment
// and enters it. It watches the loader's coprocessor-0 writes, cache
// operations, barriers and UART accesses, and audits cache coherence up to the
// hand-over to the kernel. After the hand-over the kernel also finds the SoC's
// register block, enough for its first look at the chip.
//
//   board::board_options options;
//   options.image_path = "build/image/loader.elf";
//   options.boot_arguments = {1, 2, 3, 4};
//   board::emulated_board board(options);
//   board::run_result result = board.run();
//   if (result.verdict == board::verdict::handed_over) ...
//   std::vector<uint8_t> kernel = board.read_memory(0x80060000, size);
#ifndef BOARD_BOARD_H
#define BOARD_BOARD_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/board_constants.h"

namespace board {

inline constexpr uint32_t default_link_address = LINK_ADDRESS;
inline constexpr uint32_t default_kernel_load_address = KERNEL_LOAD_ADDRESS;
inline constexpr uint32_t ram_base = 0x80000000;
inline constexpr uint32_t uart_base = UART_BASE;

// Coprocessor 0 as the firmware hands over by default: Status with BEV and
// ERL, Config with K0 = 2 (its other bits the emulated processor's own), and
// leftovers the start-up stage has to clear. Unicorn keeps no timer: Count and
// Compare always read 0.
inline constexpr uint32_t default_firmware_status = 0x00400004;
inline constexpr uint32_t default_firmware_config = 0x80008482;
inline constexpr uint32_t firmware_cause = 0x00000300;
inline constexpr uint32_t firmware_watch_lo = 0x80001000;
inline constexpr uint32_t firmware_watch_hi = 0x40000ff8;

// The SoC's register block (KSEG1), there only after the hand-over: every
// register reads 0 and ignores writes but the chip revision register of the
// reset block, which reads as an AR9132, revision 2 (major 0x00b0, revision 2
// in bits 2-3, minor 1). The UART inside the block stays the UART.
inline constexpr uint32_t soc_register_base = 0xB8000000;
inline constexpr uint32_t soc_register_size = 0x00100000;
inline constexpr uint32_t chip_revision_register = 0xB8060090;
inline constexpr uint32_t chip_revision_id = 0x000000B9;

// What the start-up stage leaves behind at its one jump into the boot sequence
// (the first `jr` executed), read by guest code at that moment.
struct cp0_registers {
  uint32_t status = 0;
  uint32_t cause = 0;
  uint32_t config = 0;
  uint32_t count = 0;
  uint32_t compare = 0;
  uint32_t watch_lo = 0;
  uint32_t watch_hi = 0;
};

struct cpu_snapshot {
  std::array<uint32_t, 32> gpr{};  // by register number: gpr[4] is a0, gpr[29] sp
  uint32_t pc = 0;                 // the `jr` itself
  uint32_t jump_target = 0;        // where the `jr` goes
  cp0_registers cp0;
};

// Read access to the board's RAM at one moment of the run.
class memory_view {
 public:
  virtual ~memory_view() = default;
  // Throws std::out_of_range when any byte lies outside RAM.
  virtual std::vector<uint8_t> read(uint32_t address, uint32_t length) const = 0;
  uint32_t read_word(uint32_t address) const;  // big-endian
};

// The addresses from begin up to, not including, end.
struct address_range {
  uint32_t begin = 0;
  uint32_t end = 0;
};

struct board_options {
  // The ELF32 big-endian image file; image_bytes, when not empty, is used
  // instead of the file.
  std::string image_path;
  std::vector<uint8_t> image_bytes;

  // Where the firmware places the segment (word-aligned); entry moves with it.
  // Empty: the segment's p_vaddr. A run area (as long as the link area) that
  // shares memory with the link area without being it is refused; KSEG0 and
  // KSEG1 addresses of the same memory are the same memory.
  std::optional<uint32_t> load_address;
  std::array<uint32_t, 4> boot_arguments{};  // a0 to a3 at entry
  // Status and Config at entry. Status must leave the processor in kernel
  // mode (KSU 0, or EXL or ERL set). Bits the emulated processor cannot take
  // at these values stay at them, read-only, as a core's fixed bits do: the
  // loader reads them as given, and its writes to them change nothing.
  uint32_t firmware_status = default_firmware_status;
  uint32_t firmware_config = default_firmware_config;

  // The line status register shows "holding register empty" except for this
  // many reads after each holding register write (0: always empty).
  uint32_t uart_busy_reads_after_write = 0;
  // Print every transmitted byte to stdout as it arrives.
  bool echo_uart = false;

  // Record the trace events below, up to the hand-over.
  bool trace = false;
  // Audit cache coherence over the kernel area and the link area up to the
  // hand-over; a fault stops the run with stop_reason::coherence_fault and
  // run_result::coherence_fault.
  bool coherence_model = true;

  // After the hand-over, keep running the kernel for this many instructions
  // (0: stop at the hand-over). A kernel halt or stop ends the run earlier.
  uint64_t kernel_instruction_limit = 0;
  // The whole run; exceeding it stops the run with instruction_limit.
  uint64_t instruction_limit = 4'000'000'000ull;
  // Up to the hand-over, the instructions of blocks that begin inside any of
  // these ranges are also counted in run_result::instructions_in_counted_ranges
  // (a function's blocks, for one, when the ranges are its code).
  std::vector<address_range> counted_ranges;

  uint32_t link_address = default_link_address;
  uint32_t kernel_load_address = default_kernel_load_address;
  // From the link address up to the zero-initialised area: what the model
  // watches there. Empty: the segment's length rounded up to a line, right
  // for an image file whose segment is the loader image alone.
  std::optional<uint32_t> link_area_length;
  // RAM from ram_base upward.
  uint32_t ram_size = 64u << 20;
  // What every RAM byte holds before the firmware loads the image, so that a
  // test can tell memory the loader cleared from memory nobody wrote.
  uint8_t ram_fill = 0;
  // Bytes from the start of the image, at the run address and at the link
  // address, searched for the instructions the board watches.
  uint32_t code_scan_length = 64u << 10;

  // Called once at the start-up stage's exit, with memory as it is then.
  std::function<void(const cpu_snapshot&, const memory_view&)> on_startup_exit;
};

enum class verdict {
  handed_over,  // reached the kernel load address after the start-up stage
  halted,       // a branch to itself
  stopped,      // see stop_reason
};

enum class stop_reason {
  none,
  fault,              // an exception or an instruction the processor refused
  unmapped_access,    // a fetch, load or store outside RAM and the UART (and,
                      // after the hand-over, the SoC's register block)
  instruction_limit,  // instruction_limit reached
  coherence_fault,    // see coherence_fault_report
};

struct store_record {
  bool valid = false;
  uint32_t pc = 0;
  uint32_t address = 0;
  uint32_t size = 0;
  uint32_t value = 0;
};

struct cache_op_record {
  uint32_t pc = 0;
  uint8_t op = 0;
};

struct coherence_fault_report {
  enum class kind {
    stale_instruction_copy,    // fetch hits an instruction line older than its last store
    refill_from_stale_memory,  // fetch refills from a line still dirty in the data cache
  };
  kind fault = kind::stale_instruction_copy;
  uint32_t line = 0;           // first byte of the 32-byte line
  uint32_t fetch_address = 0;  // the fetch, or the jump target for a check at a jump
  bool at_jump = false;        // found by the check at the jump into the link area or the kernel
  store_record last_store;
  std::vector<cache_op_record> last_cache_ops;  // oldest first, at most a few
  std::string describe() const;
};

enum class trace_kind {
  cp0_write,   // cp0_register, cp0_select, value
  cache_op,    // cache_op, address (effective); the hit ops 0x10, 0x11, 0x15, 0x19
  sync,
  ehb,
  uart_read,   // address, value answered
  uart_write,  // address, value written
  store_run,   // the start-up stage's stores, each right behind the one before
               // and of one size: address of the first, value the bytes in all,
               // store_size; pc the first store
  hand_over,   // address: the kernel entry
};

struct trace_event {
  trace_kind kind;
  uint32_t pc = 0;  // the instruction; 0 for UART accesses
  uint32_t address = 0;
  uint32_t value = 0;
  uint8_t cp0_register = 0;
  uint8_t cp0_select = 0;
  uint8_t cache_op = 0;
  uint8_t store_size = 0;
  bool operator==(const trace_event& other) const;
};

std::string to_string(verdict value);
std::string to_string(stop_reason value);
std::string to_string(const trace_event& event);

struct hand_over_state {
  std::array<uint32_t, 4> a{};  // a0 to a3
  uint32_t sp = 0;
  uint32_t ra = 0;
  uint32_t pc = 0;
};

// How the run ended. After a hand-over with kernel_instruction_limit set, the
// verdict is the kernel's end (halted, stopped, or handed_over when it used up
// its instructions) and hand_over tells that the loader got there; a stop then
// is the kernel's, on something the board does not model.
struct run_result {
  board::verdict verdict = board::verdict::stopped;
  stop_reason reason = stop_reason::none;
  std::string stop_detail;  // human-readable cause of a stop

  std::optional<hand_over_state> hand_over;
  std::optional<cpu_snapshot> startup_exit;
  uint32_t halt_address = 0;  // for halted
  uint32_t stop_pc = 0;       // for stopped
  std::optional<coherence_fault_report> coherence_fault;

  std::string uart_transcript;               // the low byte of every THR word
  std::vector<uint32_t> holding_register_words;
  // Running instruction count at each THR write (whole blocks are counted as
  // they start, so a count may run a few instructions ahead).
  std::vector<uint64_t> instructions_at_holding_register_write;
  uint64_t instructions_executed = 0;
  uint64_t kernel_instructions_executed = 0;
  uint64_t instructions_in_counted_ranges = 0;

  std::vector<trace_event> trace;
};

// The image file or the options are unusable.
struct image_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class emulated_board {
 public:
  // Reads and checks the image; throws image_error.
  explicit emulated_board(board_options options);
  ~emulated_board();
  emulated_board(const emulated_board&) = delete;
  emulated_board& operator=(const emulated_board&) = delete;

  // Boots once; a board runs one boot.
  run_result run();

  // RAM after the run; throws std::out_of_range outside RAM.
  std::vector<uint8_t> read_memory(uint32_t address, uint32_t length) const;
  uint32_t read_word(uint32_t address) const;

  // Where the segment was placed, its length and entry.
  uint32_t load_address() const;
  uint32_t image_length() const;
  uint32_t entry_address() const;

 private:
  struct machine;
  std::unique_ptr<machine> machine_;
};

}  // namespace board

#endif
