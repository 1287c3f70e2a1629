// Measures one boot of an image file on the emulated board: the instructions
// the loader executes while unpacking, per output byte, and the wall time of
// the boot with the coherence model on and off. Used by `make bench`.
//   boot_bench IMAGE_FILE KERNEL_LENGTH
// Prints one line: instructions unpacking, per byte, seconds with the model
// on, seconds with it off.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/board.h"

namespace {

struct measured_boot {
  board::run_result result;
  double seconds = 0;
};

measured_boot boot(const std::string& image, bool coherence_model) {
  board::board_options options;
  options.image_path = image;
  options.coherence_model = coherence_model;
  board::emulated_board board(options);
  const auto start = std::chrono::steady_clock::now();
  measured_boot measured{board.run(), 0};
  measured.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return measured;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: boot_bench IMAGE_FILE KERNEL_LENGTH\n");
    return 2;
  }
  const std::string image = argv[1];
  const double kernel_length = std::strtod(argv[2], nullptr);
  try {
    const measured_boot with_model = boot(image, true);
    const measured_boot without_model = boot(image, false);
    const board::run_result& result = with_model.result;
    if (result.verdict != board::verdict::handed_over ||
        without_model.result.verdict != board::verdict::handed_over) {
      std::fprintf(stderr, "boot_bench: the image did not boot:\n%s\n",
                   result.uart_transcript.c_str());
      return 1;
    }
    // From the write of the last byte of "Decompressing kernel... " to the
    // write of the first byte of "done!".
    const std::string opening = "Decompressing kernel... ";
    const size_t opened = result.uart_transcript.find(opening);
    const size_t done = result.uart_transcript.find("done!", opened);
    const auto& counts = result.instructions_at_holding_register_write;
    if (opened == std::string::npos || done == std::string::npos ||
        done >= counts.size()) {
      std::fprintf(stderr, "boot_bench: no unpacking seen in the transcript\n");
      return 1;
    }
    const uint64_t unpacking = counts[done] - counts[opened + opening.size() - 1];
    std::printf("%llu %.1f %.2f %.2f\n", static_cast<unsigned long long>(unpacking),
                static_cast<double>(unpacking) / kernel_length, with_model.seconds,
                without_model.seconds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "boot_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
