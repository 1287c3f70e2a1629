// Boots whose stream the loader must refuse: a message, the halt, and no
// kernel written or maintained. The streams are made here; the normal image
// build refuses to make them.
#include <gtest/gtest.h>

#include <functional>

#include "tests/e2e/e2e_support.h"

namespace {

constexpr uint32_t kernel_length = 20000;

// Sets only the low four of the header's eight size bytes, least significant first; the upper four
// stay as compress wrote them, zero for these kernels. 24772609 becomes 01 00 7A 01.
void set_header_size(std::vector<uint8_t>& stream, uint32_t size) {
  for (int i = 0; i < 4; ++i) stream[5 + i] = static_cast<uint8_t>(size >> (8 * i));
}

struct failure_case {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> break_stream;
  std::string transcript_tail;  // after the banner and the notice
  // Decides whether the first copy of the image can be checked afterwards: unpacking writes to the
  // kernel area, where that copy lies.
  bool unpacking_started;
};

// Defined ahead of data_error and the table, which join it into their own strings; within one file
// such objects are initialised in order.
const std::string halted = "\n\rSystem halted!\n\r";
const std::string data_error = "Decompressing kernel... failed, data error!\n\r" + halted;

// 224, which is (4 * 5 + 4) * 9 + 8, is the largest valid properties byte, so 225 is the first bad
// one. The truncated stream keeps its 13-byte header and half of its data. 24772609 is one byte
// more than lies between the kernel's load address and the link address.
const failure_case failures[] = {
    {"properties_225", [](std::vector<uint8_t>& s) { s[0] = 225; },
     "Incorrect LZMA stream properties!\n\r" + halted, false},
    {"properties_255", [](std::vector<uint8_t>& s) { s[0] = 255; },
     "Incorrect LZMA stream properties!\n\r" + halted, false},
    {"truncated_data", [](std::vector<uint8_t>& s) { s.resize(13 + (s.size() - 13) / 2); },
     data_error, true},
    {"header_only", [](std::vector<uint8_t>& s) { s.resize(13); }, data_error, true},
    {"size_zero", [](std::vector<uint8_t>& s) { set_header_size(s, 0); },
     "Kernel size 0 is out of range!\n\r" + halted, false},
    {"size_past_link_address", [](std::vector<uint8_t>& s) { set_header_size(s, 24772609); },
     "Kernel size 24772609 is out of range!\n\r" + halted, false},
    {"size_unknown", [](std::vector<uint8_t>& s) { set_header_size(s, 0xFFFFFFFFu); },
     "Kernel size 4294967295 is out of range!\n\r" + halted, false},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const failure_case& c, std::ostream* out) { *out << c.name; }

class failure_boot : public testing::TestWithParam<failure_case> {};

TEST_P(failure_boot, reports_and_halts) {
  e2e::temporary_folder folder;
  const std::vector<uint8_t> kernel = e2e::generated_kernel(kernel_length);
  const std::string kernel_path = folder.path() + "/kernel.bin";
  e2e::write_file(kernel_path, kernel);
  std::vector<uint8_t> stream = e2e::compress(kernel);
  // The stream is sound until here and is broken in one way only, while the build script still
  // gets the intact kernel file.
  GetParam().break_stream(stream);
  const e2e::built_image image = e2e::build_image(kernel_path, folder.path(), &stream);

  board::emulated_board board(e2e::boot_options(image));
  const board::run_result result = board.run();

  ASSERT_EQ(result.verdict, board::verdict::halted) << e2e::describe(result);
  EXPECT_FALSE(result.hand_over.has_value());
  EXPECT_EQ(result.uart_transcript, e2e::banner_and_notice + GetParam().transcript_tail);
  // The halt must be in the copy at the link address, not in the one the firmware loaded.
  EXPECT_GE(result.halt_address, e2e::link_address);
  EXPECT_LT(result.halt_address, image.image_end());
  // Only the part after start-up is counted, as relocation itself performs cache operations.
  EXPECT_EQ(e2e::cache_ops(e2e::boot_sequence_trace(result)).size(), 0u);
  if (!GetParam().unpacking_started) {
    // Nothing unpacked: the first copy of the image still lies where the
    // firmware put it.
    EXPECT_EQ(board.read_memory(e2e::kernel_load_address, image.length()), image.loader_bin);
  }
}

INSTANTIATE_TEST_SUITE_P(with, failure_boot, testing::ValuesIn(failures),
                         [](const testing::TestParamInfo<failure_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
