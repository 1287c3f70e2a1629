// The emulated board itself: firmware entry, UART, coprocessor 0 read back by
// guest code, the trace, and how runs end.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "platform/board_constants.h"
#include "tests/board/guest_programs.h"

namespace {

using board::stop_reason;
using board::trace_event;
using board::trace_kind;
using board::verdict;

// Runs small guest programs on the emulated board inside the test process and checks the result
// that run returns. guest_options names the guest, a test changes the options it is about, and
// run_guest gives the result; tests that also read memory or addresses build the emulated_board
// themselves and keep it after the run. A run passes from the firmware's entry state through the
// start-up exit to the hand-over, and goes on into the kernel only with a kernel instruction limit
// above 0. Optional parts of the result, such as startup_exit and hand_over, are asserted before
// they are read.
constexpr uint32_t line_status_address = UART_BASE + UART_LINE_STATUS_OFFSET;
constexpr uint32_t holding_register_address = UART_BASE + UART_HOLDING_REGISTER_OFFSET;

// The UART accesses console.S makes for each byte, with the holding register
// busy for `busy` reads after each write.
std::vector<trace_event> expected_uart_accesses(const std::vector<uint32_t>& words, uint32_t busy) {
  std::vector<trace_event> events;
  // Device events carry no instruction address, so their second field stays 0.
  auto read = [&](uint32_t value) {
    events.push_back(trace_event{trace_kind::uart_read, 0, line_status_address, value, 0, 0, 0});
  };
  // console.S waits for the holding register both before and after a write. With busy = 1 a word
  // gives: read 0x60, write, read 0x00, read 0x60.
  for (uint32_t word : words) {
    // 0x60 includes UART_LINE_STATUS_HOLDING_EMPTY, 0x20, so the wait ends; 0x00 lacks it and
    // costs another turn.
    read(0x60);
    events.push_back(trace_event{trace_kind::uart_write, 0, holding_register_address, word, 0, 0, 0});
    for (uint32_t i = 0; i < busy; ++i) read(0x00);
    read(0x60);
  }
  return events;
}

TEST(BoardUart, RecordsEveryWordAndAnswersTheLineStatusByScript) {
  // The last word has bits above the low byte: the transcript must keep only 0x80, while the
  // recorded words keep all 32 bits.
  const std::vector<uint32_t> words = {0x6F, 0x6B, 0x0A, 0xFFFFFF80};
  for (uint32_t busy : {0u, 1u, 3u}) {
    SCOPED_TRACE("busy reads " + std::to_string(busy));
    board::board_options options = guest_options("console");
    options.trace = true;
    options.uart_busy_reads_after_write = busy;
    board::run_result result = run_guest(options);

    EXPECT_EQ(result.verdict, verdict::halted);
    EXPECT_EQ(result.uart_transcript, std::string("ok\n\x80"));
    EXPECT_EQ(result.holding_register_words, words);
    EXPECT_EQ(result.trace, expected_uart_accesses(words, busy));
    // An assertion, not an expectation: the loop and back() below need one count for each word.
    ASSERT_EQ(result.instructions_at_holding_register_write.size(), words.size());
    for (size_t i = 1; i < words.size(); ++i) {
      // Strictly rising: at least one instruction runs between two writes.
      EXPECT_GT(result.instructions_at_holding_register_write[i],
                result.instructions_at_holding_register_write[i - 1]);
    }
    EXPECT_LE(result.instructions_at_holding_register_write.back(), result.instructions_executed);
  }
}

TEST(BoardFirmware, EntersWithTheBootArgumentsAndAResetLikeProcessor) {
  board::board_options options = guest_options("startup_exit");
  // Four different patterns, so swapped, shortened or sign-changed arguments show up.
  options.boot_arguments = {0x00000000, 0xFFFFFFFF, 0x80001234, 0x5A5AA5A5};
  std::vector<uint8_t> code_at_exit;
  // The hook sees registers and memory at the start-up stage's jump. It writes to code_at_exit by
  // reference, so that variable must outlive the run.
  options.on_startup_exit = [&](const board::cpu_snapshot& snapshot, const board::memory_view& memory) {
    code_at_exit = memory.read(snapshot.pc, 8);
  };
  board::emulated_board board(options);
  board::run_result result = board.run();

  ASSERT_TRUE(result.startup_exit.has_value());
  const board::cpu_snapshot& exit = *result.startup_exit;
  // Registers 4 to 7 are a0 to a3.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(exit.gpr[4 + i], options.boot_arguments[i]) << "a" << i;
  EXPECT_EQ(exit.gpr[0], 0u);
  EXPECT_EQ(exit.gpr[29], 0u) << "the firmware leaves no stack";
  EXPECT_EQ(exit.gpr[9], 0x11111111u);
  // Each li and la here takes two instructions: 4 * 2 * 4 bytes = 32.
  EXPECT_EQ(exit.pc, board.entry_address() + 32) << "the jr after three li and one la";
  // Register 8 is t0, the one the jr jumps through.
  EXPECT_EQ(exit.jump_target, exit.gpr[8]);
  // The bytes the hook read during the run equal those still in RAM after it, so the view showed
  // the board's own memory.
  EXPECT_EQ(code_at_exit, board.read_memory(exit.pc, 8));
  // The mask drops bits 21 to 25, the register field, so this line proves only that the word is a
  // jr; the jump target above ties it to t0.
  EXPECT_EQ(board.read_word(exit.pc) & 0xFC1FFFFF, 0x00000008u) << "jr t0";

  // What guest code reads back: the reset state, and the firmware's leftovers
  // in the registers the start-up stage must clear.
  EXPECT_EQ(exit.cp0.status, 0x00400004u) << "BEV and ERL";
  // K0 = 2 means uncached, the state before the start-up stage turns the cache on.
  EXPECT_EQ(exit.cp0.config & CONFIG_K0_MASK, 2u);
  EXPECT_EQ(exit.cp0.cause, board::firmware_cause);
  EXPECT_EQ(exit.cp0.watch_lo, board::firmware_watch_lo);
  EXPECT_EQ(exit.cp0.watch_hi, board::firmware_watch_hi);

  // Reading coprocessor 0 leaves the guest's registers as they were.
  ASSERT_EQ(result.verdict, verdict::handed_over);
  ASSERT_TRUE(result.hand_over.has_value());
  // The guest passes t0 and its three li values on as kernel arguments, so a snapshot that
  // disturbed a register would show here.
  EXPECT_EQ(result.hand_over->a, (std::array<uint32_t, 4>{exit.jump_target, 0x11111111, 0x22222222,
                                                          0x33333333}));
  EXPECT_EQ(result.hand_over->pc, uint32_t{KERNEL_LOAD_ADDRESS});
}

TEST(BoardTrace, RecordsTheLoadersOperationsInOrder) {
  board::board_options options = guest_options("cp0_setup");
  options.trace = true;
  board::run_result result = run_guest(options);
  ASSERT_EQ(result.verdict, verdict::handed_over) << result.stop_detail;
  ASSERT_TRUE(result.startup_exit.has_value());
  const board::cp0_registers& cp0 = result.startup_exit->cp0;

  // Read back by guest code at the jr: what the set-up wrote.
  EXPECT_EQ(cp0.status, 0x10400000u) << "BEV kept, CU0 set, ERL cleared";
  EXPECT_EQ(cp0.config & CONFIG_K0_MASK, uint32_t{CONFIG_K0_CACHEABLE_WRITEBACK});
  EXPECT_EQ(cp0.cause, 0u);
  EXPECT_EQ(cp0.count, 0u);
  EXPECT_EQ(cp0.compare, 0u);
  EXPECT_EQ(cp0.watch_lo, 0u);
  EXPECT_EQ(cp0.watch_hi, 0u);

  // These three helpers leave the instruction address at 0, because the loop below checks the
  // addresses separately.
  auto cp0_write = [](uint8_t reg, uint32_t value) {
    return trace_event{trace_kind::cp0_write, 0, 0, value, reg, 0, 0};
  };
  auto cache = [](uint8_t op, uint32_t address) {
    return trace_event{trace_kind::cache_op, 0, address, 0, 0, 0, op};
  };
  auto plain = [](trace_kind kind) { return trace_event{kind, 0, 0, 0, 0, 0, 0}; };
  // The order is part of the check. Each ehb follows coprocessor writes that must take effect
  // before the code goes on, and the data line is written back before the instruction line is
  // dropped, so a later fetch finds the new bytes in memory. The Config value is taken from the
  // snapshot, as its upper bits come from the firmware.
  const std::vector<trace_event> expected = {
      cp0_write(CP0_WATCHLO, 0),
      cp0_write(CP0_WATCHHI, 0),
      cp0_write(CP0_CAUSE, 0),
      cp0_write(CP0_STATUS, 0x10400000),
      plain(trace_kind::ehb),
      cp0_write(CP0_CONFIG, cp0.config),
      cp0_write(CP0_COUNT, 0),
      cp0_write(CP0_COMPARE, 0),
      plain(trace_kind::ehb),
      cache(CACHE_OP_DATA_HIT_WRITEBACK_INVALIDATE, LINK_ADDRESS + 32),
      cache(CACHE_OP_INSTRUCTION_HIT_INVALIDATE, LINK_ADDRESS + 32),
      plain(trace_kind::sync),
      trace_event{trace_kind::uart_read, 0, line_status_address, 0x60, 0, 0, 0},
      trace_event{trace_kind::uart_write, 0, holding_register_address, 'A', 0, 0, 0},
      trace_event{trace_kind::hand_over, 0, KERNEL_LOAD_ADDRESS, 0, 0, 0, 0},
  };
  // Instructions carry their address, in program order; the devices none.
  std::vector<trace_event> without_pc = result.trace;
  uint32_t previous_pc = 0;
  for (trace_event& event : without_pc) {
    bool instruction = event.kind != trace_kind::uart_read && event.kind != trace_kind::uart_write &&
                       event.kind != trace_kind::hand_over;
    if (instruction) {
      // The addresses can only rise because cp0_setup runs its traced instructions straight
      // through; a traced loop in that guest would break this.
      EXPECT_GT(event.pc, previous_pc) << board::to_string(event);
      previous_pc = event.pc;
    } else {
      EXPECT_EQ(event.pc, 0u) << board::to_string(event);
    }
    event.pc = 0;
  }
  EXPECT_EQ(without_pc, expected);

  // 0x81900000 is LINK_ADDRESS plus 1 MiB, a stack pointer set by the guest, since the firmware
  // leaves it at 0.
  EXPECT_EQ(result.hand_over->sp, 0x81900000u);
  EXPECT_EQ(result.uart_transcript, "A");
}

TEST(BoardTrace, IsEmptyUnlessAskedFor) {
  board::run_result result = run_guest(guest_options("cp0_setup"));
  EXPECT_EQ(result.verdict, verdict::handed_over);
  EXPECT_TRUE(result.trace.empty());
}

TEST(BoardVerdict, EachWayARunEnds) {
  struct verdict_case {
    const char* guest;
    verdict expected;
    stop_reason reason;
    const char* detail;  // part of the stop's text
  };
  // The first three stops use the same unmapped address and differ only in the access, so the text
  // must tell load, store and fetch apart.
  const verdict_case cases[] = {
      {"console", verdict::halted, stop_reason::none, ""},
      {"startup_exit", verdict::handed_over, stop_reason::none, ""},
      {"stop_1", verdict::stopped, stop_reason::unmapped_access, "load from unmapped 0x90000000"},
      {"stop_2", verdict::stopped, stop_reason::unmapped_access, "store to unmapped 0x90000000"},
      {"stop_3", verdict::stopped, stop_reason::unmapped_access, "fetch from unmapped 0x90000000"},
      {"stop_4", verdict::stopped, stop_reason::instruction_limit, "instruction limit"},
      {"stop_5", verdict::stopped, stop_reason::fault, ""},
      {"stop_6", verdict::stopped, stop_reason::fault, "break"},
      // The SoC's registers are the kernel's: the loader has no business there.
      {"stop_7", verdict::stopped, stop_reason::unmapped_access, "load from unmapped 0xb8060090"},
      {"stop_8", verdict::stopped, stop_reason::unmapped_access, "store to unmapped 0xb8000000"},
  };
  for (const verdict_case& c : cases) {
    SCOPED_TRACE(c.guest);
    board::board_options options = guest_options(c.guest);
    // Lets stop_4, which would not end by itself, finish quickly; the other guests end well within
    // it.
    options.instruction_limit = 10'000;
    board::run_result result = run_guest(options);
    EXPECT_EQ(result.verdict, c.expected) << result.stop_detail;
    EXPECT_EQ(result.reason, c.reason) << result.stop_detail;
    EXPECT_NE(result.stop_detail.find(c.detail), std::string::npos) << result.stop_detail;
    if (c.expected == verdict::stopped) {
      // A stop must name the place where it happened, so an address of 0 counts as missing.
      EXPECT_NE(result.stop_pc, 0u);
    }
  }
}

TEST(BoardVerdict, HaltGivesTheAddressOfTheBranchToItself) {
  board::board_options options = guest_options("console");
  // Built here instead of through run_guest, because the halt address is looked up in the board's
  // memory after the run.
  board::emulated_board board(options);
  board::run_result result = board.run();
  ASSERT_EQ(result.verdict, verdict::halted);
  // 0x1000FFFF is beq $0, $0 with offset -1. The offset counts words from the next instruction, so
  // the target is address + 4 - 4, the branch itself.
  EXPECT_EQ(board.read_word(result.halt_address), 0x1000FFFFu);
  EXPECT_FALSE(result.hand_over.has_value());
}

// The board's core is the family's 24K: code built for the 74K's DSP ASE
// stops, even with Status.MX set by the firmware, as it would on an AR71xx.
TEST(BoardVerdict, ADspInstructionIsRefusedWhateverStatusSays) {
  constexpr uint32_t status_dsp_enable = 1u << 24;
  board::board_options options = guest_options("stop_9");
  // Added to the default Status, so the firmware's other bits stay as in the other tests.
  options.firmware_status |= status_dsp_enable;
  board::run_result result = run_guest(options);
  EXPECT_EQ(result.verdict, verdict::stopped) << result.stop_detail;
  EXPECT_EQ(result.reason, stop_reason::fault) << result.stop_detail;
}

TEST(BoardVerdict, TheInstructionLimitCountsWholeBlocks) {
  board::board_options options = guest_options("stop_4");
  options.instruction_limit = 1000;
  board::run_result result = run_guest(options);
  ASSERT_EQ(result.reason, stop_reason::instruction_limit);
  // Since a block is not cut in the middle, the count passes the limit by part of one: here it
  // must end between 1001 and 1009.
  EXPECT_GT(result.instructions_executed, 1000u);
  EXPECT_LT(result.instructions_executed, 1010u);
}

TEST(BoardKernel, KeepsRunningTheKernelAfterTheHandOverWhenAsked) {
  board::board_options options = guest_options("kernel_write_0");
  options.kernel_instruction_limit = 1000;
  board::run_result result = run_guest(options);
  EXPECT_EQ(result.verdict, verdict::halted) << result.stop_detail;
  EXPECT_TRUE(result.hand_over.has_value());
  // The guest's kernel has its endless branch as second word, hence the + 4.
  EXPECT_EQ(result.halt_address, uint32_t{KERNEL_LOAD_ADDRESS} + 4) << "the kernel's own b .";
  EXPECT_GT(result.kernel_instructions_executed, 0u);

  // A limit of 0 ends the run at the hand-over itself, so no halt address is recorded.
  options.kernel_instruction_limit = 0;
  result = run_guest(options);
  EXPECT_EQ(result.verdict, verdict::handed_over);
  EXPECT_EQ(result.halt_address, 0u);
}

TEST(BoardFirmware, PlacesTheSegmentWhereAsked) {
  // Below the link address, at it and above it: the first and last make the guest copy itself, the
  // middle one starts in place.
  for (uint32_t placement : {0x80060000u, 0x81800000u, 0x82000000u}) {
    SCOPED_TRACE(placement);
    board::board_options options = guest_options("relocate_0");
    options.load_address = placement;
    board::emulated_board board(options);
    board::run_result result = board.run();
    EXPECT_EQ(board.load_address(), placement);
    EXPECT_EQ(board.entry_address(), placement);
    EXPECT_EQ(result.verdict, verdict::halted) << result.stop_detail;
    // After the run the link area holds the same bytes as the place of loading. For 0x81800000
    // both ranges are one, so there the verdict carries the check.
    EXPECT_EQ(board.read_memory(placement, board.image_length()),
              board.read_memory(LINK_ADDRESS, board.image_length()));
  }
}

TEST(BoardFirmware, RefusesWhatItCannotBoot) {
  board::board_options options = guest_options("relocate_0");
  options.load_address = 0x80060002;
  EXPECT_THROW(board::emulated_board{options}, board::image_error) << "not word-aligned";
  // Aligned, but only 16 bytes below 0x84000000, less than the image needs.
  options.load_address = 0x83FFFFF0;
  EXPECT_THROW(board::emulated_board{options}, board::image_error) << "beyond RAM";

  // Fresh options: the bad load address left from above would throw by itself and hide whether the
  // Status is refused.
  options = guest_options("relocate_0");
  // The mode field is bits 3 and 4: 0x10 gives 2, user, and 0x08 gives 1, supervisor. EXL and ERL
  // are 0 in both, so nothing else forces kernel mode.
  options.firmware_status = 0x00000010;
  EXPECT_THROW(board::emulated_board{options}, board::image_error) << "user mode";
  options.firmware_status = 0x00000008;
  EXPECT_THROW(board::emulated_board{options}, board::image_error) << "supervisor mode";

  options = guest_options("no_such_guest");
  EXPECT_THROW(board::emulated_board{options}, board::image_error);

  // A board that can be built is needed first, only to supply 64 bytes of its RAM as a bad image.
  options = guest_options("relocate_0");
  board::emulated_board board(options);
  options.image_bytes = board.read_memory(LINK_ADDRESS, 64);  // no ELF header
  EXPECT_THROW(board::emulated_board{options}, board::image_error);
}

// The run area is as long as the link area: it either is the link area or
// shares none of its memory, KSEG1 aliases included.
TEST(BoardFirmware, RefusesARunAreaThatSharesMemoryWithTheLinkArea) {
  board::board_options options = guest_options("relocate_0");
  const uint32_t length = board::emulated_board(options).image_length();
  // Rounds up to whole cache lines: a length of 100 gives (100 + 31) & ~31 = 128.
  const uint32_t link_area = (length + CACHE_LINE_SIZE - 1) & ~uint32_t{CACHE_LINE_SIZE - 1};
  struct placement_case {
    uint32_t load_address;
    bool accepted;
  };
  // Areas that only touch are accepted on both sides, and a shift of 4 bytes into the link area is
  // refused. Adding 0x20000000 turns the KSEG0 address 0x81800000 into 0xA1800000, the uncached
  // KSEG1 name of the same memory, so those rows overlap although the numbers lie far apart.
  const placement_case placements[] = {
      {LINK_ADDRESS, true},
      {LINK_ADDRESS - link_area, true},
      {LINK_ADDRESS + link_area, true},
      {LINK_ADDRESS + 4, false},
      {LINK_ADDRESS - 4, false},
      {LINK_ADDRESS + link_area - 4, false},
      {LINK_ADDRESS - link_area + 4, false},
      {LINK_ADDRESS + 0x20000000, false},
      {LINK_ADDRESS + 0x20000000 + link_area - 4, false},
  };
  for (const placement_case& c : placements) {
    SCOPED_TRACE(c.load_address);
    options.load_address = c.load_address;
    if (c.accepted) {
      // Being accepted is not enough: the guest must also run to its halt from there.
      EXPECT_EQ(run_guest(options).verdict, verdict::halted);
      continue;
    }
    // try and catch instead of EXPECT_THROW, so that the message can be checked: the refusal must
    // be for the overlap and no other reason.
    try {
      board::emulated_board board(options);
      ADD_FAILURE() << "accepted";
    } catch (const board::image_error& error) {
      EXPECT_NE(std::string(error.what()).find("overlaps the link area"), std::string::npos) << error.what();
    }
  }
}

// Status and Config as the firmware was told to leave them, every bit: what
// the emulated processor cannot hold is fixed at the given value, so guest
// code reads it and a write leaves it as it was.
TEST(BoardFirmware, EntersWithTheGivenStatusAndConfig) {
  struct entry_case {
    uint32_t status;
    uint32_t config;
  };
  // All ones and all zeros show up any bit that is forced. All ones also fills the mode field, but
  // EXL and ERL are set with it and keep the processor in kernel mode. The last row has just the
  // bits that cp0_setup sets at 0, and in Status ERL at 1, which it must clear.
  const entry_case entries[] = {
      {0x00400004, 0x80008482},
      {0x00000000, 0x00000000},
      {0xFFFFFFFF, 0xFFFFFFFF},
      {0xEFFFFFE4, 0x7FFF7FF8},
  };
  for (const entry_case& c : entries) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status << " " << c.config);
    board::board_options options = guest_options("startup_exit");
    options.firmware_status = c.status;
    options.firmware_config = c.config;
    board::run_result result = run_guest(options);
    ASSERT_TRUE(result.startup_exit.has_value());
    EXPECT_EQ(result.startup_exit->cp0.status, c.status);
    EXPECT_EQ(result.startup_exit->cp0.config, c.config);

    // cp0_setup reads both, keeps every bit but its own, and writes them back.
    options = guest_options("cp0_setup");
    options.firmware_status = c.status;
    options.firmware_config = c.config;
    options.trace = true;
    result = run_guest(options);
    ASSERT_TRUE(result.startup_exit.has_value());
    // Worked out here apart from the guest: all ones gives Status 0xFFFFFFE0 and Config
    // 0xFFFFFFFB.
    const uint32_t status = (c.status | 0x10000000) & ~0x1Fu, config = (c.config & ~7u) | 3;
    std::vector<uint32_t> written;
    for (const trace_event& event : result.trace) {
      if (event.kind == trace_kind::cp0_write && (event.cp0_register == CP0_STATUS || event.cp0_register == CP0_CONFIG)) {
        written.push_back(event.value);
      }
    }
    // Exactly one write to each, Status first; a second write or the other order fails.
    EXPECT_EQ(written, (std::vector<uint32_t>{status, config}));
    EXPECT_EQ(result.startup_exit->cp0.status, status);
    EXPECT_EQ(result.startup_exit->cp0.config, config);
  }
}

// After the hand-over the kernel finds the SoC's register block: zeros,
// writes ignored, and the chip revision register of one chip of the family.
TEST(BoardKernel, FindsTheSocRegistersAfterTheHandOver) {
  board::board_options options = guest_options("soc_kernel_1");
  // Above 0, or the run would end at the hand-over before the kernel reads a register.
  options.kernel_instruction_limit = 100'000;
  board::run_result result = run_guest(options);
  EXPECT_EQ(result.verdict, verdict::halted) << result.stop_detail;
  EXPECT_TRUE(result.hand_over.has_value());
  EXPECT_EQ(board::chip_revision_id, 0x000000B9u) << "an AR9132, revision 2";
  // One line for each register the guest prints: the first two show the chip revision, the last
  // two the zeros of the rest of the block.
  EXPECT_EQ(result.uart_transcript, "000000b9\n000000b9\n00000000\n00000000\n");
}

// What the kernel then meets that the board does not model ends the run with
// the instruction, the address and the access.
TEST(BoardKernel, StopsOnWhatTheBoardDoesNotModel) {
  struct stop_case {
    const char* guest;
    stop_reason reason;
    const char* detail;
  };
  // Some texts stop in the middle of an address, so that small changes in the guest's code do not
  // break the row. 0x80000001 is odd, so a word access there is an address error.
  const stop_case stops[] = {
      {"soc_kernel_2", stop_reason::unmapped_access, "load from unmapped 0xb8100000 by the instruction at 0x8006000"},
      {"soc_kernel_3", stop_reason::fault, "break in the block at 0x80060000"},
      {"soc_kernel_4", stop_reason::unmapped_access, "fetch from unmapped 0xb8000000"},
      {"soc_kernel_5", stop_reason::fault, "address error on a load or fetch at 0x80000001 in the block at 0x8006"},
  };
  for (const stop_case& c : stops) {
    SCOPED_TRACE(c.guest);
    board::board_options options = guest_options(c.guest);
    options.kernel_instruction_limit = 100'000;
    board::run_result result = run_guest(options);
    // The hand-over stays recorded although the verdict is stopped, which places the stop in the
    // kernel and not in the loader.
    EXPECT_TRUE(result.hand_over.has_value());
    EXPECT_EQ(result.verdict, verdict::stopped);
    EXPECT_EQ(result.reason, c.reason) << result.stop_detail;
    EXPECT_NE(result.stop_detail.find(c.detail), std::string::npos) << result.stop_detail;
  }
}

TEST(BoardMemory, ReadsOnlyInsideRam) {
  board::emulated_board board(guest_options("console"));
  EXPECT_NO_THROW(board.read_memory(board::ram_base, 16));
  // RAM is 64 MiB, so these are its last 16 bytes. Starting one byte later runs one byte past the
  // end, and the last case begins 4 bytes before RAM but ends inside it.
  EXPECT_NO_THROW(board.read_memory(board::ram_base + (64u << 20) - 16, 16));
  EXPECT_THROW(board.read_memory(board::ram_base + (64u << 20) - 15, 16), std::out_of_range);
  EXPECT_THROW(board.read_memory(board::ram_base - 4, 8), std::out_of_range);
}

}  // namespace

// Blocks are counted where they begin: console.S's putc, from its first load
// on, holds every block that waits on the line status.
TEST(BoardCount, CountsTheBlocksThatBeginInsideTheRanges) {
  // This board is never run; it only supplies the addresses and the code words.
  board::emulated_board probe(guest_options("console"));
  const uint32_t start = probe.entry_address();
  const uint32_t end = start + probe.image_length();
  // Steps through the code a word at a time until the top six bits are 0x23, the opcode of lw. It
  // relies on console.S having a lw, the first of them in putc.
  uint32_t putc = start;
  while ((probe.read_word(putc) >> 26) != 0x23) putc += 4;  // lw

  auto count = [](uint32_t busy, std::vector<board::address_range> ranges) {
    board::board_options options = guest_options("console");
    options.uart_busy_reads_after_write = busy;
    options.counted_ranges = std::move(ranges);
    const board::run_result result = run_guest(options);
    EXPECT_EQ(result.verdict, verdict::halted);
    // The counted instructions and the total of the same run, in this order.
    return std::pair{result.instructions_in_counted_ranges, result.instructions_executed};
  };
  const auto [whole, executed] = count(0, {{start, end}});
  // The guest runs nothing outside its own image, so a range over all of it counts every
  // instruction.
  EXPECT_EQ(whole, executed);
  EXPECT_EQ(count(0, {}).first, 0u);
  // A range that begins at the image's end counts nothing.
  EXPECT_EQ(count(0, {{end, end + 0x1000}}).first, 0u);
  // Splitting the range at putc must neither lose a block nor count one twice.
  EXPECT_EQ(count(0, {{start, putc}}).first + count(0, {{putc, end}}).first, executed);

  // Three busy reads after each of the four writes: three more turns of the
  // four-instruction wait per write, all inside putc.
  EXPECT_EQ(count(3, {{putc, end}}).first, count(0, {{putc, end}}).first + 4 * 3 * 4);
  // The code before putc does not wait, so the busy reads leave its count unchanged.
  EXPECT_EQ(count(3, {{start, putc}}).first, count(0, {{start, putc}}).first);
}
