// emulated_board: boots an image file on the emulated board and says how the
// boot ended. The UART's bytes go to stdout as they arrive; the verdict, the
// trace and the counts go to stderr.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace {

// These numbers are also spelled out in the text usage() prints, so the two must change together.
// A halt, fault or instruction limit in the kernel does not show here, because a boot that was
// handed over exits with 0.
enum exit_code {
  exit_handed_over = 0,
  exit_halted = 1,
  exit_fault = 2,
  exit_instruction_limit = 3,
  exit_coherence_fault = 4,
  exit_usage = 64,
};

// Every number on the command line: decimal digits, or 0x and hexadecimal
// digits; no sign, no spaces, nothing else.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t max) {
  unsigned base = 10;
  // A bare "0x" is too short for the prefix test, stays decimal and is refused at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit = c >= '0' && c <= '9'   ? unsigned(c - '0')
                     : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                            : 16;
    // Tests before multiplying, so value * base + digit can never pass max or overflow. With max
    // 4294967295 and value 429496729, the digit 5 is accepted and 6 is refused, since (max - 6) /
    // 10 is 429496728. Any other character counts as digit 16, which both bases refuse.
    if (digit >= base || value > (max - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

bool parse_word(std::string_view text, uint32_t& word) {
  std::optional<uint64_t> value = parse_number(text, UINT32_MAX);
  // The cast loses nothing because parse_number was capped at UINT32_MAX. On refusal word keeps
  // its old value.
  if (value) word = static_cast<uint32_t>(*value);
  return value.has_value();
}

bool parse_count(std::string_view text, uint64_t& count) {
  std::optional<uint64_t> value = parse_number(text, UINT64_MAX);
  if (value) count = *value;
  return value.has_value();
}

// Four words, a comma between each two.
bool parse_boot_arguments(std::string_view text, std::array<uint32_t, 4>& words) {
  // Parsed into a local array, so a bad third word does not leave the caller with two new words
  // and two old ones.
  std::array<uint32_t, 4> parsed{};
  for (size_t i = 0; i < parsed.size(); ++i) {
    size_t comma = text.find(',');
    bool last = i + 1 == parsed.size();
    // The first three words must have a comma after them and the fourth must not, so both "1,2,3"
    // and "1,2,3,4,5" are refused. An empty word, as in "1,,3,4", passes here and is refused by
    // parse_word.
    if (last != (comma == std::string_view::npos)) return false;
    if (!parse_word(text.substr(0, comma), parsed[i])) return false;
    if (!last) text.remove_prefix(comma + 1);
  }
  words = parsed;
  return true;
}

// One row of the command line: the same table drives the parsing in main, the help text and the
// refusal messages, so a new option needs only a new row. A flag leaves both value_name and
// what_value null, and its apply must return true, since a refusal message is built from
// what_value and the value.
struct option {
  const char* name;
  const char* value_name;  // nullptr for a flag
  const char* what_value;  // what the value must be, for a refusal
  const char* help;
  // Takes the value (nullptr for a flag); false refuses it.
  std::function<bool(const char*)> apply;
};

void usage(std::FILE* out, const std::vector<option>& options) {
  std::fputs(
      "usage: emulated_board [options] [--] IMAGE\n"
      "Boots IMAGE (an ELF32 big-endian MIPS image file) on the emulated board.\n",
      out);
  for (const option& o : options) {
    // Name and value are joined first so that the column width pads them as one string.
    std::string left = std::string(o.name) + (o.value_name ? std::string(" ") + o.value_name : "");
    std::fprintf(out, "  %-28s %s\n", left.c_str(), o.help);
  }
  std::fputs(
      "Numbers are decimal, or hexadecimal after 0x: no sign, no spaces. After --\n"
      "every argument is the image, so its path may begin with -.\n"
      "Exit: 0 handed over (whatever the kernel did then), 1 halted, 2 fault or unmapped\n"
      "      access, 3 instruction limit, 4 coherence fault, 64 usage or unusable image.\n",
      out);
}

int fail_usage(const std::string& message, const std::vector<option>& options) {
  std::fprintf(stderr, "emulated_board: %s\n", message.c_str());
  usage(stderr, options);
  return exit_usage;
}

void print_result(const board::run_result& result, const board::board_options& options) {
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
  // A coherence fault is blamed on the loader even when hand_over is set, so the messages below
  // then leave out "the kernel".
  bool kernel_stop = result.hand_over && result.reason != board::stop_reason::coherence_fault;
  switch (result.verdict) {
    case board::verdict::handed_over:
      // With a limit of 0 the run ends at the hand-over, which the line above has already
      // reported.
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
      // Using up the instruction limit is no gap in the board's model, so it takes the plainer
      // message below.
      if (kernel_stop && result.reason != board::stop_reason::instruction_limit) {
        std::fprintf(stderr, "emulated_board: the kernel stopped (%s): %s; the board does not model that\n",
                     board::to_string(result.reason).c_str(), result.stop_detail.c_str());
      } else {
        std::fprintf(stderr, "emulated_board: %sstopped (%s): %s\n", kernel_stop ? "the kernel " : "",
                     board::to_string(result.reason).c_str(), result.stop_detail.c_str());
      }
      break;
  }
}

// A handed-over boot is the loader's success whatever the kernel met later;
// only a coherence fault at the jump is still the loader's.
int exit_code_of(const board::run_result& result) {
  // Must come before the switch: a kernel that halts or stops also sets the verdict, and would
  // otherwise turn a successful load into a failing exit code.
  if (result.hand_over && result.reason != board::stop_reason::coherence_fault) return exit_handed_over;
  switch (result.verdict) {
    case board::verdict::handed_over: return exit_handed_over;
    case board::verdict::halted: return exit_halted;
    case board::verdict::stopped:
      if (result.reason == board::stop_reason::instruction_limit) return exit_instruction_limit;
      if (result.reason == board::stop_reason::coherence_fault) return exit_coherence_fault;
      // Faults and unmapped accesses share one code; the message on stderr tells them apart.
      return exit_fault;
  }
  return exit_fault;
}

}  // namespace

int main(int argc, char** argv) {
  board::board_options options;
  // The library's default is silent; this program echoes unless --quiet clears the field again.
  options.echo_uart = true;
  bool count = false;

  // Each of these three helpers returns a setter bound to the caller's own field, so options and
  // count must outlive the table. The value argument lets one helper serve flags that set a field
  // and flags that clear one, such as --no-coherence.
  auto flag = [](bool& field, bool value) {
    return [&field, value](const char*) {
      field = value;
      return true;
    };
  };
  auto word = [](uint32_t& field) { return [&field](const char* text) { return parse_word(text, field); }; };
  auto number = [](uint64_t& field) { return [&field](const char* text) { return parse_count(text, field); }; };
  const char* a_word = "a 32-bit number";
  // Setters write straight into options while the arguments are being read, so when an option is
  // repeated the last value wins.
  const std::vector<option> table = {
      {"--load-address", "ADDR", a_word,
       "place the segment at ADDR (word-aligned; default: its address)",
       [&](const char* text) {
         uint32_t address = 0;
         if (!parse_word(text, address)) return false;
         options.load_address = address;
         return true;
       }},
      {"--args", "A0,A1,A2,A3", "four 32-bit numbers separated by commas",
       "boot argument words in a0 to a3 (default 0,0,0,0)",
       [&](const char* text) { return parse_boot_arguments(text, options.boot_arguments); }},
      {"--firmware-status", "WORD", a_word, "Status as the firmware enters the image (default 0x00400004)",
       word(options.firmware_status)},
      {"--firmware-config", "WORD", a_word, "Config as the firmware enters the image (default 0x80008482)",
       word(options.firmware_config)},
      {"--uart-busy", "N", a_word, "the UART shows busy for N status reads after each write (default 0)",
       word(options.uart_busy_reads_after_write)},
      {"--run-kernel", "N", "a 64-bit number", "keep running the kernel for N instructions after the hand-over",
       number(options.kernel_instruction_limit)},
      {"--instruction-limit", "N", "a 64-bit number", "stop after N instructions in all (default 4000000000)",
       number(options.instruction_limit)},
      {"--no-coherence", nullptr, nullptr, "do not audit cache coherence", flag(options.coherence_model, false)},
      {"--trace", nullptr, nullptr, "print the loader's cop0 writes, stores, cache ops, barriers and UART accesses",
       flag(options.trace, true)},
      {"--count", nullptr, nullptr, "print instruction counts and the run time", flag(count, true)},
      {"--quiet", nullptr, nullptr, "do not print the UART's bytes", flag(options.echo_uart, false)},
      {"--link-address", "ADDR", a_word, "the loader's link address (default 0x81800000)",
       word(options.link_address)},
      {"--kernel-address", "ADDR", a_word, "the kernel load address (default 0x80060000)",
       word(options.kernel_load_address)},
  };

  std::vector<const char*> images;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // A lone "-" or an empty argument counts as an image path, not as an option.
    if (options_ended || argument.size() < 2 || argument[0] != '-') {
      images.push_back(argv[i]);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    // Help wins over whatever follows it, but a bad argument before it has already ended the
    // program.
    if (argument == "--help" || argument == "-h") {
      usage(stdout, table);
      return exit_handed_over;
    }
    const option* found = nullptr;
    for (const option& o : table) {
      // Names must match in full: neither an abbreviation nor "--args=1,2,3,4" is recognised.
      if (argument == o.name) found = &o;
    }
    if (found == nullptr) {
      return fail_usage("unknown option " + argument + " (an image path that begins with - goes after --)", table);
    }
    const char* value = nullptr;
    if (found->value_name != nullptr) {
      if (i + 1 == argc) return fail_usage(argument + " needs " + found->what_value, table);
      // The next argument is taken as the value whatever it looks like, so "--args --trace" is
      // refused as a bad value and does not turn tracing on.
      value = argv[++i];
    }
    if (!found->apply(value)) {
      // Only options with a value get here, as the flag setters always return true, so neither
      // pointer is null.
      return fail_usage(argument + " needs " + found->what_value + ", not '" + value + "'", table);
    }
  }
  // Checked after the loop, so options may stand before or after the image.
  if (images.empty()) return fail_usage("no image file", table);
  if (images.size() > 1) return fail_usage("one image file only", table);
  options.image_path = images.front();

  board::run_result result;
  auto started = std::chrono::steady_clock::now();
  // Both construction, which reads and checks the image, and the run are covered. An unusable
  // image or option value ends with the usage code but without the help text.
  try {
    board::emulated_board board(options);
    result = board.run();
  } catch (const board::image_error& error) {
    std::fprintf(stderr, "emulated_board: %s: %s\n", options.image_path.c_str(), error.what());
    return exit_usage;
  }
  // The time includes loading the image as well as running it.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  print_result(result, options);
  if (count) {
    std::fprintf(stderr, "emulated_board: %llu instructions (%llu in the kernel) in %.2f s\n",
                 static_cast<unsigned long long>(result.instructions_executed),
                 static_cast<unsigned long long>(result.kernel_instructions_executed), seconds);
  }
  return exit_code_of(result);
}
