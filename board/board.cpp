/*
 * Boots a big-endian MIPS32 loader image inside Unicorn and reports how the boot ended.
 * Constructing a board validates the options, allocates RAM, maps it beside a UART and copies the
 * image in; run then sets the reset state, adds the hooks and starts at the image's entry. The
 * hook callbacks share one machine object, where they count instructions, feed the trace and the
 * coherence model, and settle the verdict through finish. The first hooked jr halts the emulator
 * for a register snapshot before the boot resumes at that same jr. Reaching the kernel load
 * address after that is the hand-over. A board runs once.
 */
#include "board/board.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <set>
#include <sstream>

#include "board/coherence_model.h"
#include "board/image_file.h"
#include "platform/board_constants.h"

namespace board {
namespace {

// Where the firmware's own helper code runs: the KSEG0 window onto the boot
// ROM, well away from RAM.
constexpr uint32_t firmware_base = 0x9FC00000;
// The code offsets below lie 0x400 bytes apart, so a sequence of up to 256 words stays clear of
// the next one. The longest, built by enter_reset_state, has 19 words.
constexpr uint32_t firmware_size = 0x1000;
constexpr uint32_t reset_code_offset = 0x000;
constexpr uint32_t cp0_read_code_offset = 0x400;
// Each piece of firmware code has a place of its own: Unicorn may keep what it
// translated at an address, along with where that run was to end.
constexpr uint32_t bad_address_read_code_offset = 0x800;
constexpr uint32_t uart_window = 0x1000;

constexpr uint32_t line_status_ready = 0x60;  // holding register and transmitter empty
constexpr uint32_t line_status_busy = 0x00;

constexpr uint32_t cp0_bad_virtual_address = 8;

// The SoC register block's two windows around the UART's, by first and end
// address; a window's callbacks get a pointer to its row.
constexpr uint32_t soc_windows[2][2] = {
    {soc_register_base, uart_base},
    {uart_base + uart_window, soc_register_base + soc_register_size},
};

// Unicorn passes an offset from the start of the mapped window, so the row's first word turns it
// back into a full address. Registers other than the chip revision read as 0.
uint64_t on_soc_read(uc_engine*, uint64_t offset, unsigned size, void* window) {
  uint32_t address = *static_cast<const uint32_t*>(window) + static_cast<uint32_t>(offset);
  if ((address & ~3u) != chip_revision_register) return 0;
  if (size >= 4) return chip_revision_id;
  // A one-byte read at offset 1 in the word shifts by 8 * (4 - 1 - 1) = 16 and gives the second
  // byte from the top; a halfword at offset 2 shifts by 0 and gives the low half.
  uint32_t shift = 8 * (4 - size - (address & 3));  // big-endian: the first byte is the top one
  return (chip_revision_id >> shift) & ((1u << (8 * size)) - 1);
}

// Writes are accepted and dropped, so a kernel setting up these registers carries on, and later
// reads give the same values as before.
void on_soc_write(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}

// --- MIPS32 encodings ----------------------------------------------------------
enum gpr : uint32_t { a0 = 4, t0 = 8, t1 = 9, t2 = 10, t3 = 11, sp = 29, ra = 31 };

constexpr uint32_t encode_lui(uint32_t rt, uint32_t upper) { return 0x3C000000 | rt << 16 | (upper & 0xFFFF); }
// ori zero-extends its immediate, so a lui of the upper half and an ori of the lower half build
// any 32-bit value with no carry to correct: 0x1234 and 0x5678 give 0x12345678.
constexpr uint32_t encode_ori(uint32_t rt, uint32_t rs, uint32_t value) {
  return 0x34000000 | rs << 21 | rt << 16 | (value & 0xFFFF);
}
// The select field stays 0 here and in encode_mtc0, so the firmware code reaches select 0 of a
// register and no other.
constexpr uint32_t encode_mfc0(uint32_t rt, uint32_t rd) { return 0x40000000 | rt << 16 | rd << 11; }
constexpr uint32_t encode_mtc0(uint32_t rt, uint32_t rd) { return 0x40800000 | rt << 16 | rd << 11; }
constexpr uint32_t encode_ehb = 0x000000C0;

// The mask leaves out the source register and the hint field, so a jr through any register
// matches, jr.hb included. jalr has another function code and does not match.
bool is_jr(uint32_t word) { return (word & 0xFC1FF83F) == 0x00000008; }
// Target, register number and select are left out of the mask, so writes to any select match.
bool is_mtc0(uint32_t word) { return (word & 0xFFE007F8) == 0x40800000; }
bool is_mfc0(uint32_t word) { return (word & 0xFFE007F8) == 0x40000000; }
uint32_t cp0_register_of(uint32_t word) { return (word >> 11) & 0x1F; }
uint32_t rt_of(uint32_t word) { return (word >> 16) & 0x1F; }
// The select must be 0: the same register number with another select is a different register, to
// which the firmware's fixed bits do not apply.
bool reads_firmware_register(uint32_t word) {
  return is_mfc0(word) && (word & 0x7) == 0 &&
         (cp0_register_of(word) == CP0_STATUS || cp0_register_of(word) == CP0_CONFIG);
}
bool is_cache(uint32_t word) { return word >> 26 == 0x2F; }
// Hit operations on the primary caches, the ones that act by address. Every
// hook slows every hooked instruction, so the rest are left alone.
bool is_hit_cache_op(uint32_t word) {
  // The low two bits of the operation choose the cache and the upper three the action: 0x10
  // invalidates in the instruction cache; 0x11, 0x15 and 0x19 invalidate, write back and
  // invalidate, and write back in the data cache.
  uint32_t op = (word >> 16) & 0x1F;
  return is_cache(word) && (op == 0x10 || op == 0x11 || op == 0x15 || op == 0x19);
}
bool is_sync(uint32_t word) { return (word & 0xFFFFF83F) == 0x0000000F; }
bool is_ehb(uint32_t word) { return word == encode_ehb; }
// Recognises the two usual ways to spin in place. The beq form has offset -1, counted in words
// from the delay slot, which lands on the branch itself.
bool is_branch_to_self(uint32_t word, uint32_t address) {
  if (word == 0x1000FFFF) return true;  // b . (beq zero, zero, .)
  // A jump keeps the top four address bits and replaces the rest: at 0x80060000 the word
  // 0x08018000 has the target field 0x18000, shifted to 0x60000, and so jumps to itself.
  return word >> 26 == 0x02 && ((address & 0xF0000000) | (word & 0x03FFFFFF) << 2) == address;
}
// The integer loads and stores, by major opcode.
bool is_load(uint32_t word) {
  uint32_t opcode = word >> 26;
  return (opcode >= 0x20 && opcode <= 0x26) || opcode == 0x30;
}
// store_instruction counts matches of this test to turn an ordinal into a pc, so an opcode left
// out here would shift its answer to a later store.
bool is_store(uint32_t word) {
  uint32_t opcode = word >> 26;
  return (opcode >= 0x28 && opcode <= 0x2B) || opcode == 0x2E || opcode == 0x38;
}

// Kernel mode: KSU 0, or the exception or error level set.
bool is_kernel_mode(uint32_t status) { return (status & 0x18) == 0 || (status & 0x6) != 0; }

// The memory a KSEG0 or KSEG1 address reaches; other addresses as they are.
uint64_t memory_of(uint32_t address) {
  // The subtraction wraps for lower addresses, so one comparison covers 0x80000000 up to
  // 0xBFFFFFFF. 0x80060000 and 0xA0060000 both give 0x00060000, which is how check_placement sees
  // that two windows share memory.
  return address - 0x80000000u < 0x40000000u ? address & 0x1FFFFFFFu : address;
}

// Names of Unicorn's MIPS exception numbers, for the ones a loader or an
// early kernel may meet.
std::string exception_name(uint32_t number) {
  switch (number) {
    case 12: return "address error on a load or fetch";
    case 13: return "address error on a store";
    case 15: return "bus error on a fetch";
    case 17: return "syscall";
    case 18: return "break";
    case 19: return "coprocessor unusable";
    case 20: return "reserved instruction";
    case 21: return "integer overflow";
    case 22: return "trap";
    case 26: return "TLB miss on a load or fetch";
    case 27: return "TLB miss on a store";
    case 28: return "bus error on a load or store";
  }
  return "exception " + std::to_string(number);
}
// The processor loads its bad-address register for address errors and TLB misses. A bus error
// leaves an older value there, so describe_exception must not quote it for one.
bool exception_has_address(uint32_t number) {
  return number == 12 || number == 13 || number == 26 || number == 27;
}

// Relies on Unicorn numbering the general registers consecutively from register 0.
uint32_t register_id(uint32_t number) { return UC_MIPS_REG_0 + number; }

// Turns a Unicorn error into an image_error that names the step, so callers of a board see one
// exception type for bad images and failed emulator calls alike.
void check(uc_err error, const char* what) {
  if (error != UC_ERR_OK) throw image_error(std::string(what) + ": " + uc_strerror(error));
}

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
  return text;
}

}  // namespace

// Puts the first byte at the top, as the guest does. It goes through the virtual read, so for a
// machine an address outside RAM throws, where word_at gives 0.
uint32_t memory_view::read_word(uint32_t address) const {
  std::vector<uint8_t> bytes = read(address, 4);
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// The pc takes part, so the same access made by different instructions compares as different
// events.
bool trace_event::operator==(const trace_event& other) const {
  return kind == other.kind && pc == other.pc && address == other.address && value == other.value &&
         cp0_register == other.cp0_register && cp0_select == other.cp0_select &&
         cache_op == other.cache_op && store_size == other.store_size;
}

std::string to_string(verdict value) {
  switch (value) {
    case verdict::handed_over: return "handed over";
    case verdict::halted: return "halted";
    case verdict::stopped: return "stopped";
  }
  return "?";
}

std::string to_string(stop_reason value) {
  switch (value) {
    case stop_reason::none: return "none";
    case stop_reason::fault: return "fault";
    case stop_reason::unmapped_access: return "unmapped access";
    case stop_reason::instruction_limit: return "instruction limit";
    case stop_reason::coherence_fault: return "coherence fault";
  }
  return "?";
}

std::string to_string(const trace_event& event) {
  std::ostringstream out;
  switch (event.kind) {
    case trace_kind::cp0_write:
      out << "mtc0 $" << unsigned{event.cp0_register} << "," << unsigned{event.cp0_select} << " = "
          << hex(event.value);
      break;
    case trace_kind::cache_op:
      out << "cache 0x" << std::hex << unsigned{event.cache_op} << " at " << hex(event.address);
      break;
    case trace_kind::sync: out << "sync"; break;
    case trace_kind::ehb: out << "ehb"; break;
    case trace_kind::uart_read: out << "uart read " << hex(event.address) << " -> " << hex(event.value); break;
    case trace_kind::uart_write: out << "uart write " << hex(event.address) << " <- " << hex(event.value); break;
    case trace_kind::store_run:
      // For a store run, value is the length in bytes, address the first byte, and pc the store
      // that began the run.
      out << "store " << event.value << " bytes at " << hex(event.address) << " by "
          << unsigned{event.store_size} << "-byte stores";
      break;
    case trace_kind::hand_over: out << "hand-over to " << hex(event.address); break;
  }
  // A pc of 0 means that none was recorded, as with UART accesses and the hand-over.
  if (event.pc != 0) out << " (pc " << hex(event.pc) << ")";
  return out.str();
}

std::string coherence_fault_report::describe() const {
  std::ostringstream out;
  out << (fault == kind::stale_instruction_copy
              ? "instruction cache holds an older copy of line "
              : "data cache holds unwritten stores to line ")
      << hex(line) << (at_jump ? " at the jump to " : " at the fetch from ") << hex(fetch_address)
      << "; last store: ";
  if (last_store.valid) {
    // The size is printed in decimal; the stream is switched to hex further down for the cache
    // operation numbers alone, and back after each.
    out << last_store.size << " bytes " << hex(last_store.value) << " to " << hex(last_store.address)
        << " by pc " << hex(last_store.pc);
  } else {
    out << "none";
  }
  out << "; last cache ops on the line:";
  if (last_cache_ops.empty()) out << " none";
  for (size_t i = 0; i < last_cache_ops.size(); ++i) {
    out << (i == 0 ? " 0x" : ", 0x") << std::hex << unsigned{last_cache_ops[i].op} << std::dec << " by pc "
        << hex(last_cache_ops[i].pc);
  }
  return out.str();
}

// A coprocessor-0 register the firmware sets: the bits the emulated processor
// did not take at the firmware's value keep that value, read-only.
struct firmware_register {
  // The value the firmware tried to write; just the bits marked in fixed are ever taken from it.
  uint32_t value = 0;
  // A bit is set where the value read back after the write differed from the one written.
  uint32_t fixed = 0;
  // Say the firmware wrote 5 and the processor kept 1: fixed is 5 ^ 1 = 4. When the processor
  // later holds 3, this gives (3 & ~4) | (5 & 4) = 7, so bit 2 stays at the firmware's value while
  // the other bits follow the processor.
  uint32_t read(uint32_t processor_value) const { return (processor_value & ~fixed) | (value & fixed); }
};

// Holds the whole state of one boot. Its address is handed to Unicorn as callback data and
// captured by the coherence model's callback, so the object must stay where it is; emulated_board
// keeps it behind a pointer.
struct emulated_board::machine : memory_view {
  board_options options;
  loadable_image image;
  uint32_t load_address = 0;
  uint32_t entry = 0;
  // The first address past the link area, rounded up to a whole cache line.
  uint32_t link_area_end = 0;

  // The host's view of guest RAM, with ram[0] at ram_base. Unicorn is given this same buffer, so
  // host reads see guest stores without a copy. The machine owns it.
  uint8_t* ram = nullptr;
  uc_engine* uc = nullptr;
  // Present when the option asks for it, and just until the hand-over, which drops it.
  std::optional<coherence_model> model;
  run_result result;
  bool ran = false;
  firmware_register status;
  firmware_register config;
  // The store hook now in place, kept so that take_startup_exit_snapshot can remove it.
  uc_hook store_hook = 0;

  // The run's progress.
  bool in_firmware = false;
  // Set once the exit snapshot is taken. From then on a jr is ignored, and a block at the kernel
  // load address counts as the hand-over.
  bool startup_exited = false;
  bool link_area_entered = false;
  bool handed_over = false;
  bool finished = false;
  // Fault reports name this block, since the pc is not exact to the instruction while a block
  // runs.
  uint32_t last_block = 0;
  uint32_t last_block_size = 0;
  // Hooked stores so far in the current block; on_block sets it back to 0.
  uint32_t stores_in_block = 0;
  // Tells run that the emulator stopped for the snapshot and not for an error:
  // on_watched_instruction sets it and run clears it.
  bool startup_exit_pending = false;
  uint32_t startup_exit_pc = 0;
  // An mfc0 of Status or Config whose result the instruction after it gets
  // with the firmware's fixed bits.
  std::optional<uint32_t> firmware_register_read_pc;
  uint32_t busy_reads_left = 0;
  // Set before the mapping is tried, so it is tried once even if it fails.
  bool soc_registers_mapped = false;
  // Filled in by on_unmapped and read by classify_stop after the emulator has stopped; Unicorn's
  // error code does not carry the address.
  bool unmapped = false;
  uc_mem_type unmapped_type = UC_MEM_READ;
  uint32_t unmapped_address = 0;
  std::optional<uint32_t> exception;

  machine(board_options given) : options(std::move(given)) {}

  ~machine() override {
    // The engine goes first because it still maps the buffer released next. Either pointer may be
    // null when setup threw partway.
    if (uc != nullptr) uc_close(uc);
    if (ram != nullptr) munmap(ram, options.ram_size);
  }

  bool in_ram(uint32_t address, uint32_t length) const {
    // Written with subtractions so that nothing wraps, as address + length could near the top of
    // the address space. With 0x2000 bytes of RAM, 4 bytes at offset 0x1FFC fit, since 4 <= 0x2000
    // - 0x1FFC. A length of 0 is accepted even at the very end.
    return address >= ram_base && address - ram_base <= options.ram_size &&
           length <= options.ram_size - (address - ram_base);
  }

  std::vector<uint8_t> read(uint32_t address, uint32_t length) const override {
    if (!in_ram(address, length)) throw std::out_of_range("outside RAM: " + hex(address));
    const uint8_t* from = ram + (address - ram_base);
    return std::vector<uint8_t>(from, from + length);
  }

  // Outside RAM this gives 0, which is a nop and matches none of the instruction tests above, so
  // callers need no range check of their own.
  uint32_t word_at(uint32_t address) const {
    if (!in_ram(address, 4)) return 0;
    const uint8_t* at_address = ram + (address - ram_base);
    return uint32_t{at_address[0]} << 24 | uint32_t{at_address[1]} << 16 |
           uint32_t{at_address[2]} << 8 | at_address[3];
  }

  // The ordinal-th store instruction from block onward: a block runs straight
  // through, so its stores happen in program order.
  uint32_t store_instruction(uint32_t block, uint32_t ordinal) const {
    for (uint32_t address = block; address - block < 4096; address += 4) {
      // The ordinal goes down only at a store, because && skips the decrement otherwise. With
      // stores at block + 4 and block + 12, ordinal 1 gives block + 12.
      if (is_store(word_at(address)) && ordinal-- == 0) return address;
    }
    // With no such store within 4096 bytes, the block's start is the nearest known place.
    return block;
  }

  // The load or store of the current block that reaches address: registers
  // are as the faulting access found them, and an earlier access to the same
  // address would have faulted first. 0 when none does.
  uint32_t access_instruction(uint32_t address, bool store) const {
    for (uint32_t at = last_block; at - last_block < last_block_size; at += 4) {
      uint32_t word = word_at(at);
      if (!(store ? is_store(word) : is_load(word))) continue;
      // Base register plus sign-extended offset: an offset field of 0xFFFC means 4 bytes below the
      // base.
      uint32_t effective = reg((word >> 21) & 0x1F) + static_cast<uint32_t>(static_cast<int16_t>(word & 0xFFFF));
      if (effective == address) return at;
    }
    return 0;
  }

  uint32_t reg(uint32_t number) const {
    uint32_t value = 0;
    uc_reg_read(uc, register_id(number), &value);
    return value;
  }
  uint32_t pc() const {
    uint32_t value = 0;
    uc_reg_read(uc, UC_MIPS_REG_PC, &value);
    return value;
  }

  // The trace covers the loader alone: the firmware code the board runs for itself and everything
  // after the hand-over are left out.
  bool tracing() const { return options.trace && !handed_over && !in_firmware; }
  void record(trace_event event) {
    if (tracing()) result.trace.push_back(event);
  }

  void finish(verdict how, stop_reason why, std::string detail) {
    // The first verdict stands, so a later callback in the same run cannot replace it. run also
    // uses this flag to tell a stop that is already explained from one that classify_stop must
    // explain.
    if (finished) return;
    finished = true;
    result.verdict = how;
    result.reason = why;
    result.stop_detail = std::move(detail);
    uc_emu_stop(uc);
  }

  void stop_on_coherence_fault(const coherence_fault_report& report) {
    result.coherence_fault = report;
    result.stop_pc = report.fetch_address;
    finish(verdict::stopped, stop_reason::coherence_fault, report.describe());
  }

  void setup();
  void check_placement(uint32_t length) const;
  void install_hooks();
  void watch_stores(uint32_t begin, uint32_t end);
  void record_startup_store(uint32_t address, uint32_t size, uint32_t ordinal);
  void give_fixed_bits(uint32_t read_pc);
  void run_firmware_code(uint32_t offset, const std::vector<uint32_t>& code);
  void enter_reset_state();
  cp0_registers read_cp0();
  void take_startup_exit_snapshot();
  void hand_over(uint32_t address);
  bool map_soc_registers();
  void classify_stop(uc_err error);
  void describe_exception();

  static void on_block(uc_engine*, uint64_t address, uint32_t size, void* self);
  static void on_watched_instruction(uc_engine*, uint64_t address, uint32_t size, void* self);
  static void on_store(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* self);
  static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value,
                          void* self);
  static void on_interrupt(uc_engine*, uint32_t number, void* self);
  static uint64_t on_uart_read(uc_engine*, uint64_t offset, unsigned size, void* self);
  static void on_uart_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self);
};

void emulated_board::machine::setup() {
  std::vector<uint8_t> file =
      options.image_bytes.empty() ? read_file(options.image_path) : options.image_bytes;
  image = read_image_file(file);
  load_address = options.load_address.value_or(image.segment_address);
  // The entry keeps its distance from the segment's start: a segment at 0x80060000 with entry
  // 0x80060010, loaded at 0x80100000, starts at 0x80100010.
  entry = load_address + (image.entry - image.segment_address);
  uint32_t length = static_cast<uint32_t>(image.bytes.size());
  // The default is the number of bytes in the image, not the size of the segment in memory.
  uint32_t link_area_length = options.link_area_length.value_or(length);
  // Rounds up to a whole line, which needs a line size that is a power of two. With 32-byte lines,
  // 100 bytes would become (100 + 31) & ~31 = 128.
  link_area_end = options.link_address +
                  ((link_area_length + CACHE_LINE_SIZE - 1) & ~uint32_t{CACHE_LINE_SIZE - 1});

  // Unicorn maps whole 4 KiB pages, and KSEG0 is a window of 512 MiB.
  if (options.ram_size == 0 || options.ram_size % 0x1000 != 0 || options.ram_size > 0x20000000) {
    throw image_error("RAM size must be a multiple of 4 KiB, at most 512 MiB");
  }
  // The model watches a single range from the kernel load address to the end of the link area, and
  // the hand-over check covers the part below the link address, so the kernel has to come first.
  if (options.link_address % CACHE_LINE_SIZE != 0 || options.kernel_load_address % 4 != 0 ||
      options.kernel_load_address >= options.link_address) {
    throw image_error("the kernel load address must be word-aligned and below the line-aligned link address");
  }
  if (!in_ram(options.link_address, link_area_end - options.link_address)) {
    throw image_error("the link area " + hex(options.link_address) + " - " + hex(link_area_end) +
                      " does not fit RAM");
  }
  if (load_address % 4 != 0) throw image_error("load address " + hex(load_address) + " is not word-aligned");
  check_placement(link_area_end - options.link_address);
  if (!in_ram(load_address, image.memory_size)) {
    throw image_error("the segment does not fit RAM at " + hex(load_address));
  }
  // KSU is bits 3 and 4, and EXL and ERL are bits 1 and 2: 0x10 is user mode and refused, while
  // 0x12 passes because EXL overrides KSU.
  if (!is_kernel_mode(options.firmware_status)) {
    throw image_error("firmware Status " + hex(options.firmware_status) +
                      " is not kernel mode (KSU not 0 with EXL and ERL clear)");
  }

  void* memory = mmap(nullptr, options.ram_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) throw image_error("cannot allocate the board's RAM");
  ram = static_cast<uint8_t*>(memory);
  // Fresh anonymous pages already read as zero and cost nothing until touched, so a fill of 0
  // skips this pass over the whole RAM.
  if (options.ram_fill != 0) std::fill_n(ram, options.ram_size, options.ram_fill);

  check(uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc), "unicorn");
  // The family's 24K core (AR71xx, AR724x, AR913x): what it lacks, the DSP
  // ASE of the AR934x's 74K among it, traps here as on the board. Named, so
  // that what guest code may change in Status and Config stays what the
  // README says.
  check(uc_ctl_set_cpu_model(uc, UC_CPU_MIPS32_24KC), "processor model");
  // KSEG0 is unmapped on the processor: its virtual addresses are the RAM's.
  check(uc_mem_map_ptr(uc, ram_base, options.ram_size, UC_PROT_ALL, ram), "mapping RAM");
  check(uc_mem_map(uc, firmware_base, firmware_size, UC_PROT_ALL), "mapping the firmware area");
  check(uc_mmio_map(uc, uart_base, uart_window, on_uart_read, this, on_uart_write, this), "mapping the UART");

  // The firmware loads the segment; its bytes are what memory holds.
  std::copy(image.bytes.begin(), image.bytes.end(), ram + (load_address - ram_base));

  if (options.coherence_model) {
    // on_store knows a store by its block and ordinal, so the model gets a function that turns the
    // pair into a pc by decoding the block from RAM.
    model.emplace(options.kernel_load_address, link_area_end,
                  [this](uint32_t block, uint32_t ordinal) { return store_instruction(block, ordinal); });
  }
}

// The start-up stage copies the run area into the link area word by word in
// ascending order: it must either be the link area or share no memory with it.
void emulated_board::machine::check_placement(uint32_t link_area_length) const {
  if (load_address == options.link_address) return;
  // Compared as physical addresses, because the two areas may be the same memory seen through
  // KSEG0 and KSEG1.
  uint64_t run = memory_of(load_address), link = memory_of(options.link_address);
  // 64-bit sums cannot wrap here. For a run area at 0x60000, a link area at 0x60100 and a length
  // of 0x200, the shared part is 0x60100 to 0x60200, or 256 bytes.
  uint64_t shared_begin = std::max(run, link), shared_end = std::min(run, link) + link_area_length;
  if (shared_begin >= shared_end) return;
  auto range = [](uint32_t begin, uint32_t length) {
    return hex(begin) + " - " + hex(static_cast<uint32_t>(begin + length));
  };
  throw image_error("the run area " + range(load_address, link_area_length) + " overlaps the link area " +
                    range(options.link_address, link_area_length) + " in " +
                    std::to_string(shared_end - shared_begin) +
                    " bytes; place the image at the link address itself or clear of the link area");
}

void emulated_board::machine::install_hooks() {
  uc_hook hook;
  // A begin above the end, here 1 and 0, is how Unicorn is told to hook the whole address space.
  check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0), "block hook");
  check(uc_hook_add(uc, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(on_unmapped), this, 1, 0),
        "unmapped hook");
  check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0),
        "interrupt hook");
  // The trace follows every store of the start-up stage, the model only its
  // two areas; take_startup_exit_snapshot narrows the hook.
  if (options.trace) {
    // This range covers the model's areas too, so one hook serves both when both are on; a second
    // would deliver a store twice.
    watch_stores(ram_base, ram_base + options.ram_size);
  } else if (model) {
    watch_stores(options.kernel_load_address, link_area_end);
  }

  // Only the loader's own instructions of interest get a hook, where the image
  // runs and where it is linked; a match inside the compressed data is never
  // executed and costs nothing.
  uint32_t scan = std::min<uint32_t>(options.code_scan_length, static_cast<uint32_t>(image.bytes.size()));
  // A set, because one address may be asked for twice: when the image runs at its link address, or
  // when the instruction after a Status or Config read is itself of interest. Two hooks there
  // would call the callback twice.
  std::set<uint32_t> addresses;
  for (uint32_t offset = 0; offset + 4 <= scan; offset += 4) {
    uint32_t word = uint32_t{image.bytes[offset]} << 24 | uint32_t{image.bytes[offset + 1]} << 16 |
                    uint32_t{image.bytes[offset + 2]} << 8 | image.bytes[offset + 3];
    // jr is hooked even without trace or model, since the start-up exit is found through it.
    bool wanted = is_jr(word) || ((options.trace || model) && is_hit_cache_op(word)) ||
                  (options.trace && (is_mtc0(word) || is_sync(word) || is_ehb(word)));
    // A read of Status or Config is answered at the next instruction.
    bool read = reads_firmware_register(word);
    if (!wanted && !read) continue;
    for (uint32_t base : {load_address, options.link_address}) {
      addresses.insert(base + offset);
      if (read) addresses.insert(base + offset + 4);
    }
  }
  for (uint32_t address : addresses) {
    check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_watched_instruction), this,
                      address, address),
          "instruction hook");
  }
}

void emulated_board::machine::watch_stores(uint32_t begin, uint32_t end) {
  // Unicorn's range includes its last address while end here is exclusive, hence the 1 taken off.
  check(uc_hook_add(uc, &store_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_store), this, begin, end - 1),
        "store hook");
}

void emulated_board::machine::record_startup_store(uint32_t address, uint32_t size, uint32_t ordinal) {
  if (!tracing()) return;
  if (!result.trace.empty()) {
    trace_event& last = result.trace.back();
    // A run grows while stores of one size follow each other upward without a gap and no other
    // event comes between. Word stores to 0x80001000 and 0x80001004 become one event of 8 bytes.
    if (last.kind == trace_kind::store_run && last.store_size == size && last.address + last.value == address) {
      last.value += size;
      return;
    }
  }
  // A new run starts with its first store's pc and size; later stores add to the length and leave
  // the pc as it is.
  result.trace.push_back(trace_event{trace_kind::store_run, store_instruction(last_block, ordinal), address, size,
                                     0, 0, 0, static_cast<uint8_t>(size)});
}

// The instruction after an mfc0 of Status or Config is about to run: the
// register the mfc0 wrote gets the firmware's fixed bits.
void emulated_board::machine::give_fixed_bits(uint32_t read_pc) {
  // The mfc0 is decoded again from RAM to find which register it wrote and whether it read Status
  // or Config.
  uint32_t word = word_at(read_pc);
  uint32_t target = rt_of(word);
  // An mfc0 into register 0 has no result to correct.
  if (target == 0) return;
  const firmware_register& source = cp0_register_of(word) == CP0_STATUS ? status : config;
  uint32_t value = source.read(reg(target));
  uc_reg_write(uc, register_id(target), &value);
}

// Runs a short code sequence to its end, through which the machine reaches coprocessor 0. It
// overwrites the registers the code uses and moves the pc, so callers save what the guest needs
// and resume at an address of their own. It must not be called from a hook, where the emulator is
// already running.
void emulated_board::machine::run_firmware_code(uint32_t offset, const std::vector<uint32_t>& code) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : code) {
    // The guest is big-endian, so the top byte of each word goes first.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  uint32_t start = firmware_base + offset;
  check(uc_mem_write(uc, start, bytes.data(), bytes.size()), "writing firmware code");
  // While this is set, the block, store and instruction callbacks return at once. Without it this
  // code would add to the instruction counts and replace last_block.
  in_firmware = true;
  uc_err error = uc_emu_start(uc, start, start + static_cast<uint32_t>(bytes.size()), 0, 0);
  in_firmware = false;
  // Checked after the flag is cleared, so an exception cannot leave the callbacks muted.
  check(error, "running firmware code");
}

void emulated_board::machine::enter_reset_state() {
  auto load = [](uint32_t rt, uint32_t value) {
    return std::vector<uint32_t>{encode_lui(rt, value >> 16), encode_ori(rt, rt, value)};
  };
  std::vector<uint32_t> code;
  auto append = [&code](const std::vector<uint32_t>& more) { code.insert(code.end(), more.begin(), more.end()); };
  append(load(t0, options.firmware_status));
  // Status goes first, and the ehb after it makes the new mode take effect before the remaining
  // coprocessor 0 writes.
  code.push_back(encode_mtc0(t0, CP0_STATUS));
  code.push_back(encode_ehb);
  append(load(t0, options.firmware_config));
  code.push_back(encode_mtc0(t0, CP0_CONFIG));
  append(load(t0, firmware_cause));
  code.push_back(encode_mtc0(t0, CP0_CAUSE));
  append(load(t0, firmware_watch_lo));
  code.push_back(encode_mtc0(t0, CP0_WATCHLO));
  append(load(t0, firmware_watch_hi));
  code.push_back(encode_mtc0(t0, CP0_WATCHHI));
  // Without this barrier the reads below might not see the values just written.
  code.push_back(encode_ehb);
  // Both are read back to learn which bits the processor accepted; this core may ignore writes to
  // some of them.
  code.push_back(encode_mfc0(t2, CP0_STATUS));
  code.push_back(encode_mfc0(t3, CP0_CONFIG));
  run_firmware_code(reset_code_offset, code);
  // What the processor did not take stays at the firmware's value.
  status = firmware_register{options.firmware_status, reg(t2) ^ options.firmware_status};
  config = firmware_register{options.firmware_config, reg(t3) ^ options.firmware_config};

  // The firmware hands over with nothing but the boot argument words.
  for (uint32_t number = 1; number < 32; ++number) {
    // Register 6, for example, gets boot_arguments[2]. The zeros also wipe t0, t2 and t3, which
    // the code above used, so this has to follow the two reads of t2 and t3.
    uint32_t value = number >= a0 && number < a0 + 4 ? options.boot_arguments[number - a0] : 0;
    uc_reg_write(uc, register_id(number), &value);
  }
}

// Reads seven registers into t0 and the six after it, overwriting them; take_startup_exit_snapshot
// saves the guest's values first and puts them back.
cp0_registers emulated_board::machine::read_cp0() {
  // The order here fixes which register each value lands in and has to match the assignments
  // below.
  static constexpr uint32_t sources[] = {CP0_STATUS, CP0_CAUSE,   CP0_CONFIG, CP0_COUNT,
                                         CP0_COMPARE, CP0_WATCHLO, CP0_WATCHHI};
  std::vector<uint32_t> code;
  for (uint32_t i = 0; i < std::size(sources); ++i) code.push_back(encode_mfc0(t0 + i, sources[i]));
  run_firmware_code(cp0_read_code_offset, code);
  cp0_registers cp0;
  // Status and Config are corrected with the firmware's fixed bits, so the snapshot shows what the
  // guest itself would read.
  cp0.status = status.read(reg(t0 + 0));
  cp0.cause = reg(t0 + 1);
  cp0.config = config.read(reg(t0 + 2));
  cp0.count = reg(t0 + 3);
  cp0.compare = reg(t0 + 4);
  cp0.watch_lo = reg(t0 + 5);
  cp0.watch_hi = reg(t0 + 6);
  return cp0;
}

// Called by run between two emulator runs, with the guest stopped ahead of the jr. The delay slot
// has not run, so its effect is not in the snapshot.
void emulated_board::machine::take_startup_exit_snapshot() {
  cpu_snapshot snapshot;
  for (uint32_t number = 0; number < 32; ++number) snapshot.gpr[number] = reg(number);
  uint32_t hi = 0, lo = 0;
  uc_reg_read(uc, UC_MIPS_REG_HI, &hi);
  uc_reg_read(uc, UC_MIPS_REG_LO, &lo);
  snapshot.pc = startup_exit_pc;
  // Bits 21 to 25 of the jr name the register that holds the target.
  snapshot.jump_target = snapshot.gpr[(word_at(startup_exit_pc) >> 21) & 0x1F];
  // Has to come after the general registers are captured, because it overwrites some of them.
  snapshot.cp0 = read_cp0();
  // The guest reads coprocessor 0 into registers it must get back unchanged.
  for (uint32_t number = 1; number < 32; ++number) uc_reg_write(uc, register_id(number), &snapshot.gpr[number]);
  uc_reg_write(uc, UC_MIPS_REG_HI, &hi);
  uc_reg_write(uc, UC_MIPS_REG_LO, &lo);

  result.startup_exit = snapshot;
  // Must be set before the boot resumes at the same jr, or the hook there would stop it again
  // without end.
  startup_exited = true;
  if (options.trace) {
    // The trace's hook spans all of RAM and has done its work, since store runs are recorded up to
    // this point. The model, if on, gets a hook over its own areas, and other stores go back to
    // full speed.
    check(uc_hook_del(uc, store_hook), "store hook");
    if (model) watch_stores(options.kernel_load_address, link_area_end);
  }
  // Called last, so the callback sees the finished snapshot together with RAM as the start-up
  // stage left it.
  if (options.on_startup_exit) options.on_startup_exit(snapshot, *this);
}

// Runs from on_block before the kernel's first instruction, so the registers are as the loader
// passed them.
void emulated_board::machine::hand_over(uint32_t address) {
  handed_over = true;
  hand_over_state state;
  for (uint32_t i = 0; i < 4; ++i) state.a[i] = reg(a0 + i);
  state.sp = reg(sp);
  state.ra = reg(ra);
  state.pc = address;
  result.hand_over = state;
  // Added directly, because record drops events once handed_over is set.
  if (options.trace) result.trace.push_back(trace_event{trace_kind::hand_over, 0, address, 0, 0, 0, 0});
  if (model) {
    // The answer is kept in a local, so the model can be dropped before the fault is acted on.
    std::optional<coherence_fault_report> fault =
        model->check_at_jump(options.kernel_load_address, options.link_address, address);
    // The model audits the loader; what the kernel does with its caches is its own.
    model.reset();
    if (fault) return stop_on_coherence_fault(*fault);
  }
  // With a limit above 0 the kernel runs on, and on_block gives the verdict once that many
  // instructions are counted.
  if (options.kernel_instruction_limit == 0) finish(verdict::handed_over, stop_reason::none, "");
}

// Called ahead of each block. It keeps the counts and finds the hand-over, coherence faults, halts
// and limits, in that order; each check that settles the verdict returns so that the later ones
// are skipped.
void emulated_board::machine::on_block(uc_engine*, uint64_t block_address, uint32_t size, void* self) {
  machine& m = *static_cast<machine*>(self);
  if (m.in_firmware || m.finished) return;
  uint32_t address = static_cast<uint32_t>(block_address);
  m.last_block = address;
  m.last_block_size = size;
  m.stores_in_block = 0;
  uint32_t instructions = size == 0 ? 1 : size / 4;
  // The block is counted in full before it runs, so the counts move in steps of whole blocks.
  m.result.instructions_executed += instructions;
  if (m.handed_over) {
    m.result.kernel_instructions_executed += instructions;
  } else {
    // A block belongs to the range that holds its first address, and the break keeps overlapping
    // ranges from counting it twice.
    for (const address_range& range : m.options.counted_ranges) {
      if (address >= range.begin && address < range.end) {
        m.result.instructions_in_counted_ranges += instructions;
        break;
      }
    }
  }

  if (!m.handed_over && m.startup_exited && address == m.options.kernel_load_address) {
    // This block is the kernel's first but was counted above while handed_over was still false, so
    // the kernel's count starts from its size.
    m.result.kernel_instructions_executed = instructions;
    m.hand_over(address);
    if (m.finished) return;
  }
  if (m.model) {
    // The first entry into the link area checks the area as a whole; after that, fetch checks the
    // blocks one at a time.
    if (!m.link_area_entered && address >= m.options.link_address && address < m.link_area_end) {
      m.link_area_entered = true;
      if (auto fault = m.model->check_at_jump(m.options.link_address, m.link_area_end, address)) {
        return m.stop_on_coherence_fault(*fault);
      }
    }
    if (auto fault = m.model->fetch(address, size)) return m.stop_on_coherence_fault(*fault);
  }
  // Just the first instruction is tested. A spin further into a block is found when it branches
  // back, because the target begins a block of its own.
  if (is_branch_to_self(m.word_at(address), address)) {
    m.result.halt_address = address;
    return m.finish(verdict::halted, stop_reason::none, "");
  }
  if (m.handed_over && m.result.kernel_instructions_executed >= m.options.kernel_instruction_limit) {
    return m.finish(verdict::handed_over, stop_reason::none, "");
  }
  // The count already includes this block: with a limit of 100, a block that brings it to exactly
  // 100 still runs, and one that brings it to 101 stops the boot.
  if (m.result.instructions_executed > m.options.instruction_limit) {
    m.result.stop_pc = address;
    m.finish(verdict::stopped, stop_reason::instruction_limit,
             "instruction limit of " + std::to_string(m.options.instruction_limit) +
                 " reached in the block at " + hex(address));
  }
}

void emulated_board::machine::on_watched_instruction(uc_engine*, uint64_t instruction_address, uint32_t,
                                                     void* self) {
  machine& m = *static_cast<machine*>(self);
  if (m.in_firmware || m.handed_over || m.finished) return;
  uint32_t address = static_cast<uint32_t>(instruction_address);
  if (m.firmware_register_read_pc) {
    uint32_t read_pc = *m.firmware_register_read_pc;
    // Cleared whether or not this is the next instruction, so an old read cannot change a register
    // later on.
    m.firmware_register_read_pc.reset();
    if (address == read_pc + 4) m.give_fixed_bits(read_pc);
  }
  // The hook stays with the address; what lies there now may be other code.
  uint32_t word = m.word_at(address);
  // Comes after the pending read is settled, so with two such reads in a row the second completes
  // the first and then waits for its own correction.
  if (reads_firmware_register(word)) m.firmware_register_read_pc = address;
  if (is_jr(word)) {
    if (!m.startup_exited) {
      m.startup_exit_pending = true;
      m.startup_exit_pc = address;
      // The emulator stops ahead of the jr. The snapshot has to run code of its own, which a
      // callback cannot do, so run takes it and then resumes here.
      uc_emu_stop(m.uc);
    }
    return;
  }
  if (is_mtc0(word)) {
    // The hook comes before the instruction, so the source register holds the value about to be
    // written.
    m.record(trace_event{trace_kind::cp0_write, address, 0, m.reg((word >> 16) & 0x1F),
                         static_cast<uint8_t>((word >> 11) & 0x1F), static_cast<uint8_t>(word & 0x7), 0});
  } else if (is_cache(word)) {
    uint8_t op = static_cast<uint8_t>((word >> 16) & 0x1F);
    uint32_t effective = m.reg((word >> 21) & 0x1F) + static_cast<uint32_t>(static_cast<int16_t>(word & 0xFFFF));
    m.record(trace_event{trace_kind::cache_op, address, effective, 0, 0, 0, op});
    // The model needs the operation even when tracing is off, in which case record does nothing.
    if (m.model) m.model->cache_op(address, op, effective);
  } else if (is_sync(word)) {
    m.record(trace_event{trace_kind::sync, address, 0, 0, 0, 0, 0});
  } else if (is_ehb(word)) {
    m.record(trace_event{trace_kind::ehb, address, 0, 0, 0, 0, 0});
  }
}

void emulated_board::machine::on_store(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value,
                                       void* self) {
  machine& m = *static_cast<machine*>(self);
  if (m.in_firmware) return;
  // Unicorn brings the pc up to date only at block starts, so a store is
  // known by its block and its place among the block's stores.
  uint32_t ordinal = m.stores_in_block++;
  // After the start-up exit stores no longer go to the trace, though the model still sees them in
  // its areas until the hand-over.
  if (!m.startup_exited) m.record_startup_store(static_cast<uint32_t>(address), static_cast<uint32_t>(size), ordinal);
  if (!m.model) return;
  m.model->store(m.last_block, ordinal, static_cast<uint32_t>(address), static_cast<uint32_t>(size),
                 static_cast<uint32_t>(value));
}

bool emulated_board::machine::on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t,
                                          void* self) {
  machine& m = *static_cast<machine*>(self);
  uint32_t at = static_cast<uint32_t>(address);
  // The kernel's loads and stores find the SoC's registers, the loader's not.
  if (m.handed_over && !m.soc_registers_mapped && type != UC_MEM_FETCH_UNMAPPED &&
      at - soc_register_base < soc_register_size && m.map_soc_registers()) {
    return true;
  }
  // Kept for classify_stop, which runs after the emulator gives up.
  m.unmapped = true;
  m.unmapped_type = type;
  m.unmapped_address = at;
  // Returning false makes the access fail and ends the run; returning true above has Unicorn try
  // the access again, now that the registers are mapped.
  return false;
}

bool emulated_board::machine::map_soc_registers() {
  soc_registers_mapped = true;
  for (const uint32_t* window : soc_windows) {
    // The windows leave out the UART's page, which setup has already mapped and Unicorn would
    // refuse to map again. The row is static, so its pointer stays valid as callback data.
    uc_err error = uc_mmio_map(uc, window[0], window[1] - window[0], on_soc_read, const_cast<uint32_t*>(window),
                               on_soc_write, nullptr);
    if (error != UC_ERR_OK) return false;
  }
  return true;
}

void emulated_board::machine::on_interrupt(uc_engine*, uint32_t number, void* self) {
  machine& m = *static_cast<machine*>(self);
  // The hook comes before the processor takes the exception; its address, if
  // any, is read once the run has stopped.
  m.exception = number;
  // The block's start, not the exact instruction.
  m.result.stop_pc = m.last_block;
  // Any exception ends the boot, syscall and break included, so no guest handler runs.
  // describe_exception may later replace this text with one that has the address.
  m.finish(verdict::stopped, stop_reason::fault, exception_name(number) + " in the block at " + hex(m.last_block));
}

// Runs after the emulator has stopped, because it executes an mfc0 itself. It overwrites t0, which
// no longer matters by then, and sets the detail directly because finish would ignore a second
// call.
void emulated_board::machine::describe_exception() {
  if (!exception || !exception_has_address(*exception)) return;
  run_firmware_code(bad_address_read_code_offset, {encode_mfc0(t0, cp0_bad_virtual_address)});
  result.stop_detail = exception_name(*exception) + " at " + hex(reg(t0)) + " in the block at " + hex(last_block);
}

uint64_t emulated_board::machine::on_uart_read(uc_engine*, uint64_t offset, unsigned, void* self) {
  machine& m = *static_cast<machine*>(self);
  uint32_t value = 0;
  if (offset == UART_LINE_STATUS_OFFSET) {
    // With uart_busy_reads_after_write at 3, the first three status reads after a write give 0x00
    // and the fourth gives 0x60, so a loader that does not poll can be told from one that does.
    if (m.busy_reads_left > 0) {
      --m.busy_reads_left;
      value = line_status_busy;
    } else {
      value = line_status_ready;
    }
  }
  m.record(trace_event{trace_kind::uart_read, 0, uart_base + static_cast<uint32_t>(offset), value, 0, 0, 0});
  return value;
}

void emulated_board::machine::on_uart_write(uc_engine*, uint64_t offset, unsigned, uint64_t value, void* self) {
  machine& m = *static_cast<machine*>(self);
  uint32_t word = static_cast<uint32_t>(value);
  m.record(trace_event{trace_kind::uart_write, 0, uart_base + static_cast<uint32_t>(offset), word, 0, 0, 0});
  if (offset != UART_HOLDING_REGISTER_OFFSET) return;
  char byte = static_cast<char>(word & 0xFF);
  // The whole word is kept here, while the transcript gets the low byte alone, so what the guest
  // put in the upper bits can still be examined.
  m.result.holding_register_words.push_back(word);
  // Grows in step with holding_register_words: entry i is the instruction count at write i,
  // including the whole of the block that made it.
  m.result.instructions_at_holding_register_write.push_back(m.result.instructions_executed);
  m.result.uart_transcript.push_back(byte);
  // A new write starts the busy period over, even if the last one had not run out.
  m.busy_reads_left = m.options.uart_busy_reads_after_write;
  if (m.options.echo_uart) {
    std::fputc(byte, stdout);
    std::fflush(stdout);
  }
}

// Explains a stop that no callback has explained: an unmapped access noted by on_unmapped, or else
// whatever error the emulator returned.
void emulated_board::machine::classify_stop(uc_err error) {
  uint32_t at = pc();
  result.stop_pc = at;
  if (unmapped) {
    if (unmapped_type == UC_MEM_FETCH_UNMAPPED) {
      // For a fetch the pc of interest is the unmapped target itself; the block that jumped there
      // goes into the text.
      result.stop_pc = unmapped_address;
      return finish(verdict::stopped, stop_reason::unmapped_access,
                    "fetch from unmapped " + hex(unmapped_address) + ", jumped to from the block at " +
                        hex(last_block));
    }
    bool store = unmapped_type == UC_MEM_WRITE_UNMAPPED;
    std::string what = std::string(store ? "store to" : "load from") + " unmapped " + hex(unmapped_address);
    uint32_t instruction = access_instruction(unmapped_address, store);
    // No load or store in the block computes to that address, so the report falls back to the
    // emulator's pc.
    if (instruction == 0) {
      return finish(verdict::stopped, stop_reason::unmapped_access, what + " in the block at " + hex(at));
    }
    result.stop_pc = instruction;
    return finish(verdict::stopped, stop_reason::unmapped_access, what + " by the instruction at " + hex(instruction));
  }
  finish(verdict::stopped, stop_reason::fault,
         std::string(error == UC_ERR_OK ? "emulation ended" : uc_strerror(error)) + " in the block at " + hex(at));
}

emulated_board::emulated_board(board_options options)
    : machine_(std::make_unique<machine>(std::move(options))) {
  // Kept out of the machine's constructor: if it throws, the machine is already complete, so its
  // destructor releases the engine and the RAM.
  machine_->setup();
}

// Defined here because the machine type is complete in this file, as destroying the pointer to it
// requires.
emulated_board::~emulated_board() = default;

run_result emulated_board::run() {
  machine& m = *machine_;
  if (m.ran) throw image_error("a board runs one boot");
  m.ran = true;
  // Done ahead of the hooks, and before the entry runs, so the guest's first instruction finds the
  // firmware's registers.
  m.enter_reset_state();
  m.install_hooks();

  uint32_t resume = m.entry;
  // Goes round at most twice: the pending flag is set just while startup_exited is false, and
  // taking the snapshot makes it true.
  for (;;) {
    uc_err error = uc_emu_start(m.uc, resume, 0, 0, 0);
    // Tested first, because a verdict from a callback needs no further explanation.
    if (m.finished) break;
    if (m.startup_exit_pending) {
      m.startup_exit_pending = false;
      m.take_startup_exit_snapshot();
      // The jr itself has not run yet, so the boot continues with it and its delay slot.
      resume = m.startup_exit_pc;
      continue;
    }
    m.classify_stop(error);
    break;
  }
  m.describe_exception();
  return m.result;
}

// Reads the same memory the guest uses, so after run it shows what the boot left behind. A range
// outside RAM throws std::out_of_range.
std::vector<uint8_t> emulated_board::read_memory(uint32_t address, uint32_t length) const {
  return machine_->read(address, length);
}

uint32_t emulated_board::read_word(uint32_t address) const { return machine_->read_word(address); }
uint32_t emulated_board::load_address() const { return machine_->load_address; }
// The bytes held in the image, not the segment's size in memory.
uint32_t emulated_board::image_length() const { return static_cast<uint32_t>(machine_->image.bytes.size()); }
uint32_t emulated_board::entry_address() const { return machine_->entry; }

}  // namespace board
