// The instruction set check, run for real: the loader's target objects and a
// linked image pass it; code built for another core or another instruction
// set is refused, with what was found named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;

using host_test_support::command_result;
using host_test_support::read_file;
using host_test_support::run_command;
using host_test_support::temporary_folder;
using host_test_support::write_file;

const std::string cross = CROSS_COMPILE_PREFIX;

// Runs the instruction set script under bash on object files, or on an image folder given after
// --image. The tests below expect status 0 for a pass, 1 for refused code, and 2 for a call
// without arguments or a folder that holds no image.
command_result check(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"bash", SOURCE_DIR "/scripts/check_instruction_set.sh"});
  return run_command(arguments);
}

// Compiles or assembles source into an object, with the target's ABI and the
// given choice of core and instruction set.
std::string build_object(const std::string& source, const std::vector<std::string>& flags,
                         const std::string& folder) {
  // The object takes the source's stem, so mips32r2_base.S becomes mips32r2_base.o in folder; two
  // sources with one stem would overwrite each other's object there.
  const std::string object = folder + "/" + fs::path(source).stem().string() + ".o";
  std::vector<std::string> command = {cross + "gcc", "-EB", "-mabi=32", "-mno-abicalls", "-fno-pic",
                                      "-G0", "-O2"};
  // The caller's flags follow the common ones, which settle byte order and ABI but leave core and
  // instruction set open.
  command.insert(command.end(), flags.begin(), flags.end());
  command.insert(command.end(), {"-c", source, "-o", object});
  const command_result built = run_command(command);
  // ASSERT needs a function returning void, so a failed build is recorded with the compiler's
  // output and the path is returned all the same.
  EXPECT_EQ(built.exit_status, 0) << built.output;
  return object;
}

std::string write_source(const std::string& folder, const std::string& name, const std::string& text) {
  const std::string path = folder + "/" + name;
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
  return path;
}

// An image of a small kernel, built from the loader's target objects.
std::string build_image(const std::string& folder) {
  std::vector<uint8_t> kernel(40000);
  // The product is taken before the shift and cut to its low byte: i = 11 gives 121 >> 7 = 0, i =
  // 12 gives 144 >> 7 = 1, i = 100 gives 78. The content is the same on each run without being
  // constant.
  for (size_t i = 0; i < kernel.size(); ++i) kernel[i] = static_cast<uint8_t>(i * i >> 7);
  const std::string kernel_path = folder + "/kernel.bin";
  write_file(kernel_path, kernel);
  const std::string out = folder + "/image";
  const command_result built =
      run_command({"bash", SOURCE_DIR "/image/build_image.sh", "--kernel", kernel_path, "--out", out,
                   "--objects", LOADER_TARGET_DIR, "--packer", LZMA_PACK});
  EXPECT_EQ(built.exit_status, 0) << built.output;
  return out;
}

class InstructionSetCheck : public testing::Test {
 protected:
  // Child processes inherit the environment, so the scripts see the same tool prefix as cross; the
  // final 1 replaces a value already set.
  static void SetUpTestSuite() { setenv("CROSS_COMPILE", CROSS_COMPILE_PREFIX, 1); }
  temporary_folder folder_{"instruction set check "};
};

TEST_F(InstructionSetCheck, PassesTheLoadersObjectsAndItsLinkedImage) {
  std::vector<std::string> objects;
  for (const auto& entry : fs::recursive_directory_iterator(LOADER_TARGET_DIR)) {
    if (entry.path().extension() == ".o") objects.push_back(entry.path().string());
  }
  // Directory iteration has no fixed order; sorting gives the script the same argument list on
  // each run.
  std::sort(objects.begin(), objects.end());
  // An empty list would turn the check below into a call without arguments, which ends in status 2
  // and hides the real cause.
  ASSERT_FALSE(objects.empty());
  const command_result objects_checked = check(objects);
  EXPECT_EQ(objects_checked.exit_status, 0) << objects_checked.output;
  EXPECT_EQ(objects_checked.output, "");

  const command_result image_checked = check({"--image", build_image(folder_.path())});
  EXPECT_EQ(image_checked.exit_status, 0) << image_checked.output;
  EXPECT_EQ(image_checked.output, "");
}

TEST_F(InstructionSetCheck, PassesEveryBaseInstruction) {
  const command_result checked =
      check({build_object(SOURCE_DIR "/tests/isa/mips32r2_base.S", {"-march=mips32r2"}, folder_.path())});
  EXPECT_EQ(checked.exit_status, 0) << checked.output;
}

struct foreign_code {
  const char* name;
  std::vector<std::string> flags;
  const char* source;  // a file under tests/isa, or assembly for a file of its own
  // All of these texts must occur in the script's output; their order is not tested.
  std::vector<std::string> named;
};

const foreign_code foreign[] = {
    // The 74K core's DSP ASE, which a 24K core traps on.
    {"dsp_from_74kc", {"-march=74kc"}, "dsp_indexed_loads.c",
     {"built with ASEs: DSP ASE,DSP R2 ASE", "lwx v0,a1(a0)", "lbux v0,a1(a0)"}},
    {"mt", {"-march=mips32r2", "-mmt"}, "fork $t0, $t1, $t2\n", {"built with ASEs: MT ASE", "fork t0,t1,t2"}},
    // Neither flag nor ASE gives these away: only the list does.
    {"floating_point", {"-march=mips32r2", "-mhard-float"}, "add.s $f0, $f2, $f4\n", {"add.s"}},
    {"pause", {"-march=mips32r2"}, "pause\n", {"pause"}},
    {"mips16", {"-march=mips32r2", "-mips16"}, "addiu $2, 1\n", {"compressed instruction set"}},
    {"micromips", {"-march=mips32r2", "-mmicromips"}, "addu $2, $3, $4\n",
     {"compressed instruction set"}},
};

// GoogleTest finds this overload by argument type and prints the case's name in place of its raw
// bytes.
void PrintTo(const foreign_code& code, std::ostream* out) { *out << code.name; }

class foreign_code_check : public InstructionSetCheck,
                           public testing::WithParamInterface<foreign_code> {};

TEST_P(foreign_code_check, RefusesTheObjectAndNamesWhatItFound) {
  const foreign_code& code = GetParam();
  // A newline tells the two kinds of source apart: "pause\n" is written to pause.S in the test's
  // folder, while dsp_indexed_loads.c has none and is looked up under tests/isa. A one-line
  // assembly case therefore needs its closing newline.
  const std::string source = std::string(code.source).find('\n') == std::string::npos
                                 ? SOURCE_DIR "/tests/isa/" + std::string(code.source)
                                 : write_source(folder_.path(), std::string(code.name) + ".S",
                                                std::string(".set noreorder\n.text\n") + code.source);
  const command_result checked = check({build_object(source, code.flags, folder_.path())});
  EXPECT_EQ(checked.exit_status, 1) << checked.output;
  for (const std::string& text : code.named) {
    EXPECT_NE(checked.output.find(text), std::string::npos) << text << " in\n" << checked.output;
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(InstructionSetCheck, foreign_code_check, testing::ValuesIn(foreign),
                         [](const testing::TestParamInfo<foreign_code>& info) {
                           return std::string(info.param.name);
                         });

// In the linked image only the code is instructions: a DSP word there is
// refused, the same word in the compressed stream is data.
TEST_F(InstructionSetCheck, ReadsTheImagesCodeAndNotItsStream) {
  const std::string image = build_image(folder_.path());
  const std::vector<uint8_t> original = read_file(image + "/loader.bin");
  // The big-endian word 0x7c85100a, which is lwx v0,a1(a0).
  const std::vector<uint8_t> lwx = {0x7c, 0x85, 0x10, 0x0a};
  for (const bool in_code : {true, false}) {
    // Each pass patches a fresh copy, so the word put into the code by the first pass is gone in
    // the second.
    std::vector<uint8_t> patched = original;
    // The second offset is the last aligned word that fits: a size of 1003 gives 999 & ~3 = 996.
    // Alignment matters, since a word across two instruction slots would prove nothing about the
    // stream being skipped.
    const size_t offset = in_code ? 0x40 : (patched.size() - 4) & ~size_t{3};
    std::copy(lwx.begin(), lwx.end(), patched.begin() + static_cast<std::ptrdiff_t>(offset));
    write_file(image + "/loader.bin", patched);
    const command_result checked = check({"--image", image});
    EXPECT_EQ(checked.exit_status, in_code ? 1 : 0) << checked.output;
    if (in_code) {
      EXPECT_NE(checked.output.find("code+0x40: 7c85100a lwx"), std::string::npos) << checked.output;
    }
  }
}

TEST_F(InstructionSetCheck, RefusesWhatItCannotRead) {
  const std::string not_an_object = write_source(folder_.path(), "notes.txt", "no ELF here\n");
  EXPECT_EQ(check({not_an_object}).exit_status, 1);
  // The folder exists but holds just notes.txt, so there is no image in it to read.
  EXPECT_EQ(check({"--image", folder_.path()}).exit_status, 2);
  EXPECT_EQ(check({}).exit_status, 2);
}

}  // namespace
