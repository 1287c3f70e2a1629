/*
 * Builds bootable loader images through the build script, generates the kernels and streams that
 * go into them, and cuts and predicts the emulated board's trace so that tests can compare it.
 * build_image yields the loader's bytes, whose length fixes every address of the memory plan, and
 * the ELF path that boot_options hands to the board. After a run, startup_trace and
 * boot_sequence_trace split the trace at the same first UART event, and expected_startup_trace
 * computes what the first half must hold, from the image's length and the registers' entry values.
 * The two ready-made images are built on first use and stay on disk until the program ends.
 */
#include "tests/e2e/e2e_support.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "image/lzma_alone_encoder.h"

namespace e2e {

namespace {

// Pads to eight digits, so 0x1234 gives "00001234"; eight digits and the terminating zero fit the
// buffer with room left.
std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// Both halves of a trace are cut by this one test. A new kind of UART event belongs here, or it
// would be counted as start-up.
bool is_uart(board::trace_kind kind) {
  return kind == board::trace_kind::uart_read ||
         kind == board::trace_kind::uart_write;
}

}  // namespace

// The header's extern declaration gives this const external linkage. It is built at program start,
// so use it from running tests, not from another file's namespace-scope initialisers, whose order
// against this one is not fixed.
const std::string banner_and_notice =
    "\n\r\n\rZarvik kernel loader for AR7XXX/AR9XXX\n\r"
    "Runs at 0x81800000, unpacks the LZMA kernel to 0x80060000\n\r";

std::string successful_boot_transcript() {
  return banner_and_notice +
         "Decompressing kernel... done!\n\r"
         "Starting kernel at 80060000...\n\r\n\r";
}

std::string sample_kernel_line(const std::array<uint32_t, 4>& arguments,
                               uint32_t kernel_length) {
  return "Sample kernel: a0=" + hex(arguments[0]) + " a1=" + hex(arguments[1]) +
         " a2=" + hex(arguments[2]) + " a3=" + hex(arguments[3]) +
         ", image of " + std::to_string(kernel_length) + " bytes ok\n\r";
}

// Scans at most the first 64 words and never reads a word that the image's end cuts short. A match
// at offset 0x20 returns 0x28: four bytes for the branch and four for its delay slot.
uint32_t built_image::probe_offset() const {
  // bal is bgezal $zero: 0x0411 in the upper half.
  for (uint32_t offset = 0; offset + 4 <= length() && offset < 256; offset += 4) {
    // The target is big-endian, so the word is put together byte by byte and reads the same on any
    // host. The widening to uint32_t keeps the shift by 24 out of int's sign bit.
    const uint32_t word = uint32_t{loader_bin[offset]} << 24 |
                          uint32_t{loader_bin[offset + 1]} << 16 |
                          uint32_t{loader_bin[offset + 2]} << 8 |
                          loader_bin[offset + 3];
    // Only the upper half is compared, since the lower half is the branch distance and changes
    // with the code.
    if ((word >> 16) == 0x0411) return offset + 8;
  }
  throw std::runtime_error("no branch-and-link in the start-up stage");
}

// The result goes to folder/image, so a second build in the same folder takes the place of the
// first. The returned elf_path points into folder, which must outlive every boot of the image;
// loader_bin is already in memory.
built_image build_image(const std::string& kernel_path,
                        const std::string& folder,
                        const std::vector<uint8_t>* prepared_stream) {
  std::string packer = E2E_HOST_DIR "/image/lzma_pack";
  if (prepared_stream != nullptr) {
    // Stands in for the packing tool: its last argument is the stream's path.
    const std::string stream_path = folder + "/prepared.lzma";
    write_file(stream_path, *prepared_stream);
    packer = folder + "/prepared_stream_packer";
    // The empty loop leaves the last positional argument in $stream, whatever options the build
    // script puts before it. The "--" keeps cp from taking a path for an option.
    const std::string script = "#!/bin/sh\nfor stream; do :; done\nexec cp -- '" +
                               stream_path + "' \"$stream\"\n";
    write_file(packer, std::vector<uint8_t>(script.begin(), script.end()));
    // The build runs the packer by its path, which needs the execute bit.
    chmod(packer.c_str(), 0755);
  }
  const std::string out = folder + "/image";
  const command_result built = run_command(
      {"bash", E2E_SOURCE_DIR "/image/build_image.sh", "--kernel", kernel_path,
       "--out", out, "--objects", E2E_TARGET_DIR, "--packer", packer});
  if (built.exit_status != 0) {
    throw std::runtime_error("image build failed:\n" + built.output);
  }
  built_image image;
  image.elf_path = out + "/loader.elf";
  image.loader_bin = read_file(out + "/loader.bin");
  image.build_output = built.output;
  return image;
}

// Cuts the file right after the segment, which drops the symbol and section tables behind it, then
// appends the tail and raises both segment sizes by the tail's length.
std::vector<uint8_t> image_file_with_tail(const built_image& image,
                                          const std::vector<uint8_t>& tail) {
  constexpr size_t segment_offset = 0x1000;
  // The program header follows the 52-byte ELF header; in it p_filesz lies at 16 and p_memsz at
  // 20.
  constexpr size_t p_filesz = 52 + 16, p_memsz = 52 + 20;
  std::vector<uint8_t> file = read_file(image.elf_path);
  file.resize(segment_offset + image.length());
  file.insert(file.end(), tail.begin(), tail.end());
  const uint32_t length = image.length() + static_cast<uint32_t>(tail.size());
  for (size_t field : {p_filesz, p_memsz}) {
    for (int i = 0; i < 4; ++i) {
      // Most significant byte first, as the file is big-endian: a length of 0x00012345 is stored
      // as 00 01 23 45.
      file[field + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    }
  }
  return file;
}

const std::vector<uint8_t>& sample_kernel() {
  static const std::vector<uint8_t> kernel = read_file(E2E_SAMPLE_KERNEL);
  return kernel;
}

// The folder is static too, and declared first, so the files that elf_path names outlive the image
// object. If the build throws, the next call tries again.
const built_image& sample_kernel_image() {
  static temporary_folder folder;
  static const built_image image = build_image(E2E_SAMPLE_KERNEL, folder.path());
  return image;
}

const built_image& small_image_with_fill_bytes() {
  static temporary_folder folder;
  // Each round overwrites the same kernel file and image. The search ends at the first image whose
  // length is no multiple of 32: a length of 0x2345 ends at 0x81802345, the zero area starts at
  // 0x81802360, and 27 fill bytes lie between. A failing build ends it by its exception.
  static const built_image image = [] {
    // The stream's length decides the fill; a longer kernel soon gives one.
    for (uint32_t length = 20000;; ++length) {
      const std::string kernel_path = folder.path() + "/kernel.bin";
      write_file(kernel_path, generated_kernel(length));
      built_image built = build_image(kernel_path, folder.path());
      if (built.zero_area_start() != built.image_end()) return built;
    }
  }();
  return image;
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& data, bool end_marker,
                              std::optional<uint64_t> header_size) {
  lzma_alone_settings settings;
  settings.end_marker = end_marker;
  settings.header_size = header_size;
  return lzma_alone_encode(data, settings);
}

std::vector<uint8_t> generated_kernel(uint32_t length) {
  std::vector<uint8_t> bytes(length);
  uint32_t state = 0x12345678u;
  for (uint32_t i = 0; i < length; ++i) {
    // The state wraps modulo 2^32. The low bits of such a generator repeat after short periods, so
    // the symbol is picked by the top byte. The modulus 12 is the text's length without its
    // terminating zero.
    state = state * 1664525u + 1013904223u;
    // Runs of a few symbols: compressible, yet never trivially.
    bytes[i] = static_cast<uint8_t>("kernel code\n"[(state >> 24) % 12]);
  }
  return bytes;
}

board::board_options boot_options(const built_image& image) {
  board::board_options options;
  options.image_path = image.elf_path;
  options.boot_arguments = boot_arguments;
  options.uart_busy_reads_after_write = 2;
  options.trace = true;
  options.coherence_model = true;
  // About twice what the longest of these boots needs, a cache pass over the
  // whole kernel area: a loop that does not end stops here within seconds.
  options.instruction_limit = 20'000'000;
  return options;
}

// A run without UART output comes back whole here and empty from boot_sequence_trace; the two
// results joined are always the full trace.
std::vector<board::trace_event> startup_trace(const board::run_result& result) {
  std::vector<board::trace_event> events;
  for (const board::trace_event& event : result.trace) {
    if (is_uart(event.kind)) break;
    events.push_back(event);
  }
  return events;
}

// An entry value of 0x00400004, with ERL set, becomes 0x10400000.
uint32_t status_after_startup(uint32_t entry_status) {
  constexpr uint32_t cu0 = 1u << 28;
  constexpr uint32_t ie_exl_erl_ksu = 0x1Fu;
  return (entry_status | cu0) & ~ie_exl_erl_ksu;
}

// The field is cleared before 3 is put in, since a plain OR would turn a K0 of 4 into 7:
// 0x80000082 becomes 0x80000083.
uint32_t config_after_startup(uint32_t entry_config) {
  constexpr uint32_t k0 = 0x7u, cacheable_noncoherent_writeback = 3;
  return (entry_config & ~k0) | cacheable_noncoherent_writeback;
}

// Every event here has a pc of 0, so pass the real trace through without_pcs before comparing.
std::vector<board::trace_event> expected_startup_trace(const built_image& image,
                                                       bool relocates,
                                                       uint32_t entry_status,
                                                       uint32_t entry_config) {
  using board::trace_event;
  using board::trace_kind;
  enum cp0 : uint8_t { count = 9, compare = 11, status = 12, cause = 13, config = 16,
                       watch_lo = 18, watch_hi = 19 };
  auto write = [](uint8_t reg, uint32_t value) {
    return trace_event{trace_kind::cp0_write, 0, 0, value, reg, 0, 0};
  };
  // A run of word stores is one event with its start, its length in bytes and the store width 4,
  // not one event for each word.
  auto words_stored = [](uint32_t address, uint32_t length) {
    return trace_event{trace_kind::store_run, 0, address, length, 0, 0, 0, 4};
  };
  const trace_event ehb{trace_kind::ehb};
  std::vector<trace_event> events = {
      write(watch_lo, 0),
      write(watch_hi, 0),
      write(cause, 0),
      write(status, status_after_startup(entry_status)),
      ehb,
      write(config, config_after_startup(entry_config)),
      write(count, 0),
      write(compare, 0),
      ehb,
  };
  // The copy runs up to the zero area, fill bytes included. line_pass includes its last line,
  // hence the step back by one line from the area's end.
  if (relocates) {
    events.push_back(words_stored(link_address, image.zero_area_start() - link_address));
    for (const auto& [op, line] : line_pass(link_address, image.zero_area_start() - line_size)) {
      events.push_back(trace_event{trace_kind::cache_op, 0, line, 0, 0, 0, op});
    }
    events.push_back(trace_event{trace_kind::sync});
  }
  events.push_back(words_stored(image.zero_area_start(), image.zero_area_end() - image.zero_area_start()));
  return events;
}

std::vector<board::trace_event> without_pcs(std::vector<board::trace_event> events) {
  for (board::trace_event& event : events) event.pc = 0;
  return events;
}

std::vector<board::trace_event> boot_sequence_trace(
    const board::run_result& result) {
  auto first_uart = result.trace.begin();
  while (first_uart != result.trace.end() && !is_uart(first_uart->kind)) {
    ++first_uart;
  }
  return std::vector<board::trace_event>(first_uart, result.trace.end());
}

std::vector<std::pair<uint8_t, uint32_t>> cache_ops(
    const std::vector<board::trace_event>& events) {
  std::vector<std::pair<uint8_t, uint32_t>> ops;
  for (const board::trace_event& event : events) {
    if (event.kind == board::trace_kind::cache_op) {
      ops.emplace_back(event.cache_op, event.address);
    }
  }
  return ops;
}

size_t count_kind(const std::vector<board::trace_event>& events,
                  board::trace_kind kind) {
  size_t count = 0;
  for (const board::trace_event& event : events) count += event.kind == kind;
  return count;
}

// The last line must be first plus a multiple of 32 and not below it, because only equality ends
// the loop. From 0x81800000 to 0x81800020 gives four entries. 0x15 writes a data line back and
// invalidates it, 0x10 invalidates the instruction line; in this order a refill of the instruction
// cache finds the new bytes in memory.
std::vector<std::pair<uint8_t, uint32_t>> line_pass(uint32_t first,
                                                    uint32_t last) {
  std::vector<std::pair<uint8_t, uint32_t>> ops;
  for (uint32_t line = first;; line += line_size) {
    ops.emplace_back(0x15, line);
    ops.emplace_back(0x10, line);
    if (line == last) break;
  }
  return ops;
}

std::string describe(const board::run_result& result) {
  std::ostringstream text;
  text << "verdict " << board::to_string(result.verdict) << ", stop "
       << board::to_string(result.reason);
  if (!result.stop_detail.empty()) text << " (" << result.stop_detail << ")";
  if (result.coherence_fault) text << "\n" << result.coherence_fault->describe();
  text << "\ntranscript:\n" << result.uart_transcript;
  return text.str();
}

}  // namespace e2e
