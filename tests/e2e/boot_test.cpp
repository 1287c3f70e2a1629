// Whole boots of the sample kernel's image file: the wire bytes, the hand-over
// and the kernel the loader leaves behind, from each placement the firmware
// may choose, with the coherence model watching.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

using e2e::built_image;
using e2e::link_address;

struct placement_case {
  const char* name;
  // Where the firmware puts the segment, from the image's memory plan.
  uint32_t (*load_address)(const built_image&);
  bool relocates;
};

const placement_case placements[] = {
    {"segment_address", [](const built_image&) { return e2e::kernel_load_address; }, true},
    {"link_address", [](const built_image&) { return link_address; }, false},
    // Clear of the link area, a word-aligned but not line-aligned address.
    {"above_link_area",
     [](const built_image& image) { return ((image.stack_top() + 0xFFFF) & ~0xFFFFu) + 0x1004; },
     true},
};

void PrintTo(const placement_case& c, std::ostream* out) { *out << c.name; }

class placement_boot : public testing::TestWithParam<placement_case> {};

TEST_P(placement_boot, boots_the_sample_kernel_alike) {
  const built_image& image = e2e::sample_kernel_image();
  const std::vector<uint8_t>& kernel = e2e::sample_kernel();
  const uint32_t run_address = GetParam().load_address(image);

  board::board_options options = e2e::boot_options(image);
  options.load_address = run_address;
  options.kernel_instruction_limit = 2'000'000'000;
  // Memory nobody wrote is not zero, so the zero area's clearing shows.
  options.ram_fill = 0xA5;
  std::optional<board::cpu_snapshot> exit;
  std::vector<uint8_t> link_area, run_area, zero_area;
  options.on_startup_exit = [&](const board::cpu_snapshot& cpu, const board::memory_view& memory) {
    exit = cpu;
    const uint32_t link_area_length = image.zero_area_start() - link_address;
    link_area = memory.read(link_address, link_area_length);
    run_area = memory.read(run_address, link_area_length);
    zero_area = memory.read(image.zero_area_start(), 32);
  };
  board::emulated_board board(options);
  const board::run_result result = board.run();

  ASSERT_TRUE(result.hand_over.has_value()) << e2e::describe(result);
  EXPECT_FALSE(result.coherence_fault.has_value()) << e2e::describe(result);
  EXPECT_EQ(result.uart_transcript,
            e2e::successful_boot_transcript() +
                e2e::sample_kernel_line(e2e::boot_arguments,
                                        static_cast<uint32_t>(kernel.size())));
  EXPECT_EQ(result.hand_over->pc, e2e::kernel_load_address);
  EXPECT_EQ(result.hand_over->a, e2e::boot_arguments);
  // No return address: a kernel that returns faults at 0, in no loader code.
  EXPECT_EQ(result.hand_over->ra, 0u);
  EXPECT_EQ(board.read_memory(e2e::kernel_load_address, static_cast<uint32_t>(kernel.size())),
            kernel);

  // The start-up stage's exit into the boot sequence.
  ASSERT_TRUE(exit.has_value());
  for (int reg = 4; reg <= 7; ++reg) {
    EXPECT_EQ(exit->gpr[reg], e2e::boot_arguments[reg - 4]) << "a" << reg - 4;
  }
  EXPECT_EQ(exit->gpr[29], image.stack_top() - 16);
  EXPECT_EQ(exit->gpr[31], run_address + image.probe_offset());
  EXPECT_EQ(zero_area, std::vector<uint8_t>(32, 0));
  EXPECT_GE(exit->jump_target, link_address);
  EXPECT_LT(exit->jump_target, image.image_end());

  const std::vector<board::trace_event> startup = e2e::startup_trace(result);
  if (GetParam().relocates) {
    // The whole link area, image and fill, copied from the run area; each of
    // its lines written back and invalidated; then one sync.
    EXPECT_EQ(link_area, run_area);
    EXPECT_TRUE(std::equal(image.loader_bin.begin(), image.loader_bin.end(), link_area.begin()));
    EXPECT_EQ(e2e::cache_ops(startup),
              e2e::line_pass(link_address, image.zero_area_start() - e2e::line_size));
    EXPECT_EQ(e2e::count_kind(startup, board::trace_kind::sync), 1u);
    ASSERT_FALSE(startup.empty());
    EXPECT_EQ(startup.back().kind, board::trace_kind::sync);
  } else {
    EXPECT_EQ(e2e::cache_ops(startup).size(), 0u);
    EXPECT_EQ(e2e::count_kind(startup, board::trace_kind::sync), 0u);
  }
  // No sync anywhere after the start-up stage either.
  EXPECT_EQ(e2e::count_kind(e2e::boot_sequence_trace(result), board::trace_kind::sync), 0u);
}

INSTANTIATE_TEST_SUITE_P(from, placement_boot, testing::ValuesIn(placements),
                         [](const testing::TestParamInfo<placement_case>& info) {
                           return std::string(info.param.name);
                         });

// What memory holds behind the image where the firmware put it: the copy
// carries it into the fill bytes, and on the direct path it lies in the zero
// area, which the start-up stage must clear all the same. The firmware places
// these bytes as part of a longer segment, so the board is told where the
// link area really ends.
TEST_P(placement_boot, fill_bytes_hold_what_followed_the_image) {
  const built_image& image = e2e::small_image_with_fill_bytes();
  const uint32_t run_address = GetParam().load_address(image);
  std::vector<uint8_t> behind_image(image.zero_area_end() - image.image_end() + 32);
  for (size_t i = 0; i < behind_image.size(); ++i) {
    behind_image[i] = static_cast<uint8_t>(0xA5 ^ i);
  }
  const uint32_t fill_length = image.zero_area_start() - image.image_end();

  board::board_options options = e2e::boot_options(image);
  options.image_bytes = e2e::image_file_with_tail(image, behind_image);
  options.load_address = run_address;
  options.link_area_length = image.zero_area_start() - link_address;
  std::vector<uint8_t> fill, zero_area;
  options.on_startup_exit = [&](const board::cpu_snapshot&, const board::memory_view& memory) {
    fill = memory.read(image.image_end(), fill_length);
    zero_area = memory.read(image.zero_area_start(), 32);
  };
  board::emulated_board board(options);
  const board::run_result result = board.run();

  ASSERT_EQ(result.verdict, board::verdict::handed_over) << e2e::describe(result);
  EXPECT_EQ(fill, std::vector<uint8_t>(behind_image.begin(), behind_image.begin() + fill_length));
  EXPECT_EQ(zero_area, std::vector<uint8_t>(32, 0));
}

// The emulated firmware enters like a board out of reset: Status with BEV and
// ERL set, Config K0 = 2 (uncached), and Cause and the watch registers holding
// leftovers. Config's other bits are the emulated processor's own.
constexpr uint32_t firmware_config = 0x80008480 | board::firmware_config_k0;

// Coprocessor 0 as the start-up stage leaves it, read by guest code.
TEST(startup_stage, leaves_coprocessor_0_in_the_known_state) {
  const built_image& image = e2e::small_image_with_fill_bytes();
  board::board_options options = e2e::boot_options(image);
  std::optional<board::cpu_snapshot> exit;
  options.on_startup_exit = [&](const board::cpu_snapshot& cpu, const board::memory_view&) {
    exit = cpu;
  };
  board::emulated_board board(options);
  const board::run_result result = board.run();
  ASSERT_TRUE(exit.has_value()) << e2e::describe(result);
  const board::cp0_registers& cp0 = exit->cp0;

  constexpr uint32_t bev = 1u << 22, cu0 = 1u << 28;
  EXPECT_EQ(cp0.status & 0x1Fu, 0u) << std::hex << cp0.status;
  EXPECT_EQ(cp0.status & cu0, cu0) << std::hex << cp0.status;
  EXPECT_EQ(cp0.status & bev, bev) << std::hex << cp0.status;
  EXPECT_EQ(cp0.status & ~(cu0 | 0x1Fu), board::firmware_status & ~(cu0 | 0x1Fu))
      << std::hex << cp0.status;
  EXPECT_EQ(cp0.config & 7u, 3u) << std::hex << cp0.config;
  EXPECT_EQ(cp0.config & ~7u, firmware_config & ~7u) << std::hex << cp0.config;
  EXPECT_EQ(cp0.count, 0u);
  EXPECT_EQ(cp0.compare, 0u);
  EXPECT_EQ(cp0.cause, 0u);
  EXPECT_EQ(cp0.watch_lo, 0u);
  EXPECT_EQ(cp0.watch_hi, 0u);
}

}  // namespace
