// The cache pass over the unpacked kernel: both operations on every line from
// the load address through the line that holds the kernel's last byte, as the
// stream header sizes the kernel, and nothing after.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace {

struct kernel_case {
  const char* name;
  uint32_t data_length;     // what the stream's range-coded data holds
  uint32_t header_size;     // what its header says
  bool end_marker;
};

const kernel_case kernels[] = {
    {"one_byte", 1, 1, false},
    {"one_line", 32, 32, false},
    {"one_line_and_a_byte", 33, 33, false},
    {"uneven", 70001, 70001, false},
    // The decoder stops at the marker; the pass still covers the header's size.
    {"end_marker_before_size", 3000, 9000, true},
    // The largest kernel: its last line lies just below the link address.
    {"end_marker_at_size_limit", 4096, 24772608, true},
};

void PrintTo(const kernel_case& c, std::ostream* out) { *out << c.name; }

class kernel_cache_pass : public testing::TestWithParam<kernel_case> {};

TEST_P(kernel_cache_pass, covers_the_header_size_line_by_line) {
  const kernel_case& kernel_case = GetParam();
  e2e::temporary_folder folder;
  const std::vector<uint8_t> kernel = e2e::generated_kernel(kernel_case.data_length);
  const std::string kernel_path = folder.path() + "/kernel.bin";
  e2e::write_file(kernel_path, kernel);
  const std::vector<uint8_t> stream =
      e2e::compress(kernel, kernel_case.end_marker, kernel_case.header_size);
  const e2e::built_image image = e2e::build_image(kernel_path, folder.path(), &stream);

  board::emulated_board board(e2e::boot_options(image));
  const board::run_result result = board.run();

  ASSERT_EQ(result.verdict, board::verdict::handed_over) << e2e::describe(result);
  EXPECT_FALSE(result.coherence_fault.has_value()) << e2e::describe(result);
  EXPECT_EQ(result.uart_transcript, e2e::successful_boot_transcript());
  const uint32_t last_byte = e2e::kernel_load_address + kernel_case.header_size - 1;
  EXPECT_EQ(e2e::cache_ops(e2e::boot_sequence_trace(result)),
            e2e::line_pass(e2e::kernel_load_address, last_byte & ~(e2e::line_size - 1)));
  EXPECT_EQ(board.read_memory(e2e::kernel_load_address, kernel_case.data_length), kernel);
  if (kernel_case.end_marker) {
    // Behind the decoded bytes the first copy of the image stays as it was.
    const uint32_t kept = std::min<uint32_t>(kernel_case.header_size, image.length()) -
                          kernel_case.data_length;
    EXPECT_EQ(board.read_memory(e2e::kernel_load_address + kernel_case.data_length, kept),
              std::vector<uint8_t>(image.loader_bin.begin() + kernel_case.data_length,
                                   image.loader_bin.begin() + kernel_case.data_length + kept));
  }
}

INSTANTIATE_TEST_SUITE_P(for, kernel_cache_pass, testing::ValuesIn(kernels),
                         [](const testing::TestParamInfo<kernel_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
