// The fuzz target run on streams that reach each end of the boot, the whole
// kernel area included, and the guard of its kernel area against writes past
// the kernel's size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/kernel_area.h"
#include "loader/loader_state.h"
#include "loader/memory_plan.h"
#include "platform/board_constants.h"
#include "tests/loader/test_streams.h"
#include "tests/support/fake_platform.h"

// The fuzzing engine's entry point has no header of its own, so it is declared here and called as
// a plain function, without the engine.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t lines_of_the_whole_area = KERNEL_AREA_SIZE / CACHE_LINE_SIZE;

// The four bytes after the properties are the dictionary size, little-endian, here 8 MiB. The
// resize adds the eight size bytes, filled in next, and five zero bytes of data, as many as the
// range decoder reads to start.
bytes header_only(uint8_t properties, uint64_t size) {
  bytes stream = {properties, 0x00, 0x00, 0x80, 0x00};
  stream.resize(13 + 5);
  set_header_size(stream, size);
  return stream;
}

// Takes the stream by value, so the caller's copy keeps its length.
bytes truncated(bytes stream, std::size_t length) {
  stream.resize(length);
  return stream;
}

bytes with_size(bytes stream, uint64_t size) {
  set_header_size(stream, size);
  return stream;
}

struct boot_case {
  const char* name;
  bytes stream;
  bool handed_over;
  const char* message;
  // The size that the header claims, expected in the loader's state even when the boot is refused.
  uint32_t output_size;
  uint32_t kernel_lines;  // written back before the hand-over
};

// The truncated stream keeps 27 bytes behind its header, too few for 4096 bytes of text. The last
// case unpacks only 4096 bytes before its end marker, yet its header claims the whole area; the
// boot still succeeds and every line of the claimed size is written back.
std::vector<boot_case> boot_cases() {
  const bytes text = kernel_like_bytes(4096, 7);
  return {
      {"refused_properties", header_only(225, 100), false,
       "Incorrect LZMA stream properties!", 100, 0},
      {"size_zero", header_only(0x5D, 0), false, "Kernel size 0 is out of range!", 0, 0},
      {"size_past_the_kernel_area", header_only(0x5D, KERNEL_AREA_SIZE + 1), false,
       "Kernel size 24772609 is out of range!", KERNEL_AREA_SIZE + 1, 0},
      {"data_error", truncated(liblzma_stream(text, 3, 0, 2), 40), false,
       "failed, data error!", 4096, 0},
      {"the_whole_kernel_area", liblzma_stream(bytes(KERNEL_AREA_SIZE, 0), 1, 2, 2), true,
       "done!", KERNEL_AREA_SIZE, lines_of_the_whole_area},
      {"end_marker_long_before_the_size",
       with_size(liblzma_stream(text, 3, 0, 2, true), KERNEL_AREA_SIZE), true, "done!",
       KERNEL_AREA_SIZE, lines_of_the_whole_area},
  };
}

TEST(BootSequenceFuzzer, ReachesEveryEndOfTheBoot) {
  for (const boot_case& c : boot_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LLVMFuzzerTestOneInput(c.stream.data(), c.stream.size()), 0);
    // The run's log and loader state stay until the next run.
    const std::vector<platform_access>& log = fake_platform::log();
    const platform_operation end =
        c.handed_over ? platform_operation::kernel_jump : platform_operation::halt;
    // The last logged operation tells how the boot ended. The check for an empty log comes first
    // because back() needs an element.
    EXPECT_TRUE(!log.empty() && log.back().operation == end) << "the boot did not end so";
    EXPECT_NE(fake_platform::wire_bytes().find(c.message), std::string::npos)
        << fake_platform::wire_bytes();
    EXPECT_EQ(loader_state.output_size, c.output_size) << "the header's size, whole";
    EXPECT_EQ(fake_platform::log_of(platform_operation::data_cache_line_flush).size(),
              c.kernel_lines);
  }
}

// Twelve bytes are one short of the 13-byte header. By libFuzzer's convention -1 keeps an input
// out of the corpus.
TEST(BootSequenceFuzzer, SkipsStreamsShorterThanTheHeader) {
  const bytes stream(12, 0);
  EXPECT_EQ(LLVMFuzzerTestOneInput(stream.data(), stream.size()), -1);
}

// Not a multiple of the page size, so the kernel's last page has room behind the kernel for the
// poisoning check.
constexpr uint32_t kernel_size = 5000;

// Marks the first and the last byte, so a reopening that clears only part of the kernel shows at
// one end.
TEST(KernelArea, EveryOpeningStartsFromZeros) {
  kernel_area area;
  area.open(kernel_size);
  area.start()[0] = 0xA5;
  area.start()[kernel_size - 1] = 0xA5;
  area.close();
  area.open(kernel_size);
  EXPECT_EQ(area.start()[0], 0);
  EXPECT_EQ(area.start()[kernel_size - 1], 0);
}

// Opens the area inside the death test's statement, so this happens in the child process and the
// parent's area stays closed. The volatile store cannot be optimised away.
void write_at(kernel_area& area, uint32_t opened, std::ptrdiff_t offset) {
  area.open(opened);
  volatile uint8_t* const start = area.start();
  start[offset] = 1;
}

TEST(KernelAreaDeathTest, CatchesWritesOutsideTheKernel) {
#if defined(__SANITIZE_ADDRESS__)
  const char* const fault = "SEGV on unknown address";
#else
  const char* const fault = "";
#endif
  kernel_area area;
  const std::ptrdiff_t page = sysconf(_SC_PAGESIZE);
  // Rounds up to the first page that holds no kernel byte: with 4096-byte pages, 5000 gives 8192.
  // The writes below hit the byte before the kernel, that page, and the end of the whole area.
  const std::ptrdiff_t next_page = (kernel_size + page - 1) / page * page;
  EXPECT_DEATH(write_at(area, kernel_size, -1), fault);
  EXPECT_DEATH(write_at(area, kernel_size, next_page), fault);
  EXPECT_DEATH(write_at(area, kernel_size, KERNEL_AREA_SIZE), fault);
  // Nothing is open when the boot may not unpack.
  EXPECT_DEATH(write_at(area, 0, 0), fault);
#if defined(__SANITIZE_ADDRESS__)
  // Within the kernel's last page.
  EXPECT_DEATH(write_at(area, kernel_size, kernel_size), "use-after-poison");
#endif
}

}  // namespace
