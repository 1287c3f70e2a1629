// Measures one boot of an image on the emulated board for `make bench`: the
// instructions the LZMA SDK decoder's own functions execute (their code's
// address ranges from the link map) and the instructions from the entry to the
// hand-over, after checking every byte of the unpacked kernel.
//   boot_bench [--coherence-model] IMAGE_FOLDER KERNEL_FILE
// IMAGE_FOLDER holds the image build's loader.elf and loader.map. Prints one
// line: decoder instructions, boot instructions, the boot's wall time in
// seconds (with the coherence model on when asked, else off).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "platform/board_constants.h"
#include "tests/support/host_files.h"

namespace {

// The decoder's object as the link map names it, whatever its folder.
const std::string decoder_object = "LzmaDec.o";

bool names_decoder_object(const std::string& path) {
  return path.size() >= decoder_object.size() + 1 &&
         path.compare(path.size() - decoder_object.size() - 1, std::string::npos,
                      "/" + decoder_object) == 0;
}

// The code sections the link placed from the decoder's object. The memory
// map gives an input section as its name, address, size and object, the name
// on a line of its own when it is long; lines that begin in the first column
// are output sections and other statements.
std::vector<board::address_range> decoder_code(const std::string& map_path) {
  std::ifstream map(map_path);
  if (!map) throw std::runtime_error("cannot read " + map_path);
  std::vector<board::address_range> ranges;
  std::string line, section;
  bool in_memory_map = false;
  while (std::getline(map, line)) {
    if (line.rfind("Linker script and memory map", 0) == 0) in_memory_map = true;
    if (!in_memory_map || line.empty()) continue;
    std::istringstream words(line);
    std::vector<std::string> fields{std::istream_iterator<std::string>(words), {}};
    if (line[0] != ' ') {
      section.clear();
      continue;
    }
    if (line[1] == '.') {
      section = fields[0];
      fields.erase(fields.begin());
    }
    if (section.rfind(".text", 0) != 0 || fields.size() != 3 || !names_decoder_object(fields[2])) {
      continue;
    }
    const uint32_t address = static_cast<uint32_t>(std::stoul(fields[0], nullptr, 16));
    const uint32_t size = static_cast<uint32_t>(std::stoul(fields[1], nullptr, 16));
    if (size != 0) ranges.push_back({address, address + size});
  }
  if (ranges.empty()) throw std::runtime_error(map_path + " places no code from " + decoder_object);
  return ranges;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const bool coherence_model = !arguments.empty() && arguments[0] == "--coherence-model";
  if (coherence_model) arguments.erase(arguments.begin());
  if (arguments.size() != 2) {
    std::fprintf(stderr, "usage: boot_bench [--coherence-model] IMAGE_FOLDER KERNEL_FILE\n");
    return 2;
  }
  const std::string& folder = arguments[0];
  try {
    const std::vector<uint8_t> kernel = host_test_support::read_file(arguments[1]);
    board::board_options options;
    options.image_path = folder + "/loader.elf";
    options.coherence_model = coherence_model;
    options.counted_ranges = decoder_code(folder + "/loader.map");
    board::emulated_board board(options);
    const auto start = std::chrono::steady_clock::now();
    const board::run_result result = board.run();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result.verdict != board::verdict::handed_over) {
      std::fprintf(stderr, "boot_bench: %s did not boot (%s): %s\n%s\n", options.image_path.c_str(),
                   board::to_string(result.verdict).c_str(), result.stop_detail.c_str(),
                   result.uart_transcript.c_str());
      return 1;
    }
    const std::vector<uint8_t> unpacked =
        board.read_memory(KERNEL_LOAD_ADDRESS, static_cast<uint32_t>(kernel.size()));
    for (size_t offset = 0; offset < kernel.size(); ++offset) {
      if (unpacked[offset] != kernel[offset]) {
        std::fprintf(stderr, "boot_bench: the unpacked kernel differs from %s at offset %zu\n",
                     arguments[1].c_str(), offset);
        return 1;
      }
    }
    // The kernel's first block is counted with the run; it is not the boot's.
    const uint64_t boot = result.instructions_executed - result.kernel_instructions_executed;
    std::printf("%llu %llu %.2f\n", static_cast<unsigned long long>(result.instructions_in_counted_ranges),
                static_cast<unsigned long long>(boot), seconds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "boot_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
