/*
 * Runs the loader's complete boot sequence on a fake platform and checks the serial transcript,
 * the order of platform operations and the memory left behind. run_boot resets the platform, lays
 * out a fake memory plan for the stream and calls the sequence, which ends in an exception for
 * either a halt or the jump to the kernel. The returned boot keeps the plan alive, so a test can
 * still read the kernel area and the global loader state. Most streams come from marked_stream,
 * whose header size is independent of the bytes it decodes to.
 */
#include "loader/boot_sequence.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "loader/kernel_unpacking.h"
#include "loader/loader_state.h"
#include "loader/memory_plan.h"
#include "platform/board_constants.h"
#include "tests/loader/fake_memory_plan.h"
#include "tests/loader/lzma_symbol_encoder.h"
#include "tests/loader/test_streams.h"
#include "tests/support/boot_messages.h"
#include "tests/support/fake_platform.h"

namespace {

using boot_messages::halted;
using boot_messages::on_the_wire;
using boot_messages::opening;

struct boot_arguments {
  uint32_t a0, a1, a2, a3;
};

// How one boot on the fake platform ended.
struct boot {
  // Owned through a pointer because the loader's globals point into the plan's buffers: returning
  // the boot moves the pointer and leaves those addresses valid. The plan's destructor clears the
  // loader state, so state is checked while the boot is in scope.
  std::unique_ptr<fake_memory_plan> plan;
  // At most one of halted and entered is set; if the sequence simply returned, both stay false.
  // entry has meaning just when entered is true.
  bool halted = false;
  bool entered = false;
  fake_kernel_entry entry{};
};

boot run_boot(const std::vector<uint8_t>& stream, std::size_t kernel_area,
              std::size_t load_offset = 0, boot_arguments arguments = {1, 2, 3, 4}) {
  // Drops the log of an earlier boot, since several tests boot repeatedly in a loop.
  fake_platform::reset();
  boot result;
  // The properties byte is (pb * 5 + lp) * 9 + lc: 93 gives lc = 93 % 9 = 3 and lp = 10 % 5 = 0.
  // The rejected byte 225 gives 0 and 0, so a workspace can be sized for it too. The stream must
  // not be empty.
  const uint32_t lc = stream[0] % 9, lp = stream[0] / 9 % 5;
  result.plan = std::make_unique<fake_memory_plan>(
      stream, kernel_area, decoder_workspace_words(lc, lp), load_offset);
  // The sequence has no return value to report its end; the exception type tells a halt from a
  // kernel entry.
  try {
    run_boot_sequence(arguments.a0, arguments.a1, arguments.a2, arguments.a3);
  } catch (const fake_halt&) {
    result.halted = true;
  } catch (const fake_kernel_entry& entry) {
    result.entered = true;
    result.entry = entry;
  }
  return result;
}



std::string start_message(const uint8_t* load_address) {
  char text[64];
  // Eight hex digits hold the low 32 bits of the address, which is all that remains of a 64-bit
  // host pointer after the cast.
  std::snprintf(text, sizeof text, "Starting kernel at %08x...\n\n",
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(load_address)));
  return text;
}

// A small stream that decodes to its bytes and ends in an end marker.
std::vector<uint8_t> marked_stream(const std::string& text, uint64_t size) {
  // The encoder and the header must be given the same lc, lp and pb, or the symbols would decode
  // differently.
  lzma_symbol_encoder symbols(3, 0, 2);
  for (char c : text) symbols.literal(static_cast<uint8_t>(c));
  symbols.end_marker();
  return lzma_alone_stream(3, 0, 2, 1u << 16, size, symbols.finish());
}

std::vector<uintptr_t> cache_lines(platform_operation operation) {
  std::vector<uintptr_t> lines;
  for (const platform_access& access : fake_platform::log_of(operation)) {
    lines.push_back(static_cast<uintptr_t>(access.value));
  }
  return lines;
}

TEST(BootSequence, SuccessfulBootTranscript) {
  const std::vector<uint8_t> data = kernel_like_bytes(5000, 7);
  const boot b = run_boot(sdk_stream(data, {}), data.size());
  ASSERT_TRUE(b.entered);
  EXPECT_EQ(fake_platform::wire_bytes(),
            on_the_wire(opening + "Decompressing kernel... done!\n" +
                        start_message(b.plan->load_address())));
  EXPECT_EQ(b.plan->kernel(data.size()), data);
  EXPECT_EQ(b.entry.entry, reinterpret_cast<uintptr_t>(b.plan->load_address()));
  EXPECT_EQ(loader_state.kernel_load_address, b.plan->load_address());
}

TEST(BootSequence, RejectedHeaderTranscript) {
  std::vector<uint8_t> stream = sdk_stream(kernel_like_bytes(100, 8), {});
  // One above the largest valid byte, (4 * 5 + 4) * 9 + 8 = 224.
  stream[0] = 225;
  const boot b = run_boot(stream, 100);
  ASSERT_TRUE(b.halted);
  EXPECT_EQ(fake_platform::wire_bytes(),
            on_the_wire(opening + "Incorrect LZMA stream properties!\n" + halted));
  EXPECT_TRUE(b.plan->kernel_untouched_from(0));
  EXPECT_TRUE(fake_platform::log_of(platform_operation::data_cache_line_flush).empty());
  // The halt is the last operation logged, so nothing was sent or touched after it.
  EXPECT_EQ(fake_platform::log().back().operation, platform_operation::halt);
}

TEST(BootSequence, DataErrorTranscript) {
  std::vector<uint8_t> stream = sdk_stream(kernel_like_bytes(5000, 9), {});
  // The header stays whole and is accepted; the input runs out during decoding, when the first
  // half of the progress line has already been sent.
  stream.resize(stream.size() / 2);
  const boot b = run_boot(stream, 5000);
  ASSERT_TRUE(b.halted);
  EXPECT_EQ(fake_platform::wire_bytes(),
            on_the_wire(opening + "Decompressing kernel... failed, data error!\n" + halted));
  EXPECT_TRUE(fake_platform::log_of(platform_operation::data_cache_line_flush).empty());
  EXPECT_TRUE(fake_platform::log_of(platform_operation::kernel_jump).empty());
}

TEST(BootSequence, RefusesAnOutputSizeOutsideTheKernelArea) {
  struct size_case {
    uint64_t header_size;
    const char* message;
  };
  const size_case cases[] = {
      {0, "Kernel size 0 is out of range!\n"},
      {KERNEL_AREA_SIZE + 1u, "Kernel size 24772609 is out of range!\n"},
      {0xFFFFFFFF, "Kernel size 4294967295 is out of range!\n"},
      // The high half is never looked at: the low half is what counts.
      {0x100000000ull, "Kernel size 0 is out of range!\n"},
  };
  for (const size_case& c : cases) {
    // Sixteen bytes of kernel area are enough even for the huge sizes, because the size is refused
    // before anything is decoded.
    const boot b = run_boot(marked_stream("abc", c.header_size), 16);
    ASSERT_TRUE(b.halted) << c.message;
    EXPECT_EQ(fake_platform::wire_bytes(), on_the_wire(opening + c.message + halted));
    EXPECT_TRUE(b.plan->kernel_untouched_from(0)) << c.message;
    // unpack_kernel records the workspace address, so a null here shows that it was not reached.
    EXPECT_EQ(loader_state.workspace_address, nullptr) << c.message;
  }
}

TEST(BootSequence, WholeKernelAreaIsAccepted) {
  // An end marker after three bytes; the cache pass still covers the size.
  const boot b = run_boot(marked_stream("abc", KERNEL_AREA_SIZE), 16);
  ASSERT_TRUE(b.entered);
  EXPECT_EQ(b.plan->kernel(3), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_TRUE(b.plan->kernel_untouched_from(3));
  const std::vector<uintptr_t> lines = cache_lines(platform_operation::data_cache_line_flush);
  // The load address starts on a line boundary here, so the count is the plain quotient with no
  // extra line for a partly covered one.
  ASSERT_EQ(lines.size(), KERNEL_AREA_SIZE / CACHE_LINE_SIZE);
  EXPECT_EQ(lines.front(), reinterpret_cast<uintptr_t>(b.plan->load_address()));
  EXPECT_EQ(lines.back(), lines.front() + KERNEL_AREA_SIZE - CACHE_LINE_SIZE);
}

TEST(BootSequence, CacheLinesCoverTheHeaderSize) {
  struct line_case {
    std::size_t load_offset;
    uint32_t output_size;
    std::size_t lines;
  };
  // A line counts when any byte of the kernel lies in it: offset 5 with 27 bytes ends at byte 31
  // and needs one line, 28 bytes reach byte 32 and need two. Offset 31 with 66 bytes covers bytes
  // 31 to 96, touching the lines at 0, 32, 64 and 96.
  const line_case cases[] = {
      {0, 1, 1}, {0, 32, 1}, {0, 33, 2}, {0, 64, 2}, {0, 65, 3},
      {5, 27, 1}, {5, 28, 2}, {31, 1, 1}, {31, 2, 2}, {31, 66, 4},
  };
  for (const line_case& c : cases) {
    const boot b = run_boot(marked_stream("x", c.output_size), c.output_size, c.load_offset);
    ASSERT_TRUE(b.entered);
    const uintptr_t load = reinterpret_cast<uintptr_t>(b.plan->load_address());
    std::vector<platform_access> expected;
    for (std::size_t i = 0; i < c.lines; ++i) {
      // Rounds the load address down to its line. For each line the flush must come before the
      // invalidate: the new code has to leave the data cache before instructions are fetched again
      // from memory.
      const uintptr_t line = (load & ~uintptr_t{31}) + 32 * i;
      expected.push_back({platform_operation::data_cache_line_flush, line});
      expected.push_back({platform_operation::instruction_cache_line_invalidate, line});
    }
    // The cache pass lies between "done!\n" and the start message.
    std::vector<platform_access> between;
    const std::vector<platform_access>& log = fake_platform::log();
    for (const platform_access& access : log) {
      if (access.operation == platform_operation::data_cache_line_flush ||
          access.operation == platform_operation::instruction_cache_line_invalidate) {
        between.push_back(access);
      }
    }
    EXPECT_EQ(between, expected) << c.load_offset << " + " << c.output_size;

    // Collects the low byte of each transmit write up to the first flush, to show that the start
    // message has not begun by then.
    std::string wire_before_pass;
    for (const platform_access& access : log) {
      if (access.operation == platform_operation::data_cache_line_flush) break;
      if (access.operation == platform_operation::holding_register_write) {
        wire_before_pass += static_cast<char>(access.value & 0xFF);
      }
    }
    EXPECT_EQ(wire_before_pass, on_the_wire(opening + "Decompressing kernel... done!\n"));
    EXPECT_EQ(log.back().operation, platform_operation::kernel_jump);
  }
}

TEST(BootSequence, BootArgumentsReachTheKernelBitForBit) {
  const boot_arguments cases[] = {
      {0, 0, 0, 0},
      {0xFFFFFFFF, 0x80000000, 0x00000001, 0x7FFFFFFF},
      {0x87F00000, 0x81FFFFF0, 0xDEADBEEF, 0xA5A5A5A5},
  };
  for (const boot_arguments& arguments : cases) {
    const boot b = run_boot(marked_stream("hello", 5), 5, 0, arguments);
    ASSERT_TRUE(b.entered);
    EXPECT_EQ(b.entry.a0, arguments.a0);
    EXPECT_EQ(b.entry.a1, arguments.a1);
    EXPECT_EQ(b.entry.a2, arguments.a2);
    EXPECT_EQ(b.entry.a3, arguments.a3);
  }
}

}  // namespace
