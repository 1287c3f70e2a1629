// The check of the SDK decoder's internals, compiled for the host and for the
// target against a temporary copy of the SDK's C folder in which one internal
// the loader relies on has moved. The SDK's own files are never touched.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_files.h"
#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;

using host_test_support::command_result;
using host_test_support::read_file;
using host_test_support::run_command;
using host_test_support::temporary_folder;
using host_test_support::write_file;

struct edit {
  const char* file;  // in the SDK's C folder
  std::string from;
  std::string to;
};

struct moved_internal {
  const char* name;
  std::vector<edit> edits;
  const char* message;  // a part of the check's message that must appear
};

// The text each edit looks for lies within one line: the SDK ends its lines
// in CR LF.
// Where the SDK checks a value itself, its own check goes too, so that the
// loader's check is the one that speaks.
const moved_internal moved_internals[] = {
    {"end_marker_length", {{"LzmaDec.c", "#define kMatchMinLen 2", "#define kMatchMinLen 3"}},
     "(kMatchSpecLenStart) is not DECODER_END_MARKER_MET"},
    {"probability_offset",
     {{"LzmaDec.c", "#define kStartOffset 1664", "#define kStartOffset 0"}},
     "no longer reached through probs_1664"},
    {"base_probability_count",
     {{"LzmaDec.c", "#define kNumStates2 16", "#define kNumStates2 12"},
      {"LzmaDec.c", "#if NUM_BASE_PROBS != 1984", "#if 0"}},
     "(NUM_BASE_PROBS) is not DECODER_BASE_PROBABILITY_WORDS"},
    {"literal_coder_size",
     {{"LzmaDec.c", "#define LZMA_LIT_SIZE 0x300", "#define LZMA_LIT_SIZE 0x400"}},
     "(LZMA_LIT_SIZE) is not DECODER_LITERAL_CODER_WORDS"},
    {"probability_start",
     {{"LzmaDec.c", "#define kNumBitModelTotalBits 11", "#define kNumBitModelTotalBits 10"},
      {"LzmaDec.c", "#if kBadRepCode != (0xC0000000 - 0x400)", "#if 0"}},
     "DECODER_PROBABILITY_ONE_HALF (kBitModelTotal >> 1)"},
    {"first_symbol_repeat_bound",
     {{"LzmaDec.c", "#define kBadRepCode (kBound0 + ", "#define kBadRepCode (0x400 + kBound0 + "},
      {"LzmaDec.c", "#if kBadRepCode != (0xC0000000 - 0x400)", "#if 0"}},
     "(kBadRepCode) is not DECODER_FIRST_SYMBOL_REPEAT_CODE"},
    {"range_coder_start", {{"LzmaDec.c", "#define RC_INIT_SIZE 5", "#define RC_INIT_SIZE 6"}},
     "DECODER_RANGE_CODER_START_BYTES bytes (RC_INIT_SIZE)"},
    {"decoder_record_field",
     {{"LzmaDec.h", "  UInt32 remainLen;", "  UInt32 remainLen;\n  UInt32 pending;"}},
     "decoder record (CLzmaDec) has fields other than"},
    {"properties_record_field",
     {{"LzmaDec.h", "  Byte _pad_;", "  Byte _pad_;\n  UInt32 flags;"}},
     "properties record (CLzmaProps) has fields other than"},
};

struct compiler {
  const char* name;
  std::vector<std::string> command;
};

const compiler compilers[] = {
    {"host", {HOST_C_COMPILER}},
    {"target", {TARGET_C_COMPILER, "-EB", "-march=mips32r2", "-mabi=32"}},
};

class InternalsCheck : public testing::Test {
 protected:
  void fresh_copy() {
    fs::remove_all(sdk_copy_);
    fs::copy(LZMA_SDK_C_DIR, sdk_copy_, fs::copy_options::recursive);
  }

  void apply(const edit& e) {
    const fs::path path = sdk_copy_ / e.file;
    const std::vector<uint8_t> bytes = read_file(path);
    std::string text(bytes.begin(), bytes.end());
    const std::size_t at = text.find(e.from);
    ASSERT_NE(at, std::string::npos) << "this SDK has no \"" << e.from << "\" in " << e.file;
    text.replace(at, e.from.size(), e.to);
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
  }

  command_result compile(const compiler& with) {
    std::vector<std::string> command = with.command;
    command.insert(command.end(),
                   {"-std=c11", "-w", "-DZ7_LZMA_PROB32", "-I", LOADER_SOURCE_DIR,
                    "-I", sdk_copy_.string(), "-fsyntax-only",
                    std::string(LOADER_SOURCE_DIR) + "/loader/lzma_sdk_decoder.c"});
    return run_command(command);
  }

  temporary_folder temporary_{"sdk internals "};
  const fs::path sdk_copy_{fs::path(temporary_.path()) / "C"};
};

TEST_F(InternalsCheck, PassesTheSdkAsItIs) {
  fresh_copy();
  for (const compiler& with : compilers) {
    const command_result result = compile(with);
    EXPECT_EQ(result.exit_status, 0) << with.name << ":\n" << result.output;
  }
}

TEST_F(InternalsCheck, StopsTheBuildWhenAnInternalMoves) {
  for (const moved_internal& moved : moved_internals) {
    SCOPED_TRACE(moved.name);
    fresh_copy();
    for (const edit& e : moved.edits) apply(e);
    if (HasFatalFailure()) return;
    for (const compiler& with : compilers) {
      const command_result result = compile(with);
      EXPECT_NE(result.exit_status, 0) << with.name;
      EXPECT_NE(result.output.find(moved.message), std::string::npos)
          << with.name << ": no \"" << moved.message << "\" in:\n" << result.output;
    }
  }
}

}  // namespace
