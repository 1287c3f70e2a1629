// emulated_board: boots an image file on the emulated board and says how the
// boot ended. The UART's bytes go to stdout as they arrive; the verdict, the
// trace and the counts go to stderr.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/board.h"

namespace {

enum exit_code {
  exit_handed_over = 0,
  exit_halted = 1,
  exit_fault = 2,
  exit_instruction_limit = 3,
  exit_coherence_fault = 4,
  exit_usage = 64,
};

void usage(std::FILE* out) {
  std::fputs(
      "usage: emulated_board [options] IMAGE\n"
      "Boots IMAGE (an ELF32 big-endian MIPS image file) on the emulated board.\n"
      "  --load-address ADDR      place the segment at ADDR (word-aligned; default: its address)\n"
      "  --args A0,A1,A2,A3       boot argument words in a0 to a3 (default 0,0,0,0)\n"
      "  --uart-busy N            the UART shows busy for N status reads after each write (default 0)\n"
      "  --run-kernel N           keep running the kernel for N instructions after the hand-over\n"
      "  --instruction-limit N    stop after N instructions in all (default 4000000000)\n"
      "  --no-coherence           do not audit cache coherence\n"
      "  --trace                  print the loader's cop0 writes, cache ops, barriers and UART accesses\n"
      "  --count                  print instruction counts and the run time\n"
      "  --quiet                  do not print the UART's bytes\n"
      "  --link-address ADDR      the loader's link address (default 0x81800000)\n"
      "  --kernel-address ADDR    the kernel load address (default 0x80060000)\n"
      "Exit: 0 handed over, 1 halted, 2 fault or unmapped access, 3 instruction limit,\n"
      "      4 coherence fault, 64 usage or unusable image.\n",
      out);
}

bool parse_number(const char* text, uint64_t max, uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || parsed > max || text[0] == '-') return false;
  value = parsed;
  return true;
}

bool parse_word(const char* text, uint32_t& value) {
  uint64_t parsed = 0;
  if (!parse_number(text, UINT32_MAX, parsed)) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

bool parse_arguments(const char* text, std::array<uint32_t, 4>& words) {
  std::string list(text);
  size_t start = 0;
  for (size_t i = 0; i < 4; ++i) {
    size_t comma = list.find(',', start);
    if ((i < 3) != (comma != std::string::npos)) return false;
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!parse_word(item.c_str(), words[i])) return false;
    start = comma + 1;
  }
  return true;
}

int fail_usage(const std::string& message) {
  std::fprintf(stderr, "emulated_board: %s\n", message.c_str());
  usage(stderr);
  return exit_usage;
}

}  // namespace

int main(int argc, char** argv) {
  board::board_options options;
  options.echo_uart = true;
  bool count = false;
  const char* image = nullptr;

  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (option == "--help" || option == "-h") {
      usage(stdout);
      return 0;
    } else if (option == "--trace") {
      options.trace = true;
    } else if (option == "--no-coherence") {
      options.coherence_model = false;
    } else if (option == "--count") {
      count = true;
    } else if (option == "--quiet") {
      options.echo_uart = false;
    } else if (option == "--load-address" || option == "--link-address" || option == "--kernel-address" ||
               option == "--uart-busy") {
      const char* text = value();
      uint32_t word = 0;
      if (text == nullptr || !parse_word(text, word)) return fail_usage(option + " needs a 32-bit number");
      if (option == "--load-address") options.load_address = word;
      if (option == "--link-address") options.link_address = word;
      if (option == "--kernel-address") options.kernel_load_address = word;
      if (option == "--uart-busy") options.uart_busy_reads_after_write = word;
    } else if (option == "--run-kernel" || option == "--instruction-limit") {
      const char* text = value();
      uint64_t number = 0;
      if (text == nullptr || !parse_number(text, UINT64_MAX, number)) return fail_usage(option + " needs a number");
      (option == "--run-kernel" ? options.kernel_instruction_limit : options.instruction_limit) = number;
    } else if (option == "--args") {
      const char* text = value();
      if (text == nullptr || !parse_arguments(text, options.boot_arguments)) {
        return fail_usage("--args needs four 32-bit numbers separated by commas");
      }
    } else if (!option.empty() && option[0] == '-') {
      return fail_usage("unknown option " + option);
    } else if (image != nullptr) {
      return fail_usage("one image file only");
    } else {
      image = argv[i];
    }
  }
  if (image == nullptr) return fail_usage("no image file");
  options.image_path = image;

  board::run_result result;
  auto started = std::chrono::steady_clock::now();
  try {
    board::emulated_board board(options);
    result = board.run();
  } catch (const board::image_error& error) {
    std::fprintf(stderr, "emulated_board: %s: %s\n", image, error.what());
    return exit_usage;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  for (const board::trace_event& event : result.trace) {
    std::fprintf(stderr, "trace: %s\n", board::to_string(event).c_str());
  }
  if (result.hand_over) {
    const board::hand_over_state& h = *result.hand_over;
    std::fprintf(stderr,
                 "emulated_board: handed over to 0x%08x with a0=0x%08x a1=0x%08x a2=0x%08x a3=0x%08x "
                 "sp=0x%08x ra=0x%08x\n",
                 h.pc, h.a[0], h.a[1], h.a[2], h.a[3], h.sp, h.ra);
  }
  switch (result.verdict) {
    case board::verdict::handed_over:
      if (options.kernel_instruction_limit > 0) {
        std::fprintf(stderr, "emulated_board: the kernel ran its %llu instructions\n",
                     static_cast<unsigned long long>(options.kernel_instruction_limit));
      }
      break;
    case board::verdict::halted:
      std::fprintf(stderr, "emulated_board: %shalted at 0x%08x\n", result.hand_over ? "the kernel " : "",
                   result.halt_address);
      break;
    case board::verdict::stopped:
      std::fprintf(stderr, "emulated_board: stopped (%s): %s\n", board::to_string(result.reason).c_str(),
                   result.stop_detail.c_str());
      break;
  }
  if (count) {
    std::fprintf(stderr, "emulated_board: %llu instructions (%llu in the kernel) in %.2f s\n",
                 static_cast<unsigned long long>(result.instructions_executed),
                 static_cast<unsigned long long>(result.kernel_instructions_executed), seconds);
  }

  switch (result.verdict) {
    case board::verdict::handed_over: return exit_handed_over;
    case board::verdict::halted: return result.hand_over ? exit_handed_over : exit_halted;
    case board::verdict::stopped:
      if (result.reason == board::stop_reason::instruction_limit) return exit_instruction_limit;
      if (result.reason == board::stop_reason::coherence_fault) return exit_coherence_fault;
      return exit_fault;
  }
  return exit_fault;
}
