// XZ Utils' hand-made LZMA-alone files, which probe a decoder's end
// handling. Their names carry XZ Utils' stricter verdicts; the loader's
// follow from its own end rules and its kernel-size check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "loader/boot_sequence.h"
#include "loader/kernel_unpacking.h"
#include "loader/loader_state.h"
#include "loader/memory_plan.h"
#include "loader/stream_header.h"
#include "tests/loader/fake_memory_plan.h"
#include "tests/loader/test_streams.h"
#include "tests/support/fake_platform.h"

namespace {

// Larger than the longest output, 13 bytes, so there is room behind it to check for stray writes.
constexpr std::size_t kernel_area = 64;

// The first ends in fake_kernel_entry, the second in fake_halt.
enum class boot_end { kernel_started, size_refused };

// result belongs to a direct call of unpack_kernel, boot to the whole sequence. They can differ: a
// stream of unknown size with an end marker unpacks with success, yet the boot refuses its size.
struct fixture_case {
  const char* file;
  uint32_t output_size;
  unpack_result result;
  // What lies in the kernel area afterwards; nothing behind it is touched.
  const char* kernel;
  boot_end boot;
};

// A size that is too small cuts the output there, so 3 leaves "Hel". With size 14 the end marker
// after 13 bytes still counts as success. Without size or marker the input runs out, which is a
// data error although all 13 bytes were written.
const fixture_case fixtures[] = {
    {"good-known_size-without_eopm.lzma", 13, unpack_result::success, "Hello\nWorld!\n",
     boot_end::kernel_started},
    {"good-known_size-with_eopm.lzma", 13, unpack_result::success, "Hello\nWorld!\n",
     boot_end::kernel_started},
    {"good-unknown_size-with_eopm.lzma", 0xFFFFFFFF, unpack_result::success, "Hello\nWorld!\n",
     boot_end::size_refused},
    {"bad-unknown_size-without_eopm.lzma", 0xFFFFFFFF, unpack_result::data_error,
     "Hello\nWorld!\n", boot_end::size_refused},
    {"bad-too_big_size-with_eopm.lzma", 14, unpack_result::success, "Hello\nWorld!\n",
     boot_end::kernel_started},
    {"bad-too_small_size-without_eopm-1.lzma", 12, unpack_result::success, "Hello\nWorld!",
     boot_end::kernel_started},
    {"bad-too_small_size-without_eopm-2.lzma", 3, unpack_result::success, "Hel",
     boot_end::kernel_started},
    // The size falls inside the match that repeats "ello" of "Hello\nYellow".
    {"bad-too_small_size-without_eopm-3.lzma", 9, unpack_result::success, "Hello\nYel",
     boot_end::kernel_started},
};

std::vector<uint8_t> fixture(const char* file) {
  return read_file(std::string(XZ_LZMA_FIXTURES) + "/" + file);
}

// The terminating zero is left out, as the decoder does not produce it.
std::vector<uint8_t> bytes_of(const char* text) {
  return std::vector<uint8_t>(text, text + std::strlen(text));
}

TEST(PeerFixtures, HeaderAndUnpacking) {
  for (const fixture_case& c : fixtures) {
    const std::vector<uint8_t> stream = fixture(c.file);
    // The workspace is sized for lc 3 and lp 0, the values expected from each fixture's header
    // below.
    fake_memory_plan plan(stream, kernel_area, decoder_workspace_words(3, 0));
    // The header has to be read before unpacking, since it fills loader_state.
    ASSERT_EQ(read_stream_header(), header_result::accepted) << c.file;
    EXPECT_EQ(loader_state.lc, 3u) << c.file;
    EXPECT_EQ(loader_state.lp, 0u) << c.file;
    EXPECT_EQ(loader_state.pb, 2u) << c.file;
    EXPECT_EQ(loader_state.output_size, c.output_size) << c.file;
    EXPECT_EQ(unpack_kernel(), c.result) << c.file;
    EXPECT_EQ(plan.kernel(std::strlen(c.kernel)), bytes_of(c.kernel)) << c.file;
    EXPECT_TRUE(plan.kernel_untouched_from(std::strlen(c.kernel))) << c.file;
  }
}

TEST(PeerFixtures, BootSequence) {
  for (const fixture_case& c : fixtures) {
    // Clears earlier output, so the text searched for below can't come from the previous case.
    fake_platform::reset();
    fake_memory_plan plan(fixture(c.file), kernel_area, decoder_workspace_words(3, 0));
    // Stays empty if the sequence returns without throwing, which fails either branch.
    std::string ending;
    try {
      run_boot_sequence(0, 0, 0, 0);
    } catch (const fake_halt&) {
      ending = "halted";
    } catch (const fake_kernel_entry&) {
      ending = "kernel";
    }
    const std::string wire = fake_platform::wire_bytes();
    if (c.boot == boot_end::kernel_started) {
      EXPECT_EQ(ending, "kernel") << c.file;
      EXPECT_NE(wire.find("Decompressing kernel... done!\n\r"), std::string::npos) << c.file;
      EXPECT_EQ(plan.kernel(std::strlen(c.kernel)), bytes_of(c.kernel)) << c.file;
    } else {
      // 4294967295 in the message is the unknown size 0xFFFFFFFF. The refusal comes before any
      // unpacking, so even the first kernel byte must be untouched.
      EXPECT_EQ(ending, "halted") << c.file;
      EXPECT_NE(wire.find("Kernel size 4294967295 is out of range!\n\r\n\rSystem halted!\n\r"),
                std::string::npos)
          << c.file;
      EXPECT_TRUE(plan.kernel_untouched_from(0)) << c.file;
    }
  }
}

}  // namespace
