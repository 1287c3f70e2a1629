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
  // The loader and the sample kernel's own check take about 360 million.
  options.instruction_limit = 500'000'000;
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

  // The stage's whole trace, in order, from its own instructions at the run
  // address; on the relocation path the copy carries the run area.
  const std::vector<board::trace_event> startup = e2e::startup_trace(result);
  EXPECT_EQ(e2e::without_pcs(startup),
            e2e::expected_startup_trace(image, GetParam().relocates, options.firmware_status,
                                        options.firmware_config));
  for (const board::trace_event& event : startup) {
    EXPECT_LT(event.pc - run_address, image.length()) << board::to_string(event);
  }
  if (GetParam().relocates) {
    EXPECT_EQ(link_area, run_area);
    EXPECT_TRUE(std::equal(image.loader_bin.begin(), image.loader_bin.end(), link_area.begin()));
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

// Coprocessor 0 as the firmware may leave it. Bits the emulated processor
// cannot hold are the board's fixed bits at these values, so every bit of
// what the stage reads and writes shows in the trace.
struct entry_case {
  const char* name;
  uint32_t status;
  uint32_t config;
};

void PrintTo(const entry_case& c, std::ostream* out) { *out << c.name; }

const entry_case entries[] = {
    // Out of reset: BEV and ERL, K0 2 (uncached), Config's other bits the
    // emulated processor's own.
    {"reset", 0x00400004, 0x80008482},
    {"nothing_set_k0_0", 0x00000000, 0x00000000},
    {"erl_k0_1", 0x00000004, 0x80008481},
    {"exl_k0_3", 0x00000002, 0x80008483},
    {"ie_k0_4", 0x00000001, 0x80008484},
    // KSU is only kernel mode under EXL or ERL.
    {"user_ksu_under_erl_k0_5", 0x00000014, 0x80008485},
    {"supervisor_ksu_under_exl_k0_6", 0x0000000A, 0x00000006},
    {"ie_exl_erl_ksu_k0_7", 0x0000001F, 0x80008487},
    {"other_bits_set_k0_0", 0xFFFFFFE0, 0xFFFFFFF8},
    {"other_bits_set_but_cu0_k0_2", 0xEFFFFFE4, 0x7FFF7FFA},
    {"every_bit_set", 0xFFFFFFFF, 0xFFFFFFFF},
    {"alternate_bits_ie_erl_user", 0x55555555, 0x55555555},
    {"alternate_bits_exl_supervisor", 0xAAAAAAAA, 0xAAAAAAAC},
};

class startup_entry : public testing::TestWithParam<entry_case> {};

// Every value the stage writes, in the trace and as guest code reads
// coprocessor 0 back at the stage's exit.
TEST_P(startup_entry, writes_what_its_rules_give_from_the_entry_values) {
  const built_image& image = e2e::small_image_with_fill_bytes();
  board::board_options options = e2e::boot_options(image);
  options.firmware_status = GetParam().status;
  options.firmware_config = GetParam().config;
  std::optional<board::cpu_snapshot> exit;
  options.on_startup_exit = [&](const board::cpu_snapshot& cpu, const board::memory_view&) {
    exit = cpu;
  };
  board::emulated_board board(options);
  const board::run_result result = board.run();
  ASSERT_EQ(result.verdict, board::verdict::handed_over) << e2e::describe(result);

  EXPECT_EQ(e2e::without_pcs(e2e::startup_trace(result)),
            e2e::expected_startup_trace(image, true, GetParam().status, GetParam().config));
  ASSERT_TRUE(exit.has_value());
  const board::cp0_registers& cp0 = exit->cp0;
  EXPECT_EQ(cp0.status, e2e::status_after_startup(GetParam().status)) << std::hex << cp0.status;
  EXPECT_EQ(cp0.config, e2e::config_after_startup(GetParam().config)) << std::hex << cp0.config;
  EXPECT_EQ(cp0.count, 0u);
  EXPECT_EQ(cp0.compare, 0u);
  EXPECT_EQ(cp0.cause, 0u);
  EXPECT_EQ(cp0.watch_lo, 0u);
  EXPECT_EQ(cp0.watch_hi, 0u);
}

INSTANTIATE_TEST_SUITE_P(from, startup_entry, testing::ValuesIn(entries),
                         [](const testing::TestParamInfo<entry_case>& info) {
                           return std::string(info.param.name);
                         });

// A run area that shares memory with the link area without being it: the
// copy would overwrite what it has yet to read. The board refuses it before
// running, naming both areas.
TEST(placement, overlapping_the_link_area_is_refused_before_running) {
  const built_image& image = e2e::sample_kernel_image();
  for (uint32_t run_address : {0x81800004u, 0x81805000u, 0x817FF000u, 0xA1800000u, 0xA1800004u}) {
    SCOPED_TRACE(run_address);
    board::board_options options = e2e::boot_options(image);
    options.load_address = run_address;
    try {
      board::emulated_board board(options);
      ADD_FAILURE() << "accepted";
    } catch (const board::image_error& error) {
      EXPECT_NE(std::string(error.what()).find("overlaps the link area 0x81800000 - "), std::string::npos)
          << error.what();
    }
  }
}

}  // namespace
