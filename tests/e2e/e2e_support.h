// Shared pieces of the end-to-end tests: image builds in private temporary
// folders, the memory plan that follows from an image's length, and boots of
// the real image file on the emulated board.
#ifndef TESTS_E2E_E2E_SUPPORT_H
#define TESTS_E2E_E2E_SUPPORT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "tests/support/host_files.h"
#include "tests/support/host_process.h"

namespace e2e {

constexpr uint32_t link_address = 0x81800000;
constexpr uint32_t kernel_load_address = 0x80060000;
constexpr uint32_t line_size = 32;

// The words the firmware hands over: all bit patterns that a careless copy
// (sign extension, byte order, a swapped pair) would change.
constexpr std::array<uint32_t, 4> boot_arguments = {0x80001234u, 0xFFFFFFFFu,
                                                    0x00000000u, 0x5AA5C33Cu};

// The wire bytes of a boot, lines ending in line feed then carriage return.
extern const std::string banner_and_notice;
std::string successful_boot_transcript();
std::string sample_kernel_line(const std::array<uint32_t, 4>& arguments,
                               uint32_t kernel_length);

using host_test_support::command_result;
using host_test_support::read_file;
using host_test_support::run_command;
using host_test_support::temporary_folder;
using host_test_support::write_file;

// An image file built by the project's image build, and the memory plan that
// its length gives.
struct built_image {
  std::string elf_path;
  std::vector<uint8_t> loader_bin;
  std::string build_output;

  uint32_t length() const { return static_cast<uint32_t>(loader_bin.size()); }
  uint32_t image_end() const { return link_address + length(); }
  uint32_t zero_area_start() const {
    return (image_end() + line_size - 1) & ~(line_size - 1);
  }
  uint32_t zero_area_end() const { return zero_area_start() + 32; }
  uint32_t stack_top() const { return zero_area_end() + 8192; }
  // Offset in the image of the instruction after the start-up stage's
  // branch-and-link and its delay slot.
  uint32_t probe_offset() const;
};

// Builds an image from the kernel file into folder. With a prepared stream,
// the image carries those bytes as its compressed kernel stream instead of
// the kernel's own compression, so tests can make streams the normal build
// refuses to make.
built_image build_image(const std::string& kernel_path,
                        const std::string& folder,
                        const std::vector<uint8_t>* prepared_stream = nullptr);

// The image file with its segment made longer by tail: the firmware then
// places those bytes right behind the image, where the loader finds only
// what memory held. Only the program header is kept up to date.
std::vector<uint8_t> image_file_with_tail(const built_image& image,
                                          const std::vector<uint8_t>& tail);

// A small kernel's image whose link area ends in at least one fill byte,
// built once per test program.
const built_image& small_image_with_fill_bytes();

// The sample kernel as the build made it.
const std::vector<uint8_t>& sample_kernel();
// The sample kernel's image, built once per test program.
const built_image& sample_kernel_image();

// The LZMA-alone stream of data with the image build's properties, with or
// without an end marker; header_size replaces the exact length in the header.
std::vector<uint8_t> compress(const std::vector<uint8_t>& data,
                              bool end_marker = false,
                              std::optional<uint64_t> header_size = std::nullopt);

// Deterministic bytes that compress a little, for small kernels.
std::vector<uint8_t> generated_kernel(uint32_t length);

// Options for a traced boot of the image with the coherence model on and a
// UART that is busy for a few reads after each write.
board::board_options boot_options(const built_image& image);

// The trace up to the first UART access: the start-up stage's part, as it
// prints nothing.
std::vector<board::trace_event> startup_trace(const board::run_result& result);

// Status and Config as the start-up stage must write them back from what it
// read: Status with CU0 set, IE, EXL, ERL and KSU clear and every other bit
// as read; Config with K0 3 (cacheable, non-coherent, write-back) and every
// other bit as read.
uint32_t status_after_startup(uint32_t entry_status);
uint32_t config_after_startup(uint32_t entry_config);

// The start-up stage's whole trace as its rules and the image's memory plan
// give it, without the instructions' addresses: WatchLo, WatchHi and Cause
// cleared, Status, a barrier, Config, Count and Compare cleared, a barrier;
// on the relocation path the link area copied word by word upward, both
// cache operations on each of its lines and one sync; then the zero area
// cleared word by word.
std::vector<board::trace_event> expected_startup_trace(const built_image& image,
                                                       bool relocates,
                                                       uint32_t entry_status,
                                                       uint32_t entry_config);
// The events with their instruction addresses set to 0.
std::vector<board::trace_event> without_pcs(std::vector<board::trace_event> events);
// The rest of the trace.
std::vector<board::trace_event> boot_sequence_trace(
    const board::run_result& result);

// Cache operations, as (op, address) pairs, in order.
std::vector<std::pair<uint8_t, uint32_t>> cache_ops(
    const std::vector<board::trace_event>& events);
size_t count_kind(const std::vector<board::trace_event>& events,
                  board::trace_kind kind);

// Both operations, data side first, for every line from first through last.
std::vector<std::pair<uint8_t, uint32_t>> line_pass(uint32_t first,
                                                    uint32_t last);

// A printable account of a run for failure messages.
std::string describe(const board::run_result& result);

}  // namespace e2e

#endif
