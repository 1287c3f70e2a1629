// The cache coherence model: the mistakes that boot on a cacheless emulator
// and fail on the board, each in a small guest program, and their sound
// counterparts.
#include <gtest/gtest.h>

#include "board/board.h"
#include "platform/board_constants.h"
#include "tests/board/guest_programs.h"

namespace {

using board::coherence_fault_report;
using board::stop_reason;
using board::verdict;

constexpr uint32_t run_address = 0x80060000;
constexpr uint32_t line = CACHE_LINE_SIZE;

bool is_store_word(uint32_t word) { return word >> 26 == 0x2B; }
uint8_t cache_op_of(uint32_t word) { return word >> 26 == 0x2F ? (word >> 16) & 0x1F : 0xFF; }

TEST(Coherence, SoundCopiesAndKernelWritesPass) {
  struct sound_case {
    const char* guest;
    std::optional<uint32_t> placement;
    verdict expected;
  };
  const sound_case cases[] = {
      {"relocate_0", run_address, verdict::halted},
      {"relocate_0", std::nullopt, verdict::halted},  // direct: at the link address
      {"relocate_0", 0x82000000, verdict::halted},
      {"kernel_write_0", std::nullopt, verdict::handed_over},
      {"code_write_0", std::nullopt, verdict::halted},
  };
  for (const sound_case& c : cases) {
    SCOPED_TRACE(c.guest);
    board::board_options options = guest_options(c.guest);
    options.load_address = c.placement;
    board::run_result result = run_guest(options);
    EXPECT_EQ(result.verdict, c.expected) << result.stop_detail;
    EXPECT_FALSE(result.coherence_fault.has_value());
  }
}

struct mistake_case {
  const char* guest;
  std::optional<uint32_t> placement;
  coherence_fault_report::kind kind;
  bool at_jump;
  uint32_t line;           // the line reported
  uint32_t fetch_address;  // the fetch, or the jump's target; 0: the start-up exit's
  uint32_t stored_at;      // the address of the line's last store
  std::vector<uint8_t> cache_ops;  // the line's last cache operations, oldest first
};

class CoherenceMistake : public testing::TestWithParam<mistake_case> {};

TEST_P(CoherenceMistake, IsReportedWithItsLineStoreAndCacheOps) {
  const mistake_case& c = GetParam();
  board::board_options options = guest_options(c.guest);
  options.load_address = c.placement;
  board::emulated_board board(options);
  board::run_result result = board.run();

  ASSERT_EQ(result.verdict, verdict::stopped) << result.stop_detail;
  ASSERT_EQ(result.reason, stop_reason::coherence_fault) << result.stop_detail;
  ASSERT_TRUE(result.coherence_fault.has_value());
  const coherence_fault_report& fault = *result.coherence_fault;
  EXPECT_EQ(fault.fault, c.kind) << fault.describe();
  EXPECT_EQ(fault.at_jump, c.at_jump);
  EXPECT_EQ(fault.line, c.line);
  ASSERT_TRUE(result.startup_exit.has_value());
  EXPECT_EQ(fault.fetch_address, c.fetch_address != 0 ? c.fetch_address : result.startup_exit->jump_target);
  EXPECT_EQ(result.stop_detail, fault.describe());

  ASSERT_TRUE(fault.last_store.valid);
  EXPECT_EQ(fault.last_store.address, c.stored_at);
  EXPECT_EQ(fault.last_store.size, 4u);
  EXPECT_EQ(fault.last_store.value, board.read_word(c.stored_at));
  EXPECT_TRUE(is_store_word(board.read_word(fault.last_store.pc)))
      << "pc " << std::hex << fault.last_store.pc;

  std::vector<uint8_t> ops;
  for (const board::cache_op_record& op : fault.last_cache_ops) {
    ops.push_back(op.op);
    EXPECT_EQ(cache_op_of(board.read_word(op.pc)), op.op) << "pc " << std::hex << op.pc;
  }
  EXPECT_EQ(ops, c.cache_ops);

  // Without the model the same program runs on as if nothing were wrong.
  options.coherence_model = false;
  board::run_result unaudited = run_guest(options);
  EXPECT_NE(unaudited.verdict, verdict::stopped) << unaudited.stop_detail;
}

constexpr uint8_t flush = CACHE_OP_DATA_HIT_WRITEBACK_INVALIDATE;
constexpr uint8_t invalidate = CACHE_OP_INSTRUCTION_HIT_INVALIDATE;
constexpr uint32_t kernel = KERNEL_LOAD_ADDRESS;
constexpr uint32_t code_area = 0x80100000;
// relocate.S: five lines, whichever its mistake.
constexpr uint32_t relocated_halt = 0;

INSTANTIATE_TEST_SUITE_P(
    Board, CoherenceMistake,
    testing::Values(
        // The instruction invalidation missing on one line of the link area.
        mistake_case{"relocate_1", run_address, coherence_fault_report::kind::stale_instruction_copy, true,
                     LINK_ADDRESS + line, relocated_halt, LINK_ADDRESS + 2 * line - 4, {flush}},
        // The copy's cache pass one line short.
        mistake_case{"relocate_2", run_address, coherence_fault_report::kind::refill_from_stale_memory,
                     true, LINK_ADDRESS + 4 * line, relocated_halt, LINK_ADDRESS + 5 * line - 4, {}},
        // The same, placed above the link area.
        mistake_case{"relocate_2", 0x82000000, coherence_fault_report::kind::refill_from_stale_memory, true,
                     LINK_ADDRESS + 4 * line, relocated_halt, LINK_ADDRESS + 5 * line - 4, {}},
        // The data-cache flush missing on the kernel's last line.
        mistake_case{"kernel_write_3", std::nullopt, coherence_fault_report::kind::refill_from_stale_memory,
                     true, kernel + 2 * line, kernel, kernel + 80 - 4, {invalidate}},
        // A flush done before the last store to a line.
        mistake_case{"kernel_write_4", std::nullopt, coherence_fault_report::kind::refill_from_stale_memory,
                     true, kernel, kernel, kernel + 4, {flush, invalidate}},
        // Fetched, not only jumped to: an instruction line never invalidated,
        // and a line refilled while its stores are still in the data cache.
        mistake_case{"code_write_5", std::nullopt, coherence_fault_report::kind::stale_instruction_copy, false,
                     code_area, code_area, code_area + line - 4, {flush}},
        mistake_case{"code_write_6", std::nullopt, coherence_fault_report::kind::refill_from_stale_memory,
                     false, code_area, code_area, code_area + line - 4, {invalidate}}));

TEST(Coherence, AFlushBeforeTheLastStoreShowsTheStoreAfterTheOps) {
  board::run_result result = run_guest(guest_options("kernel_write_4"));
  ASSERT_TRUE(result.coherence_fault.has_value());
  const coherence_fault_report& fault = *result.coherence_fault;
  EXPECT_EQ(fault.last_store.value, 0x24020099u);
  for (const board::cache_op_record& op : fault.last_cache_ops) EXPECT_LT(op.pc, fault.last_store.pc);
}

TEST(Coherence, WatchesTheLinkAreaItIsGiven) {
  // relocate_2 leaves its fifth line dirty; told the link area ends before
  // it, the model has nothing to say.
  board::board_options options = guest_options("relocate_2");
  options.load_address = run_address;
  options.link_area_length = 4 * line;
  board::run_result result = run_guest(options);
  EXPECT_EQ(result.verdict, verdict::halted) << result.stop_detail;
}

TEST(Coherence, TheKernelIsNotAuditedAfterTheHandOver) {
  // The kernel's own stores and fetches are its affair: a sound hand-over
  // followed by a kernel run ends in the kernel's halt.
  board::board_options options = guest_options("kernel_write_0");
  options.kernel_instruction_limit = 100;
  board::run_result result = run_guest(options);
  EXPECT_EQ(result.verdict, verdict::halted) << result.stop_detail;
}

}  // namespace
