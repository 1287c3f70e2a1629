// The boot sequence over any stream behind the loader's strings, from the
// banner to its end on the recording fake platform. Whatever the stream, the
// boot must
// - end in one of its four ways, as the header foretells: the properties
//   refused, the size out of range, a data error, or the hand-over; with
//   exactly that way's messages on the wire;
// - write nothing outside [load address, load address + header size) and
//   read nothing at or past the end of the image;
// - leave the header's words in the loader state;
// - before the hand-over, write back and invalidate every line of the
//   header's size, the data cache first on each, and enter the kernel at the
//   load address with the boot words.
// The stream and the decoder workspace are heap blocks of exactly their own
// size, so the address sanitizer sees any step outside them; the kernel area
// is as large as the board's (fuzz/kernel_area.h). The fake platform's log
// of the last run stays until the next one begins.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/kernel_area.h"
#include "loader/boot_sequence.h"
#include "loader/kernel_unpacking.h"
#include "loader/loader_state.h"
#include "loader/memory_plan.h"
#include "loader/stream_header.h"
#include "platform/board_constants.h"
#include "tests/support/boot_messages.h"
#include "tests/support/fake_platform.h"

namespace {

using boot_messages::halted;
using boot_messages::on_the_wire;
using boot_messages::opening;

constexpr uint32_t boot_words[4] = {0x00000001, 0x80001000, 0x80002000, 0x04000000};


std::string formatted(const char* format, uint32_t value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The header's own words, read here independently of the loader.
struct header {
  uint32_t properties;
  uint32_t output_size;
  bool properties_valid() const { return properties < 9 * 5 * 5; }
  uint32_t lc() const { return properties % 9; }
  uint32_t lp() const { return properties / 9 % 5; }
  uint32_t pb() const { return properties / 45; }
  bool size_in_memory_plan() const {
    return output_size != 0 && output_size <= KERNEL_AREA_SIZE;
  }
};

header header_of(const uint8_t* stream) {
  uint32_t size = 0;
  for (int i = 0; i < 4; ++i) size |= uint32_t{stream[5 + i]} << (8 * i);
  return {stream[0], size};
}

// How the boot ended on the fake platform.
struct boot_end {
  bool halted = false;
  bool entered = false;
  fake_kernel_entry entry{};
};

boot_end boot() {
  boot_end end;
  try {
    run_boot_sequence(boot_words[0], boot_words[1], boot_words[2], boot_words[3]);
  } catch (const fake_halt&) {
    end.halted = true;
  } catch (const fake_kernel_entry& entry) {
    end.entered = true;
    end.entry = entry;
  }
  require(end.halted || end.entered, "the boot sequence returned");
  return end;
}

// The cache operations the hand-over needs: both on each line of the
// kernel's size, in address order, the data cache first.
std::vector<platform_access> kernel_line_operations(uintptr_t load, uint32_t size) {
  std::vector<platform_access> operations;
  const uintptr_t last = (load + size - 1) & ~uintptr_t{CACHE_LINE_SIZE - 1};
  for (uintptr_t line = load & ~uintptr_t{CACHE_LINE_SIZE - 1}; line <= last;
       line += CACHE_LINE_SIZE) {
    operations.push_back({platform_operation::data_cache_line_flush, line});
    operations.push_back({platform_operation::instruction_cache_line_invalidate, line});
  }
  return operations;
}

std::vector<platform_access> cache_operations() {
  std::vector<platform_access> operations;
  for (const platform_access& access : fake_platform::log()) {
    if (access.operation == platform_operation::data_cache_line_flush ||
        access.operation == platform_operation::instruction_cache_line_invalidate) {
      operations.push_back(access);
    }
  }
  return operations;
}


// The messages after the opening lines for a boot that ended this way.
std::string expected_ending(const header& expected, const boot_end& end,
                            const uint8_t* load_address) {
  if (!expected.properties_valid()) {
    return "Incorrect LZMA stream properties!\n" + halted;
  }
  if (!expected.size_in_memory_plan()) {
    return formatted("Kernel size %u is out of range!\n", expected.output_size) + halted;
  }
  if (end.halted) return "Decompressing kernel... failed, data error!\n" + halted;
  return "Decompressing kernel... done!\n" +
         formatted("Starting kernel at %08x...\n\n",
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(load_address)));
}

void check_boot(const uint8_t* stream, size_t size, const header& expected,
                const uint32_t* workspace, uint8_t* load_address, const boot_end& end) {
  require(loader_state.read_position == stream + stream_header_size &&
              loader_state.remaining_count == size - stream_header_size &&
              loader_state.output_size == expected.output_size &&
              loader_state.kernel_load_address == load_address,
          "the loader state does not hold the header's words");
  require(loader_state.workspace_address == workspace,
          "the loader state does not hold the workspace it was given");
  const bool split_kept = expected.properties_valid()
                              ? loader_state.lc == expected.lc() &&
                                    loader_state.lp == expected.lp() &&
                                    loader_state.pb == expected.pb()
                              : loader_state.lc == 0 && loader_state.lp == 0 &&
                                    loader_state.pb == 0;
  require(split_kept, "the loader state does not hold the header's lc, lp and pb alone");
  require(fake_platform::wire_bytes() ==
              on_the_wire(opening + expected_ending(expected, end, load_address)),
          "the wire does not carry exactly the messages of the boot's end");

  if (end.halted) {
    require(cache_operations().empty(), "a halted boot touched the caches");
    require(fake_platform::log().back().operation == platform_operation::halt,
            "the halt is not the boot's last operation");
    return;
  }
  const uintptr_t load = reinterpret_cast<uintptr_t>(load_address);
  require(cache_operations() == kernel_line_operations(load, expected.output_size),
          "the hand-over did not pass over exactly the kernel's lines");
  require(end.entry.entry == load && end.entry.a0 == boot_words[0] &&
              end.entry.a1 == boot_words[1] && end.entry.a2 == boot_words[2] &&
              end.entry.a3 == boot_words[3],
          "the kernel was not entered at the load address with the boot words");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The image build always writes the whole header; the loader relies on it.
  if (size < stream_header_size) return -1;
  static kernel_area area;

  std::unique_ptr<uint8_t[]> stream(new uint8_t[size]);
  std::memcpy(stream.get(), data, size);
  const header expected = header_of(stream.get());

  // A workspace only where the boot may unpack, so any other use faults.
  std::unique_ptr<uint32_t[]> workspace;
  if (expected.properties_valid() && expected.size_in_memory_plan()) {
    workspace.reset(new uint32_t[decoder_workspace_words(expected.lc(), expected.lp())]);
    area.open(expected.output_size);
  }
  stream_start = stream.get();
  image_end = stream.get() + size;
  stack_top = decoder_workspace = workspace.get();
  kernel_load_address = area.start();
  loader_state = {};
  // Forgetting the last run's log here frees as many blocks as this run's
  // log takes, so the fuzzer sees no leak to look for.
  fake_platform::reset();

  const boot_end end = boot();
  area.close();
  check_boot(stream.get(), size, expected, workspace.get(), area.start(), end);
  return 0;
}
