// Compresses a raw kernel into the LZMA-alone stream that the loader carries.
//
//   lzma_pack [--lc N] [--lp N] [--pb N] [--dictionary BYTES] KERNEL STREAM
//
// Refuses a kernel that cannot be read, is empty, too long for the kernel area
// or an ELF file, and properties that are not plain decimal numbers or out of
// range, with a message and exit status 1 (2 for a wrong command line). Shows
// progress on stderr when that is a terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "image/lzma_alone_encoder.h"
#include "platform/board_constants.h"

namespace {

constexpr uint64_t largest_kernel = KERNEL_AREA_SIZE;

struct refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct command_line {
  lzma_alone_settings settings;
  std::string kernel_path;
  std::string stream_path;
};

// Digits only, and no leading zero: 010000 might have meant octal, so it is
// refused rather than read as a number nobody may have meant.
uint32_t parse_number(std::string_view option, std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    throw refusal(std::string(option) + " " + std::string(text) + " is out of range");
  }
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text[0] == '0')) {
    throw refusal(std::string(option) + " takes a decimal number without sign, spaces or "
                  "leading zeros, not '" + std::string(text) + "'");
  }
  return value;
}

command_line parse_command_line(int argc, char** argv) {
  command_line result;
  std::vector<std::string> paths;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (options_ended) {
      paths.emplace_back(argument);
      continue;
    }
    if (argument == "--") {
      options_ended = true;
      continue;
    }
    uint32_t* field = nullptr;
    if (argument == "--lc") field = &result.settings.lc;
    else if (argument == "--lp") field = &result.settings.lp;
    else if (argument == "--pb") field = &result.settings.pb;
    else if (argument == "--dictionary") field = &result.settings.dictionary_size;
    else if (argument.size() > 1 && argument[0] == '-') {
      throw usage_error("unknown option '" + std::string(argument) + "'");
    }
    if (field == nullptr) {
      paths.emplace_back(argument);
      continue;
    }
    if (i + 1 == argc) throw usage_error(std::string(argument) + " needs a value");
    *field = parse_number(argument, argv[++i]);
  }
  if (paths.size() != 2) throw usage_error("needs a kernel and a stream path");
  result.kernel_path = paths[0];
  result.stream_path = paths[1];
  return result;
}

std::string system_reason(const std::string& path) {
  return "kernel '" + path + "': " + std::strerror(errno);
}

bool is_elf_file(const std::vector<uint8_t>& bytes) {
  static constexpr uint8_t elf_magic[] = {0x7F, 'E', 'L', 'F'};
  return bytes.size() >= sizeof elf_magic &&
         std::memcmp(bytes.data(), elf_magic, sizeof elf_magic) == 0;
}

// Closes the kernel's descriptor on every way out of read_kernel.
struct open_file {
  int descriptor;
  ~open_file() { close(descriptor); }
};

std::vector<uint8_t> read_kernel(const std::string& path) {
  // Non-blocking, so a FIFO is refused instead of waited on.
  const open_file file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.descriptor < 0) throw refusal(system_reason(path));
  struct stat status;
  if (fstat(file.descriptor, &status) != 0) throw refusal(system_reason(path));
  if (S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    throw refusal(system_reason(path));
  }
  if (!S_ISREG(status.st_mode)) throw refusal("kernel '" + path + "' is not a regular file");
  if (status.st_size == 0) throw refusal("kernel '" + path + "' is empty");
  if (static_cast<uint64_t>(status.st_size) > largest_kernel) {
    throw refusal("kernel '" + path + "' is " + std::to_string(status.st_size) +
                  " bytes; it must end below the loader's link address, so at most " +
                  std::to_string(largest_kernel) + " bytes");
  }
  std::vector<uint8_t> bytes(static_cast<std::size_t>(status.st_size));
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const ssize_t got = read(file.descriptor, bytes.data() + taken, bytes.size() - taken);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw refusal(system_reason(path));
    if (got == 0) {
      throw refusal("kernel '" + path + "' shrank while it was read (" + std::to_string(taken) +
                    " of " + std::to_string(bytes.size()) + " bytes)");
    }
    taken += static_cast<std::size_t>(got);
  }
  // The loader jumps to the kernel's first byte: an ELF header there would be
  // run as code.
  if (is_elf_file(bytes)) {
    throw refusal("kernel '" + path + "' is an ELF file, not the raw image that runs from "
                  "its first byte; make that with: objcopy -O binary vmlinux vmlinux.bin");
  }
  return bytes;
}

void write_stream(const std::string& path, const std::vector<uint8_t>& stream) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw refusal("'" + path + "': " + std::strerror(errno));
  const bool written = std::fwrite(stream.data(), 1, stream.size(), file) == stream.size();
  const int write_error = errno;
  if (std::fclose(file) != 0 || !written) {
    throw refusal("'" + path + "' could not be written: " +
                  std::strerror(written ? errno : write_error));
  }
}

// One line on a terminal, redrawn in place whenever the percentage moves.
class terminal_progress {
 public:
  explicit terminal_progress(uint64_t total) : total_(total) {}

  void operator()(uint64_t bytes_in, uint64_t bytes_out) {
    const unsigned percent = static_cast<unsigned>(bytes_in * 100 / total_);
    if (percent == shown_) return;
    show(percent, bytes_in, bytes_out);
  }

  // The encoder's last report may come before its last block.
  void finish(uint64_t stream_length) {
    if (shown_ == not_shown) return;
    show(100, total_, stream_length);
    std::fputc('\n', stderr);
  }

  void abandon() const {
    if (shown_ != not_shown) std::fputc('\n', stderr);
  }

 private:
  static constexpr unsigned not_shown = ~0u;

  void show(unsigned percent, uint64_t bytes_in, uint64_t bytes_out) {
    shown_ = percent;
    std::fprintf(stderr, "\rcompressing kernel: %3u%% (%llu of %llu bytes, %llu out)",
                 percent, static_cast<unsigned long long>(bytes_in),
                 static_cast<unsigned long long>(total_),
                 static_cast<unsigned long long>(bytes_out));
  }

  uint64_t total_;
  unsigned shown_ = not_shown;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    command_line command = parse_command_line(argc, argv);
    const std::vector<uint8_t> kernel = read_kernel(command.kernel_path);

    terminal_progress progress(kernel.size());
    if (isatty(STDERR_FILENO)) {
      command.settings.progress = [&progress](uint64_t in, uint64_t out) { progress(in, out); };
    }
    std::vector<uint8_t> stream;
    try {
      stream = lzma_alone_encode(kernel, command.settings);
    } catch (const lzma_alone_error& error) {
      progress.abandon();
      throw refusal(error.what());
    }
    progress.finish(stream.size() - lzma_alone_header_size);
    write_stream(command.stream_path, stream);
    return 0;
  } catch (const usage_error& error) {
    std::fprintf(stderr,
                 "lzma_pack: %s\n"
                 "usage: lzma_pack [--lc N] [--lp N] [--pb N] [--dictionary BYTES] "
                 "KERNEL STREAM\n",
                 error.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lzma_pack: %s\n", error.what());
    return 1;
  }
}
