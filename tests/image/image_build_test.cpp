// The image build, run for real: the build script over the loader's target
// objects and the release packing tool, with paths that hold spaces.
#include <elf.h>
#include <endian.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "LzmaDec.h"
}

#include "loader/decoder_workspace.h"
#include "tests/support/host_files.h"
#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t link_address = 0x81800000;
constexpr uint32_t kernel_load_address = 0x80060000;
constexpr uint32_t largest_kernel = link_address - kernel_load_address;

using bytes = std::vector<uint8_t>;
using host_test_support::command_result;
using host_test_support::read_file;
using host_test_support::run_command;
using host_test_support::temporary_folder;
using host_test_support::write_file;

// Compressible but not trivially so: small values from a xorshift generator.
bytes make_kernel(std::size_t size, uint32_t seed, uint8_t mask = 0x0F) {
  bytes kernel(size);
  uint32_t state = seed | 1;
  for (auto& byte : kernel) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state & mask);
  }
  return kernel;
}

class ImageBuild : public testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("CROSS_COMPILE", CROSS_COMPILE_PREFIX, 1); }

  fs::path put_kernel(const std::string& name, const bytes& contents) {
    const fs::path path = folder_ / name;
    write_file(path, contents);
    return path;
  }

  command_result build(const fs::path& kernel, const fs::path& out,
                       const std::vector<std::string>& options = {}) {
    std::vector<std::string> command = {"bash", IMAGE_BUILD_SCRIPT,
                                        "--kernel", kernel.string(),
                                        "--out", out.string(),
                                        "--objects", LOADER_TARGET_DIR,
                                        "--packer", LZMA_PACK};
    command.insert(command.end(), options.begin(), options.end());
    return run_command(command);
  }

  temporary_folder temporary_{"image build "};
  const fs::path folder_{temporary_.path()};
};

template <typename T>
T big_endian(T value) {
  if constexpr (sizeof(T) == 2) return static_cast<T>(be16toh(value));
  else return static_cast<T>(be32toh(value));
}

template <typename T>
T record_at(const bytes& file, std::size_t offset) {
  T record;
  EXPECT_LE(offset + sizeof(T), file.size());
  std::memcpy(&record, file.data() + offset, sizeof(T));
  return record;
}

bool all_zero(const bytes& file, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (file[i] != 0) return false;
  }
  return true;
}

struct section_row {
  Elf32_Word name, type, flags;
  Elf32_Addr address;
  Elf32_Off offset;
  Elf32_Word size, link, info, alignment, entry_size;
};

struct symbol_row {
  Elf32_Word name;
  Elf32_Addr value;
  Elf32_Word size;
  unsigned char info, other;
  Elf32_Half section;
};

// Every field of the file, for a loader image of image.size() bytes.
void expect_image_file(const bytes& file, const bytes& image) {
  const uint32_t L = static_cast<uint32_t>(image.size());
  const uint32_t S = (0x1000 + L + 3) & ~3u;
  ASSERT_EQ(file.size(), S + 412u);

  const auto header = record_at<Elf32_Ehdr>(file, 0);
  const unsigned char identification[EI_NIDENT] = {0x7F, 'E', 'L', 'F', ELFCLASS32, ELFDATA2MSB,
                                                   EV_CURRENT, ELFOSABI_SYSV, 0};
  EXPECT_EQ(0, std::memcmp(header.e_ident, identification, EI_NIDENT));
  EXPECT_EQ(big_endian(header.e_type), ET_EXEC);
  EXPECT_EQ(big_endian(header.e_machine), EM_MIPS);
  EXPECT_EQ(big_endian(header.e_version), EV_CURRENT);
  EXPECT_EQ(big_endian(header.e_entry), kernel_load_address);
  EXPECT_EQ(big_endian(header.e_phoff), 52u);
  EXPECT_EQ(big_endian(header.e_shoff), S + 212);
  EXPECT_EQ(big_endian(header.e_flags), 0u);
  EXPECT_EQ(big_endian(header.e_ehsize), 52);
  EXPECT_EQ(big_endian(header.e_phentsize), 32);
  EXPECT_EQ(big_endian(header.e_phnum), 1);
  EXPECT_EQ(big_endian(header.e_shentsize), 40);
  EXPECT_EQ(big_endian(header.e_shnum), 5);
  EXPECT_EQ(big_endian(header.e_shstrndx), 4);

  const auto segment = record_at<Elf32_Phdr>(file, 52);
  EXPECT_EQ(big_endian(segment.p_type), PT_LOAD);
  EXPECT_EQ(big_endian(segment.p_offset), 0x1000u);
  EXPECT_EQ(big_endian(segment.p_vaddr), kernel_load_address);
  EXPECT_EQ(big_endian(segment.p_paddr), kernel_load_address);
  EXPECT_EQ(big_endian(segment.p_filesz), L);
  EXPECT_EQ(big_endian(segment.p_memsz), L);
  EXPECT_EQ(big_endian(segment.p_flags), static_cast<Elf32_Word>(PF_R | PF_X));
  EXPECT_EQ(big_endian(segment.p_align), 0x1000u);

  EXPECT_TRUE(all_zero(file, 84, 0x1000));
  EXPECT_TRUE(bytes(file.begin() + 0x1000, file.begin() + 0x1000 + L) == image)
      << "the segment's bytes are not loader.bin";
  EXPECT_TRUE(all_zero(file, 0x1000 + L, S));
  EXPECT_TRUE(all_zero(file, S + 210, S + 212));

  const section_row sections[] = {
      {0, SHT_NULL, 0, 0, 0, 0, 0, 0, 0, 0},
      {27, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, kernel_load_address, 0x1000, L, 0, 0, 1, 0},
      {1, SHT_SYMTAB, 0, 0, S, 96, 3, 2, 4, 16},
      {9, SHT_STRTAB, 0, 0, S + 96, 81, 0, 0, 1, 0},
      {17, SHT_STRTAB, 0, 0, S + 177, 33, 0, 0, 1, 0},
  };
  for (std::size_t i = 0; i < std::size(sections); ++i) {
    SCOPED_TRACE("section " + std::to_string(i));
    const auto actual = record_at<Elf32_Shdr>(file, S + 212 + 40 * i);
    const section_row& expected = sections[i];
    EXPECT_EQ(big_endian(actual.sh_name), expected.name);
    EXPECT_EQ(big_endian(actual.sh_type), expected.type);
    EXPECT_EQ(big_endian(actual.sh_flags), expected.flags);
    EXPECT_EQ(big_endian(actual.sh_addr), expected.address);
    EXPECT_EQ(big_endian(actual.sh_offset), expected.offset);
    EXPECT_EQ(big_endian(actual.sh_size), expected.size);
    EXPECT_EQ(big_endian(actual.sh_link), expected.link);
    EXPECT_EQ(big_endian(actual.sh_info), expected.info);
    EXPECT_EQ(big_endian(actual.sh_addralign), expected.alignment);
    EXPECT_EQ(big_endian(actual.sh_entsize), expected.entry_size);
  }

  const unsigned char global = ELF32_ST_INFO(STB_GLOBAL, STT_NOTYPE);
  const symbol_row symbols[] = {
      {0, 0, 0, 0, 0, SHN_UNDEF},
      {0, kernel_load_address, 0, ELF32_ST_INFO(STB_LOCAL, STT_SECTION), 0, 1},
      {1, kernel_load_address, 0, global, 0, 1},
      {9, L, 0, global, 0, SHN_ABS},
      {33, kernel_load_address, 0, global, 0, 1},
      {58, kernel_load_address + L, 0, global, 0, 1},
  };
  for (std::size_t i = 0; i < std::size(symbols); ++i) {
    SCOPED_TRACE("symbol " + std::to_string(i));
    const auto actual = record_at<Elf32_Sym>(file, S + 16 * i);
    const symbol_row& expected = symbols[i];
    EXPECT_EQ(big_endian(actual.st_name), expected.name);
    EXPECT_EQ(big_endian(actual.st_value), expected.value);
    EXPECT_EQ(big_endian(actual.st_size), expected.size);
    EXPECT_EQ(actual.st_info, expected.info);
    EXPECT_EQ(actual.st_other, expected.other);
    EXPECT_EQ(big_endian(actual.st_shndx), expected.section);
  }

  const std::string symbol_names("\0startup\0_binary_loader_bin_size\0"
                                 "_binary_loader_bin_start\0_binary_loader_bin_end\0", 81);
  const std::string section_names("\0.symtab\0.strtab\0.shstrtab\0.text\0", 33);
  EXPECT_EQ(std::string(file.begin() + S + 96, file.begin() + S + 177), symbol_names);
  EXPECT_EQ(std::string(file.begin() + S + 177, file.begin() + S + 210), section_names);
}

TEST_F(ImageBuild, ImageFileIsExactlyItsTablesForEveryImageLength) {
  // Kernels of a few lengths until one image length is a multiple of four
  // and one is not: they differ in the padding before the symbol table.
  bool seen_multiple_of_four = false;
  bool seen_other = false;
  for (uint32_t seed = 1; seed <= 24 && !(seen_multiple_of_four && seen_other); ++seed) {
    const fs::path out = folder_ / ("image " + std::to_string(seed));
    const command_result result =
        build(put_kernel("kernel " + std::to_string(seed) + ".bin", make_kernel(20000 + seed, seed)),
              out);
    ASSERT_EQ(result.exit_status, 0) << result.output;
    const bytes image = read_file(out / "loader.bin");
    const bool multiple_of_four = image.size() % 4 == 0;
    if (multiple_of_four ? seen_multiple_of_four : seen_other) continue;
    (multiple_of_four ? seen_multiple_of_four : seen_other) = true;
    SCOPED_TRACE("image length " + std::to_string(image.size()));
    expect_image_file(read_file(out / "loader.elf"), image);
  }
  EXPECT_TRUE(seen_multiple_of_four);
  EXPECT_TRUE(seen_other);
}

// Symbol values from the link map: "0x<address>  <name>" or
// "0x<address>  <name> = <expression>".
std::map<std::string, uint32_t> read_link_map(const fs::path& path) {
  const bytes contents = read_file(path);
  const std::string text(contents.begin(), contents.end());
  const std::regex line(R"(\n\s+0x([0-9a-f]+)\s+([A-Za-z_]\w*)(\s=|\n))");
  std::map<std::string, uint32_t> symbols;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    symbols[(*it)[2]] = static_cast<uint32_t>(std::stoull((*it)[1], nullptr, 16));
  }
  return symbols;
}

uint32_t little_endian_word(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bytes unpack(const uint8_t* stream, std::size_t length) {
  const uint32_t size = little_endian_word(stream + 5);
  bytes output(size);
  SizeT output_size = size;
  SizeT input_size = length - 13;
  ELzmaStatus status;
  const ISzAlloc allocator = {[](ISzAllocPtr, size_t n) { return std::malloc(n); },
                              [](ISzAllocPtr, void* p) { std::free(p); }};
  const SRes result = LzmaDecode(output.data(), &output_size, stream + 13, &input_size, stream,
                                 5, LZMA_FINISH_ANY, &status, &allocator);
  EXPECT_EQ(result, SZ_OK);
  output.resize(output_size);
  return output;
}

struct properties_case {
  std::vector<std::string> options;
  uint32_t lc, lp, pb, dictionary;
};

TEST_F(ImageBuild, LinksTheMemoryPlanByItsRules) {
  const properties_case cases[] = {
      {{}, 1, 2, 2, 8388608},
      {{"--lc", "0", "--lp", "0", "--pb", "0", "--dictionary", "65536"}, 0, 0, 0, 65536},
      {{"--lc", "8", "--lp", "4", "--pb", "4", "--dictionary", "4096"}, 8, 4, 4, 4096},
  };
  const bytes kernel = make_kernel(70001, 7);
  const fs::path kernel_path = put_kernel("the kernel.bin", kernel);
  for (const properties_case& c : cases) {
    SCOPED_TRACE("lc " + std::to_string(c.lc) + " lp " + std::to_string(c.lp));
    const fs::path out = folder_ / ("plan lc " + std::to_string(c.lc));
    const command_result result = build(kernel_path, out, c.options);
    ASSERT_EQ(result.exit_status, 0) << result.output;
    auto symbols = read_link_map(out / "loader.map");
    const bytes image = read_file(out / "loader.bin");

    EXPECT_EQ(symbols["startup"], link_address);
    EXPECT_EQ(symbols["image_end"], link_address + image.size());
    const uint32_t stream_offset = symbols["stream_start"] - link_address;
    ASSERT_LT(stream_offset + 13, image.size());
    EXPECT_EQ(symbols["zero_area_start"], (symbols["image_end"] + 31) & ~31u);
    EXPECT_EQ(symbols["zero_area_end"], symbols["zero_area_start"] + 32);
    EXPECT_EQ(symbols["loader_state"], symbols["zero_area_start"]);
    EXPECT_EQ(symbols["stack_top"], symbols["zero_area_end"] + 8192);
    EXPECT_EQ(symbols["decoder_workspace"], symbols["stack_top"]);
    EXPECT_EQ(symbols["kernel_load_address"], kernel_load_address);

    // The stream runs from stream_start to the image's end: its header holds
    // the chosen properties and the kernel's exact length, and it unpacks to
    // the kernel.
    const uint8_t* stream = image.data() + stream_offset;
    EXPECT_EQ(stream[0], (c.pb * 5 + c.lp) * 9 + c.lc);
    EXPECT_EQ(little_endian_word(stream + 1), c.dictionary);
    EXPECT_EQ(little_endian_word(stream + 5), kernel.size());
    EXPECT_EQ(little_endian_word(stream + 9), 0u);
    EXPECT_TRUE(unpack(stream, image.size() - stream_offset) == kernel);

    char workspace_end[16];
    std::snprintf(workspace_end, sizeof workspace_end, "0x%08x",
                  symbols["stack_top"] +
                      4 * (DECODER_BASE_PROBABILITY_WORDS +
                           (DECODER_LITERAL_CODER_WORDS << (c.lc + c.lp))));
    EXPECT_NE(result.output.find("workspace end  " + std::string(workspace_end)),
              std::string::npos)
        << result.output;
  }
}

struct refusal_case {
  const char* what;
  const char* kernel;  // a file name in the test folder, or an absent one
  std::vector<std::string> options;
  const char* message;
};

TEST_F(ImageBuild, RefusesBadInputsAndLeavesThePreviousImageAlone) {
  const fs::path out = folder_ / "out";
  ASSERT_EQ(build(put_kernel("good.bin", make_kernel(3000, 3)), out).exit_status, 0);
  const bytes previous_image = read_file(out / "loader.elf");

  put_kernel("empty.bin", {});
  {
    // Sparse: the size is refused before a byte is read.
    std::ofstream(folder_ / "too long.bin").close();
    fs::resize_file(folder_ / "too long.bin", largest_kernel + 1);
  }
  // Incompressible bytes with a tiny dictionary: a kernel that fits, whose
  // stream and loader make a link area longer than the kernel area.
  put_kernel("incompressible.bin", make_kernel(largest_kernel - 272608, 11, 0xFF));

  const refusal_case cases[] = {
      {"missing kernel", "absent.bin", {}, "No such file"},
      {"empty kernel", "empty.bin", {}, "is empty"},
      {"kernel above the kernel area", "too long.bin", {}, "at most 24772608 bytes"},
      {"link area above the kernel area", "incompressible.bin", {"--dictionary", "4096"},
       "link area (image and fill) must be at most 24772608 bytes"},
      {"lc 9", "good.bin", {"--lc", "9"}, "lc must be 0 to 8"},
      {"lp 5", "good.bin", {"--lp", "5"}, "lp and pb 0 to 4"},
      {"pb 5", "good.bin", {"--pb", "5"}, "lp and pb 0 to 4"},
      {"lc not a number", "good.bin", {"--lc", "one"}, "takes a decimal number"},
      {"dictionary below 4 KiB", "good.bin", {"--dictionary", "4095"},
       "dictionary size must be 4096 to 1073741824"},
      {"dictionary above 1 GiB", "good.bin", {"--dictionary", "1073741825"},
       "dictionary size must be 4096 to 1073741824"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.what);
    const command_result result = build(folder_ / c.kernel, out, c.options);
    EXPECT_EQ(result.exit_status, 1) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_TRUE(read_file(out / "loader.elf") == previous_image);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"loader.bin", "loader.elf", "loader.map"}));
  }
}

}  // namespace
