// The emulated_board command: every unusable input is refused with a message
// and exit 64 before anything runs; numbers read one way; the exit code says
// how the boot ended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/host_process.h"

namespace {

using host_test_support::command_result;
using host_test_support::read_file;
using host_test_support::temporary_folder;
using host_test_support::write_file;

// Runs the emulated_board program as a child process and judges it by its exit status and its
// output. The inputs are prebuilt guest ELF files, or damaged copies of the console guest written
// to a temporary folder for the length of a test. Most tests are tables: each row holds a command
// line and the text or status it must give, and SCOPED_TRACE names the row when one fails. Exit
// status 64 stands for a refused command line or image, while 0 to 4 say how a boot ended.
std::string guest(const std::string& name) { return std::string(BOARD_GUEST_DIR) + "/" + name + ".elf"; }

// Takes the arguments by value, so putting the program's path in front leaves the caller's table
// as it was.
command_result run_board(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), EMULATED_BOARD);
  return host_test_support::run_command(arguments);
}

// Stores value big-endian, the guests' byte order: 0x90000000 becomes 90 00 00 00. at() throws if
// the file is too short for the word.
void put_word(std::vector<uint8_t>& file, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) file.at(offset + i) = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The console guest's file with its segment and entry moved to address.
std::vector<uint8_t> guest_moved_to(uint32_t address) {
  std::vector<uint8_t> file = read_file(guest("console"));
  // Byte offsets fixed by the 32-bit ELF format: two in the file header, and p_vaddr inside a
  // program header.
  constexpr size_t e_entry = 24, e_phoff = 28, p_vaddr = 8;
  // e_phoff gives the file position of the first program header, the only one that is changed
  // here.
  const size_t program_header = size_t{file.at(e_phoff)} << 24 | size_t{file.at(e_phoff + 1)} << 16 |
                                size_t{file.at(e_phoff + 2)} << 8 | file.at(e_phoff + 3);
  // Entry and segment get the same address, so the entry is the first byte of the moved segment.
  put_word(file, e_entry, address);
  put_word(file, program_header + p_vaddr, address);
  return file;
}

TEST(BoardCommand, RefusesEveryUnusableInputWithAMessage) {
  temporary_folder folder;
  const std::string dir = folder.path();
  const std::vector<uint8_t> console = read_file(guest("console"));
  write_file(dir + "/empty.elf", {});
  // 40 bytes keep the ELF magic but fall short of the 52-byte header, so this case gets past the
  // "not an ELF file" check and must be refused for its length.
  write_file(dir + "/truncated.elf", std::vector<uint8_t>(console.begin(), console.begin() + 40));
  write_file(dir + "/text.elf", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
  write_file(dir + "/outside_ram.elf", guest_moved_to(0x90000000));
  write_file(dir + "/unreadable.elf", console);
  // Mode 0 denies reading even to the owner. The matching case is added further down, and only
  // when the test does not run as root.
  chmod((dir + "/unreadable.elf").c_str(), 0);

  struct refusal {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;  // part of what the board says
  };
  const std::string image = guest("console");
  // The numeric rows sit on the edges: 0x100000000 is 2^32 and 18446744073709551616 is 2^64, each
  // one more than its option can hold. /proc/self/mem opens but fails on the first read, which
  // tells a read error from an open error. In a firmware Status of 0x10 the mode field reads 2,
  // user mode. The missing value can only be tested with the option last, so there the image comes
  // first.
  std::vector<refusal> refusals = {
      {"a directory", {dir}, dir + ": a directory, not an image file"},
      {"a missing file", {dir + "/none.elf"}, "cannot open: No such file or directory"},
      {"a file that cannot be read", {"/proc/self/mem"}, "cannot read: Input/output error"},
      {"a device", {"/dev/zero"}, "not a regular file"},
      {"an empty file", {dir + "/empty.elf"}, "not an ELF file"},
      {"a truncated file", {dir + "/truncated.elf"}, "truncated: 40 bytes"},
      {"not an ELF file", {dir + "/text.elf"}, "not an ELF file"},
      {"a segment outside RAM", {dir + "/outside_ram.elf"}, "does not fit RAM at 0x90000000"},
      {"a placement outside RAM", {"--load-address", "0x83fffff0", image}, "does not fit RAM"},
      {"a placement not word-aligned", {"--load-address", "0x80060002", image}, "not word-aligned"},
      {"a placement over the link area", {"--load-address", "0x81800020", image}, "overlaps the link area"},
      {"a firmware Status in user mode", {"--firmware-status", "0x10", image}, "not kernel mode"},
      {"three boot arguments", {"--args", "1,2,3", image}, "--args needs four 32-bit numbers"},
      {"five boot arguments", {"--args", "1,2,3,4,5", image}, "--args needs four"},
      {"an empty boot argument", {"--args", "1,,3,4", image}, "--args needs four"},
      {"a space before the first", {"--args", " 1,2,3,4", image}, "not ' 1,2,3,4'"},
      {"a space before a comma", {"--args", "1 ,2,3,4", image}, "not '1 ,2,3,4'"},
      {"a space after a comma", {"--args", "1, 2,3,4", image}, "--args needs four"},
      {"a word too large", {"--load-address", "0x100000000", image}, "--load-address needs a 32-bit number"},
      {"a bare 0x", {"--load-address", "0x", image}, "--load-address needs"},
      {"not a number", {"--uart-busy", "two", image}, "--uart-busy needs"},
      {"a minus sign", {"--uart-busy", "-1", image}, "--uart-busy needs"},
      {"a plus sign", {"--instruction-limit", "+5", image}, "--instruction-limit needs"},
      {"a space before a count", {"--run-kernel", " -1", image}, "--run-kernel needs a 64-bit number"},
      {"a count too large", {"--run-kernel", "18446744073709551616", image}, "--run-kernel needs"},
      {"an exponent", {"--run-kernel", "1e3", image}, "--run-kernel needs"},
      {"a missing value", {image, "--run-kernel"}, "--run-kernel needs a 64-bit number"},
      {"an unknown option", {"--fast", image}, "unknown option --fast"},
      {"an image path that looks like an option", {"-console.elf"}, "goes after --"},
      {"no image", {"--quiet"}, "no image file"},
      {"two images", {image, image}, "one image file only"},
  };
  // Permissions do not stop root.
  if (geteuid() != 0) {
    refusals.push_back({"a file without read permission", {dir + "/unreadable.elf"}, "Permission denied"});
  }
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const command_result result = run_board(r.arguments);
    EXPECT_EQ(result.exit_status, 64) << result.output;
    EXPECT_NE(result.output.find("emulated_board: "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(r.message), std::string::npos) << result.output;
    // A run that ends in a halt prints "halted at", so its absence shows that the console guest
    // was not started.
    EXPECT_EQ(result.output.find("halted at"), std::string::npos) << "it ran: " << result.output;
  }
}

TEST(BoardCommand, ReadsEveryNumberOneWay) {
  struct number_case {
    const char* text;
    const char* limit;  // as the instruction limit's stop reports it
  };
  // A leading 0 does not mean octal here: "010" is 10, not 8. Only 0x or 0X changes the base.
  const number_case numbers[] = {{"10", "10"}, {"010", "10"}, {"0x10", "16"}, {"0X1f", "31"}};
  for (const number_case& c : numbers) {
    SCOPED_TRACE(c.text);
    // stop_4 runs until the limit ends it, so the message repeats the number as the board
    // understood it.
    const command_result result = run_board({"--instruction-limit", c.text, guest("stop_4")});
    EXPECT_EQ(result.exit_status, 3) << result.output;
    EXPECT_NE(result.output.find(std::string("instruction limit of ") + c.limit + " reached"), std::string::npos)
        << result.output;
  }
  // The four numbers of one list may mix bases. The last two are both 2^32 - 1, the largest value
  // a word takes.
  const command_result result = run_board({"--quiet", "--args", "0x1,2,0xFFFFFFFF,4294967295", guest("console")});
  EXPECT_EQ(result.exit_status, 1) << result.output;
}

TEST(BoardCommand, TakesTheImageAfterDoubleDash) {
  temporary_folder folder;
  write_file(folder.path() + "/-console.elf", read_file(guest("console")));
  // A relative path that begins with -, from inside the folder.
  const command_result result = host_test_support::run_command(
      {"sh", "-c", "cd \"$1\" && exec \"$2\" --quiet -- -console.elf", "sh", folder.path(), EMULATED_BOARD});
  EXPECT_EQ(result.exit_status, 1) << result.output;
  // --quiet still leaves the line that says how the run ended.
  EXPECT_NE(result.output.find("emulated_board: halted at"), std::string::npos) << result.output;

  // The double dash is also accepted before a path that does not need it.
  EXPECT_EQ(run_board({"--quiet", "--", guest("console")}).exit_status, 1);
}

TEST(BoardCommand, ExitCodeSaysHowTheBootEnded) {
  struct exit_case {
    std::vector<std::string> arguments;
    int exit_status;
    std::string says;
  };
  const std::string run_kernel = "--run-kernel", kernel_instructions = "100000";
  // With --run-kernel the status stays 0 once the hand-over has happened, even if the kernel later
  // stops on an unmapped access or a break; only the text tells these apart. The instruction
  // address 0x8006000 is cut before its last digit, so the row holds for any of the kernel's first
  // four instructions.
  const exit_case cases[] = {
      {{guest("console")}, 1, "emulated_board: halted at 0x"},
      {{guest("stop_7")}, 2, "stopped (unmapped access): load from unmapped 0xb8060090"},
      {{"--instruction-limit", "1000", guest("stop_4")}, 3, "stopped (instruction limit)"},
      {{guest("kernel_write_3")}, 4, "stopped (coherence fault)"},
      {{guest("soc_kernel_1")}, 0, "handed over to 0x80060000"},
      {{run_kernel, kernel_instructions, guest("soc_kernel_1")}, 0, "000000b9\n000000b9\n00000000\n00000000\n"},
      {{run_kernel, kernel_instructions, guest("soc_kernel_2")},
       0,
       "the kernel stopped (unmapped access): load from unmapped 0xb8100000 by the instruction at 0x8006000"},
      {{run_kernel, kernel_instructions, guest("soc_kernel_2")}, 0, "; the board does not model that"},
      {{run_kernel, kernel_instructions, guest("soc_kernel_3")}, 0, "the kernel stopped (fault): break"},
      {{run_kernel, kernel_instructions, guest("kernel_write_0")}, 0, "the kernel halted at 0x80060004"},
  };
  for (const exit_case& c : cases) {
    // Every row ends with its image, so the last argument names the guest.
    SCOPED_TRACE(c.arguments.back());
    const command_result result = run_board(c.arguments);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
  }
}

}  // namespace
