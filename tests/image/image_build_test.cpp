// The image build, run for real: the build script over the loader's target
// objects and the release packing tool, with paths that hold spaces. The
// cases that a faulty build would turn destructive run in temporary folders.
#include <elf.h>
#include <endian.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "tests/image/generated_kernel.h"
#include "tests/support/host_files.h"
#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;

// The plan is spelled out here and not taken from the loader's headers, so moving an address means
// changing it here too.
constexpr uint32_t link_address = 0x81800000;
constexpr uint32_t kernel_load_address = 0x80060000;
// 0x017A0000, or 24772608 bytes, the figure that the expected messages below contain as text.
constexpr uint32_t largest_kernel = link_address - kernel_load_address;

using bytes = std::vector<uint8_t>;
using host_test_support::command_result;
using host_test_support::read_file;
using host_test_support::run_command;
using host_test_support::temporary_folder;
using host_test_support::write_file;

// Gives each test its own temporary folder, kernels inside it and a way to run the script. The
// folder's name holds a space, so each path built on it also tests the script's quoting.
class ImageBuild : public testing::Test {
 protected:
  // Runs once, before the first test. Child processes inherit the variable, so the script finds
  // the toolchain's prefix without an option; the 1 replaces a value already set.
  static void SetUpTestSuite() { setenv("CROSS_COMPILE", CROSS_COMPILE_PREFIX, 1); }

  fs::path put_kernel(const std::string& name, const bytes& contents) {
    const fs::path path = folder_ / name;
    write_file(path, contents);
    return path;
  }

  // Run from a folder of the test's own: a build that removed its current
  // folder would remove nothing else.
  command_result build(const fs::path& kernel, const fs::path& out,
                       const std::vector<std::string>& options = {},
                       const fs::path& objects = LOADER_TARGET_DIR) {
    // env -C changes the folder for the child alone; the test program stays where it is.
    std::vector<std::string> command = {"env", "-C", current_folder_.string(),
                                        "bash", IMAGE_BUILD_SCRIPT,
                                        "--kernel", kernel.string(),
                                        "--out", out.string(),
                                        "--objects", objects.string(),
                                        "--packer", LZMA_PACK};
    // Each option is an element of its own, so an empty value or one with a leading space reaches
    // the script as it stands.
    command.insert(command.end(), options.begin(), options.end());
    return run_command(command);
  }

  // Returns the folder it creates, so that a const member can be initialised with it.
  static fs::path made(const fs::path& folder) {
    fs::create_directories(folder);
    return folder;
  }

  // The order of these three matters: members are initialised as declared, and each uses the one
  // before it. The temporary folder is therefore also the last to be destroyed.
  temporary_folder temporary_{"image build "};
  const fs::path folder_{temporary_.path()};
  const fs::path current_folder_{made(folder_ / "current folder")};
};

// Every entry beneath a folder with its bytes ("<folder>" for a folder), or
// nothing when the folder does not exist: what "left as it was" compares.
using folder_snapshot = std::map<std::string, bytes>;

// Names are relative to the folder, so they do not depend on where it lies. An existing but empty
// folder gives the same empty map as an absent one; tests that must tell the two apart ask
// fs::exists.
folder_snapshot snapshot(const fs::path& folder) {
  folder_snapshot entries;
  if (!fs::exists(folder)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_directory()) {
      const std::string mark = "<folder>";
      entries[name] = bytes(mark.begin(), mark.end());
    } else {
      entries[name] = read_file(entry.path());
    }
  }
  return entries;
}

// The map keeps its keys sorted, so expected lists must be written in that order. Comparing names
// first gives a readable message before the bytes are compared.
std::vector<std::string> names_in(const folder_snapshot& entries) {
  std::vector<std::string> names;
  for (const auto& [name, contents] : entries) names.push_back(name);
  return names;
}

// In sorted order, as names_in returns them.
const std::vector<std::string> image_files = {"loader.bin", "loader.elf", "loader.map"};

// chattr +i for as long as the object lives: a file or folder that even root
// cannot replace, remove or write into. Not every file system has it.
class immutable_entry {
 public:
  // A failure, such as missing privileges or a file system without the flag, is only remembered.
  // Callers must ask set() before they rely on the lock.
  explicit immutable_entry(const fs::path& path) : path_(path) {
    set_ = run_command({"chattr", "+i", path_.string()}).exit_status == 0;
  }
  // Removes the flag only if it was set here. The object must go before the temporary folder does,
  // since an immutable entry could not be deleted with it.
  ~immutable_entry() {
    if (set_) run_command({"chattr", "-i", path_.string()});
  }
  // A copy's destructor would lift the flag while the first object still counts on it.
  immutable_entry(const immutable_entry&) = delete;
  immutable_entry& operator=(const immutable_entry&) = delete;
  bool set() const { return set_; }

 private:
  fs::path path_;
  bool set_;
};

// For the two- and four-byte ELF fields. Single bytes such as st_info have no byte order and are
// compared directly.
template <typename T>
T big_endian(T value) {
  if constexpr (sizeof(T) == 2) return static_cast<T>(be16toh(value));
  else return static_cast<T>(be32toh(value));
}

// Copies the bytes out because a record may start at an offset that does not suit its type's
// alignment. EXPECT_LE reports but does not stop, so callers check the file's size beforehand.
template <typename T>
T record_at(const bytes& file, std::size_t offset) {
  T record;
  EXPECT_LE(offset + sizeof(T), file.size());
  std::memcpy(&record, file.data() + offset, sizeof(T));
  return record;
}

// Covers from up to, but not including, to. An empty range counts as zero, which is the case for
// the padding when the image length is a multiple of four.
bool all_zero(const bytes& file, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (file[i] != 0) return false;
  }
  return true;
}

// The fields of Elf32_Shdr in their order but in host byte order, so that a table of expected
// values can be written as plain numbers.
struct section_row {
  Elf32_Word name, type, flags;
  Elf32_Addr address;
  Elf32_Off offset;
  Elf32_Word size, link, info, alignment, entry_size;
};

// The fields of Elf32_Sym in the same way.
struct symbol_row {
  Elf32_Word name;
  Elf32_Addr value;
  Elf32_Word size;
  unsigned char info, other;
  Elf32_Half section;
};

// Every field of the file, for a loader image of image.size() bytes.
void expect_image_file(const bytes& file, const bytes& image) {
  // L is the image's length and S the offset of the symbol table, the first multiple of four at or
  // after the segment's end. L = 20001 ends at 24097, so S is 24100 and three zero bytes lie
  // between.
  const uint32_t L = static_cast<uint32_t>(image.size());
  const uint32_t S = (0x1000 + L + 3) & ~3u;
  // Behind S come six symbols of 16 bytes, 81 and 33 bytes of names, two of padding and five
  // section headers of 40, together 412. Every later read relies on this size, hence ASSERT, which
  // leaves this function but not the calling test.
  ASSERT_EQ(file.size(), S + 412u);

  const auto header = record_at<Elf32_Ehdr>(file, 0);
  // Elements without an initialiser are zero, so the padding at the end of e_ident is compared as
  // well.
  const unsigned char identification[EI_NIDENT] = {0x7F, 'E', 'L', 'F', ELFCLASS32, ELFDATA2MSB,
                                                   EV_CURRENT, ELFOSABI_SYSV, 0};
  EXPECT_EQ(0, std::memcmp(header.e_ident, identification, EI_NIDENT));
  EXPECT_EQ(big_endian(header.e_type), ET_EXEC);
  EXPECT_EQ(big_endian(header.e_machine), EM_MIPS);
  EXPECT_EQ(big_endian(header.e_version), EV_CURRENT);
  // The entry is in the copy at the load address. The start-up stage runs from there first,
  // although the code is linked for 0x81800000.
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
  // Equal to the file size: the zero area is not part of the segment, and the start-up stage
  // clears it itself.
  EXPECT_EQ(big_endian(segment.p_memsz), L);
  EXPECT_EQ(big_endian(segment.p_flags), static_cast<Elf32_Word>(PF_R | PF_X));
  // The offset 0x1000 and the address 0x80060000 both leave 0 when divided by the alignment, as
  // ELF demands of a loadable segment.
  EXPECT_EQ(big_endian(segment.p_align), 0x1000u);

  // The headers end at 52 + 32 = 84, and nothing but zeros may fill the gap up to the segment.
  EXPECT_TRUE(all_zero(file, 84, 0x1000));
  EXPECT_TRUE(bytes(file.begin() + 0x1000, file.begin() + 0x1000 + L) == image)
      << "the segment's bytes are not loader.bin";
  EXPECT_TRUE(all_zero(file, 0x1000 + L, S));
  // The names end at S + 210; two bytes of padding bring the section headers to a multiple of
  // four.
  EXPECT_TRUE(all_zero(file, S + 210, S + 212));

  // The first column is an offset into the section names checked at the end: .symtab at 1, .strtab
  // at 9, .shstrtab at 17, .text at 27. The symbol table's link 3 is the index of its string
  // table, and its info 2 is the index of the first global symbol, after the two local ones.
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
  // The name offsets 1, 9, 33 and 58 point into symbol_names below. The size symbol is absolute
  // because its value is the length L, not an address; the end symbol lies one byte past the
  // image.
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

  // The lengths are given because the tables contain zero bytes; without them the constructor
  // would stop at the first, which is the very first character.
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
  // The compressed length cannot be told in advance, so each round changes both the kernel's
  // length and its contents. The loop stops as soon as both kinds of length have been checked, or
  // after 24 builds.
  for (uint32_t seed = 1; seed <= 24 && !(seen_multiple_of_four && seen_other); ++seed) {
    const fs::path out = folder_ / ("image " + std::to_string(seed));
    const command_result result =
        build(put_kernel("kernel " + std::to_string(seed) + ".bin", generated_kernel(20000 + seed, seed)),
              out);
    ASSERT_EQ(result.exit_status, 0) << result.output;
    const bytes image = read_file(out / "loader.bin");
    const bool multiple_of_four = image.size() % 4 == 0;
    // An image of a kind already checked is skipped, so the full comparison runs at most twice.
    if (multiple_of_four ? seen_multiple_of_four : seen_other) continue;
    (multiple_of_four ? seen_multiple_of_four : seen_other) = true;
    SCOPED_TRACE("image length " + std::to_string(image.size()));
    expect_image_file(read_file(out / "loader.elf"), image);
  }
  // Fails the test if 24 builds gave only one kind of length, which would leave one padding case
  // unchecked.
  EXPECT_TRUE(seen_multiple_of_four);
  EXPECT_TRUE(seen_other);
}

// Symbol values from the link map: "0x<address>  <name>" or
// "0x<address>  <name> = <expression>".
std::map<std::string, uint32_t> read_link_map(const fs::path& path) {
  const bytes contents = read_file(path);
  const std::string text(contents.begin(), contents.end());
  // The name must start with a letter or an underscore, so a map line that has a section's size
  // behind its address does not match.
  const std::regex line(R"(\n\s+0x([0-9a-f]+)\s+([A-Za-z_]\w*)(\s=|\n))");
  std::map<std::string, uint32_t> symbols;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    // The cast keeps the low 32 bits, so an address printed sign-extended to 64 bits,
    // 0xffffffff81800000, still gives 0x81800000. A name found twice keeps its last value.
    symbols[(*it)[2]] = static_cast<uint32_t>(std::stoull((*it)[1], nullptr, 16));
  }
  return symbols;
}

// The LZMA header is little-endian even though the image around it is big-endian. The top byte is
// widened first, as shifting it as an int could reach the sign bit.
uint32_t little_endian_word(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Decodes with the LZMA SDK. The stream starts with one properties byte, four of dictionary size
// and eight of length, and the data begins at 13; length counts this header too and must be at
// least 13. Only the low half of the size field is read.
bytes unpack(const uint8_t* stream, std::size_t length) {
  const uint32_t size = little_endian_word(stream + 5);
  bytes output(size);
  SizeT output_size = size;
  SizeT input_size = length - 13;
  ELzmaStatus status;
  const ISzAlloc allocator = {[](ISzAllocPtr, size_t n) { return std::malloc(n); },
                              [](ISzAllocPtr, void* p) { std::free(p); }};
  // The decoder takes the first five header bytes as its properties. LZMA_FINISH_ANY lets it stop
  // once the output is full, with or without an end marker.
  const SRes result = LzmaDecode(output.data(), &output_size, stream + 13, &input_size, stream,
                                 5, LZMA_FINISH_ANY, &status, &allocator);
  EXPECT_EQ(result, SZ_OK);
  // Cut to what was really produced, so a stream that ends early differs from the kernel in
  // length.
  output.resize(output_size);
  return output;
}

// Options for the build, and the values that the stream's header must then hold.
struct properties_case {
  std::vector<std::string> options;
  uint32_t lc, lp, pb, dictionary;
};

TEST_F(ImageBuild, LinksTheMemoryPlanByItsRules) {
  const properties_case cases[] = {
      // The 8388608 asked is longer than the kernel: the header holds the
      // kernel's length, as far back as any match can reach.
      {{}, 1, 2, 2, 70001},
      {{"--lc", "0", "--lp", "0", "--pb", "0", "--dictionary", "65536"}, 0, 0, 0, 65536},
      {{"--lc", "8", "--lp", "4", "--pb", "4", "--dictionary", "4096"}, 8, 4, 4, 4096},
  };
  const bytes kernel = generated_kernel(70001, 7);
  const fs::path kernel_path = put_kernel("the kernel.bin", kernel);
  for (const properties_case& c : cases) {
    SCOPED_TRACE("lc " + std::to_string(c.lc) + " lp " + std::to_string(c.lp));
    // The three cases differ in lc, so each gets a folder of its own.
    const fs::path out = folder_ / ("plan lc " + std::to_string(c.lc));
    const command_result result = build(kernel_path, out, c.options);
    ASSERT_EQ(result.exit_status, 0) << result.output;
    // Not const, because operator[] inserts 0 for a name the map lacks. A missing stream_start
    // would make the offset below 0x7E800000, which the ASSERT_LT then refuses.
    auto symbols = read_link_map(out / "loader.map");
    const bytes image = read_file(out / "loader.bin");

    EXPECT_EQ(symbols["startup"], link_address);
    EXPECT_EQ(symbols["image_end"], link_address + image.size());
    const uint32_t stream_offset = symbols["stream_start"] - link_address;
    ASSERT_LT(stream_offset + 13, image.size());
    // Rounds up to the next 32-byte line and stays put when the image already ends on one.
    EXPECT_EQ(symbols["zero_area_start"], (symbols["image_end"] + 31) & ~31u);
    EXPECT_EQ(symbols["zero_area_end"], symbols["zero_area_start"] + 32);
    EXPECT_EQ(symbols["loader_state"], symbols["zero_area_start"]);
    EXPECT_EQ(symbols["stack_top"], symbols["zero_area_end"] + 8192);
    // The two share an address: the stack grows down from it and the decoder's workspace grows up.
    EXPECT_EQ(symbols["decoder_workspace"], symbols["stack_top"]);
    EXPECT_EQ(symbols["kernel_load_address"], kernel_load_address);

    // The stream runs from stream_start to the image's end: its header holds
    // the chosen properties and the kernel's exact length, and it unpacks to
    // the kernel.
    const uint8_t* stream = image.data() + stream_offset;
    // All three properties share one byte. The default 1, 2, 2 gives (2 * 5 + 2) * 9 + 1 = 109,
    // and 8, 4, 4 gives 224, the largest valid value.
    EXPECT_EQ(stream[0], (c.pb * 5 + c.lp) * 9 + c.lc);
    EXPECT_EQ(little_endian_word(stream + 1), c.dictionary);
    EXPECT_EQ(little_endian_word(stream + 5), kernel.size());
    // The upper half of the 64-bit length, which unpack does not look at.
    EXPECT_EQ(little_endian_word(stream + 9), 0u);
    EXPECT_TRUE(unpack(stream, image.size() - stream_offset) == kernel);

    char workspace_end[16];
    // Works out the workspace's end anew from the decoder's own constants, at four bytes a word.
    // The literal coders double with each step of lc + lp: 3 gives 8 times the base count, 12
    // gives 4096 times.
    std::snprintf(workspace_end, sizeof workspace_end, "0x%08x",
                  symbols["stack_top"] +
                      4 * (DECODER_BASE_PROBABILITY_WORDS +
                           (DECODER_LITERAL_CODER_WORDS << (c.lc + c.lp))));
    EXPECT_NE(result.output.find("workspace end  " + std::string(workspace_end)),
              std::string::npos)
        << result.output;
  }
}

// One bad input with a part of the message it must cause. The kernel is named relative to the test
// folder, and the options are added to the usual command.
struct refusal_case {
  const char* what;
  const char* kernel;  // a file name in the test folder, or an absent one
  std::vector<std::string> options;
  const char* message;
};

TEST_F(ImageBuild, RefusesBadInputsAndLeavesThePreviousImageAlone) {
  const fs::path out = folder_ / "out";
  // A good image has to be in place first, or there would be nothing that a refused build could
  // damage.
  ASSERT_EQ(build(put_kernel("good.bin", generated_kernel(3000, 3)), out).exit_status, 0);
  const folder_snapshot previous = snapshot(out);
  ASSERT_EQ(names_in(previous), image_files);

  put_kernel("empty.bin", {});
  {
    // Sparse: the size is refused before a byte is read.
    std::ofstream(folder_ / "too long.bin").close();
    // One byte above the limit, so an off-by-one in the script's check would let it through.
    fs::resize_file(folder_ / "too long.bin", largest_kernel + 1);
  }
  // Incompressible bytes with a tiny dictionary: a kernel that fits, whose
  // stream and loader make a link area longer than the kernel area.
  put_kernel("incompressible.bin", generated_kernel(largest_kernel - 272608, 11, 0xFF));
  // The kernel's ELF file where its raw image belongs.
  bytes elf_kernel = generated_kernel(3000, 4);
  // The literal is split because E is a hexadecimal digit and would otherwise become part of the
  // \x escape.
  std::memcpy(elf_kernel.data(), "\x7F" "ELF", 4);
  put_kernel("vmlinux", elf_kernel);
  fs::create_directory(folder_ / "a folder");

  // Each number lies just outside its range: 4095 is one below the smallest dictionary and
  // 1073741825 one above 1 GiB. The huge dictionary is 2^64 + 1, which would wrap to 1 in 64-bit
  // arithmetic.
  const refusal_case cases[] = {
      {"missing kernel", "absent.bin", {}, "No such file or directory"},
      {"kernel a folder", "a folder", {}, "Is a directory"},
      {"empty kernel", "empty.bin", {}, "is empty"},
      {"kernel above the kernel area", "too long.bin", {}, "at most 24772608 bytes"},
      {"kernel an ELF file", "vmlinux", {}, "objcopy -O binary vmlinux vmlinux.bin"},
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
      // Numbers that the shell's arithmetic would read as octal, or not at
      // all, are refused before anything is built: one reading everywhere.
      {"lc with a leading zero", "good.bin", {"--lc", "08"}, "takes a decimal number"},
      {"lp with a leading zero", "good.bin", {"--lp", "01"}, "takes a decimal number"},
      {"dictionary with a leading zero", "good.bin", {"--dictionary", "08192"},
       "takes a decimal number"},
      {"dictionary that looks octal", "good.bin", {"--dictionary", "010000"},
       "takes a decimal number"},
      {"pb with a sign", "good.bin", {"--pb", "+2"}, "takes a decimal number"},
      {"lc with a space", "good.bin", {"--lc", " 1"}, "takes a decimal number"},
      {"empty lc", "good.bin", {"--lc", ""}, "takes a decimal number"},
      {"huge dictionary", "good.bin", {"--dictionary", "18446744073709551617"},
       "is out of range"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.what);
    const command_result result = build(folder_ / c.kernel, out, c.options);
    EXPECT_EQ(result.exit_status, 1) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    // Compared after each case and not once at the end, so the trace names the case that changed
    // the folder.
    EXPECT_TRUE(snapshot(out) == previous) << "OUT changed";
  }
}

TEST_F(ImageBuild, BuildsTheLargestKernelThatFits) {
  // Zeros, sparse: quick to write and to pack, and a stream short enough that
  // the link area fits easily; the length is the limit under test.
  const fs::path kernel = folder_ / "largest.bin";
  // Creates an empty file that resize_file then extends; the added bytes read as zeros.
  std::ofstream(kernel).close();
  fs::resize_file(kernel, largest_kernel);
  const fs::path out = folder_ / "largest";
  const command_result result = build(kernel, out);
  ASSERT_EQ(result.exit_status, 0) << result.output;
  EXPECT_NE(result.output.find("kernel         0x80060000 - 0x81800000  24772608 bytes"),
            std::string::npos)
      << result.output;

  const bytes image = read_file(out / "loader.bin");
  const uint32_t stream_offset = read_link_map(out / "loader.map")["stream_start"] - link_address;
  ASSERT_LT(stream_offset + 13, image.size());
  const bytes unpacked = unpack(image.data() + stream_offset, image.size() - stream_offset);
  // The length is checked on its own because all_of is also true for an empty output.
  EXPECT_EQ(unpacked.size(), largest_kernel);
  EXPECT_TRUE(std::all_of(unpacked.begin(), unpacked.end(), [](uint8_t b) { return b == 0; }));
}

// An object an earlier build left behind, of a source since removed, is not
// linked: here it defines the entry a second time, which ld would refuse.
TEST_F(ImageBuild, LinksTheTargetsListedObjectsAndNoOther) {
  const fs::path kernel = put_kernel("kernel.bin", generated_kernel(3000, 3));
  // The reference image, linked from the untouched target folder.
  ASSERT_EQ(build(kernel, folder_ / "from the target").exit_status, 0);

  const fs::path objects = folder_ / "target objects";
  // Works on a copy, since the test adds and deletes objects and the real target folder serves the
  // other tests.
  fs::copy(LOADER_TARGET_DIR, objects, fs::copy_options::recursive);
  fs::create_directories(objects / "removed");
  fs::copy_file(objects / "startup" / "startup.o", objects / "removed" / "old_startup.o");
  const command_result result = build(kernel, folder_ / "with a stray object", {}, objects);
  ASSERT_EQ(result.exit_status, 0) << result.output;
  // Equal bytes show that the stray object neither broke the link nor left anything in the image.
  EXPECT_EQ(read_file(folder_ / "with a stray object" / "loader.bin"),
            read_file(folder_ / "from the target" / "loader.bin"));

  // The opposite case: an object that is on the list but absent must stop the build before it
  // makes its output folder.
  fs::remove(objects / "console" / "console.o");
  const command_result missing = build(kernel, folder_ / "missing object", {}, objects);
  EXPECT_NE(missing.exit_status, 0);
  EXPECT_NE(missing.output.find("console/console.o' is missing; build the target first"),
            std::string::npos)
      << missing.output;
  EXPECT_FALSE(fs::exists(folder_ / "missing object"));
}

TEST_F(ImageBuild, NeverRemovesWhatItDidNotMake) {
  // Each case runs from a folder of its own that stands for the user's
  // checkout; nothing in it but what the build makes may change.
  struct case_row {
    const char* what;
    const char* kernel;  // relative to the checkout
    std::string out;     // relative to the checkout, or absolute
    int exit_status;
    const char* message;
  };
  // The first two cases must succeed although their names look like options. The last two name
  // places where no folder can be made and must fail with a message that names OUT.
  const case_row cases[] = {
      {"OUT and KERNEL beginning with '-'", "-kernel.bin", "-out", 0, "image: -out/loader.elf"},
      {"OUT nested below names beginning with '-'", "-kernel.bin", "-a/-b", 0,
       "image: -a/-b/loader.elf"},
      {"OUT a folder nobody can write into", "-kernel.bin", "/proc", 1, "OUT '/proc'"},
      {"OUT below a file", "-kernel.bin", "notes.txt/out", 1,
       "OUT 'notes.txt/out' cannot be made"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const case_row& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path checkout = folder_ / ("checkout " + std::to_string(i));
    fs::create_directories(checkout / "src");
    write_file(checkout / "notes.txt", {'k', 'e', 'e', 'p'});
    write_file(checkout / "src" / "main.c", {'i', 'n', 't'});
    write_file(checkout / c.kernel, generated_kernel(3000, 5));
    const folder_snapshot before = snapshot(checkout);

    // Does not use build(), because the names must stay relative and begin with '-' as a user
    // would type them, and the current folder must be the checkout itself.
    std::vector<std::string> command = {"env", "-C", checkout.string(), "bash",
                                        IMAGE_BUILD_SCRIPT, "--kernel", c.kernel,
                                        "--out", c.out, "--objects", LOADER_TARGET_DIR,
                                        "--packer", LZMA_PACK};
    const command_result result = run_command(command);
    EXPECT_EQ(result.exit_status, c.exit_status) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;

    // What a successful build may add is taken out of this snapshot, and the rest must equal the
    // earlier one. After a failure nothing is taken out, so any leftover shows.
    folder_snapshot after = snapshot(checkout);
    if (c.exit_status == 0) {
      const fs::path out = c.out;
      for (const std::string& name : image_files) {
        EXPECT_EQ(after.erase((out / name).string()), 1u) << name;
      }
      // Walks from OUT up to its first component: "-a/-b", then "-a", then the empty path that
      // ends the loop. A successful case needs a relative OUT, since the parent of "/" is "/"
      // again.
      for (fs::path folder = out; !folder.empty(); folder = folder.parent_path()) {
        EXPECT_EQ(after.erase(folder.string()), 1u) << folder;
      }
    }
    EXPECT_EQ(names_in(after), names_in(before));
    EXPECT_TRUE(after == before) << "the checkout changed";
  }
}

TEST_F(ImageBuild, MakesOutOnlyWhenTheBuildSucceeds) {
  const fs::path kernel = put_kernel("kernel.bin", generated_kernel(3000, 6));
  const fs::path empty = put_kernel("empty.bin", {});
  const fs::path out = folder_ / "new" / "deeper" / "out";

  // The refused build runs first, while no part of the path exists, so even an empty parent folder
  // left behind would be noticed.
  const command_result refused = build(empty, out);
  EXPECT_EQ(refused.exit_status, 1) << refused.output;
  EXPECT_FALSE(fs::exists(folder_ / "new"));

  const command_result built = build(kernel, out);
  ASSERT_EQ(built.exit_status, 0) << built.output;
  // The full list also shows that no work folder or other file stays beside the image.
  EXPECT_EQ(names_in(snapshot(folder_ / "new")),
            (std::vector<std::string>{"deeper", "deeper/out", "deeper/out/loader.bin",
                                      "deeper/out/loader.elf", "deeper/out/loader.map"}));
}

TEST_F(ImageBuild, ReplacesTheThreeFilesTogetherOrNotAtAll) {
  const fs::path old_kernel = put_kernel("old.bin", generated_kernel(3000, 7));
  const fs::path new_kernel = put_kernel("new.bin", generated_kernel(5000, 8));
  {
    SCOPED_TRACE("a folder where loader.bin belongs");
    const fs::path out = folder_ / "folder in the way";
    ASSERT_EQ(build(old_kernel, out).exit_status, 0);
    fs::remove(out / "loader.bin");
    fs::create_directory(out / "loader.bin");
    // A file inside the folder makes its removal visible, and a plain rmdir could not delete it.
    write_file(out / "loader.bin" / "notes", {'x'});
    const folder_snapshot before = snapshot(out);
    const command_result result = build(new_kernel, out);
    EXPECT_EQ(result.exit_status, 1) << result.output;
    EXPECT_NE(result.output.find("loader.bin' is not a file"), std::string::npos)
        << result.output;
    EXPECT_TRUE(snapshot(out) == before) << "OUT changed";
  }
  {
    SCOPED_TRACE("the last move fails");
    const fs::path out = folder_ / "last move fails";
    ASSERT_EQ(build(old_kernel, out).exit_status, 0);
    const folder_snapshot before = snapshot(out);
    // Declared outside the inner block, so the result outlives the lock and the comparison runs
    // after the flag is gone.
    command_result result;
    {
      const immutable_entry locked(out / "loader.elf");
      // Skipping returns from the whole test, but the destructor still runs, and failures from the
      // first part stay recorded.
      if (!locked.set()) GTEST_SKIP() << "chattr +i does not work here";
      result = build(new_kernel, out);
    }
    EXPECT_EQ(result.exit_status, 1) << result.output;
    // Files already replaced when the locked one failed must have their old contents back.
    EXPECT_TRUE(snapshot(out) == before) << "OUT holds a mix of old and new files";
  }
}

TEST_F(ImageBuild, RefusesAWorkFolderItCannotMakeAndNamesOut) {
  // An existing folder the build may not write into.
  const fs::path out = folder_ / "locked";
  fs::create_directory(out);
  const fs::path kernel = put_kernel("kernel.bin", generated_kernel(3000, 9));
  // Covers the whole test folder and not just OUT, so a work folder left next to OUT is found as
  // well.
  const folder_snapshot before = snapshot(folder_);
  command_result result;
  {
    const immutable_entry locked(out);
    if (!locked.set()) GTEST_SKIP() << "chattr +i does not work here";
    result = build(kernel, out);
  }
  EXPECT_EQ(result.exit_status, 1) << result.output;
  EXPECT_NE(result.output.find("OUT '" + out.string() + "': no work folder can be made"),
            std::string::npos)
      << result.output;
  EXPECT_TRUE(snapshot(folder_) == before);
}

// liblzma sizes its memory by the header's dictionary; a limit shows whether
// the header asks for more than the kernel needs.
bool liblzma_decodes_within(const uint8_t* stream, std::size_t length, const bytes& expected,
                            uint64_t memory_limit) {
  lzma_stream decoder = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&decoder, memory_limit) != LZMA_OK) return false;
  // The 16 spare bytes let a stream that unpacks to more than the kernel show itself by its
  // length.
  bytes output(expected.size() + 16);
  decoder.next_in = stream;
  decoder.avail_in = length;
  decoder.next_out = output.data();
  decoder.avail_out = output.size();
  // LZMA_FINISH says that all input is present, so LZMA_STREAM_END is the only result of a
  // complete stream. Going over the memory limit gives an error code here and so returns false.
  const lzma_ret result = lzma_code(&decoder, LZMA_FINISH);
  output.resize(output.size() - decoder.avail_out);
  // Frees the decoder's memory on success and on failure alike, as the result is judged only
  // afterwards.
  lzma_end(&decoder);
  return result == LZMA_STREAM_END && output == expected;
}

TEST_F(ImageBuild, DictionaryFollowsTheKernelsLength) {
  // A 1 GiB dictionary asked for a 69 KB kernel, with the build's address
  // space capped far below it.
  const bytes kernel = generated_kernel(70000, 10);
  const fs::path kernel_path = put_kernel("small kernel.bin", kernel);
  const fs::path out = folder_ / "big dictionary";
  // prlimit stands before bash, so the script and the packer it starts inherit the cap of 512 MiB,
  // half of the dictionary asked for.
  const command_result result =
      run_command({"env", "-C", current_folder_.string(), "prlimit", "--as=536870912", "--",
                   "bash", IMAGE_BUILD_SCRIPT, "--kernel",
                   kernel_path.string(), "--out", out.string(), "--objects", LOADER_TARGET_DIR,
                   "--packer", LZMA_PACK, "--dictionary", "1073741824"});
  ASSERT_EQ(result.exit_status, 0) << result.output;
  EXPECT_NE(result.output.find("dictionary 70000, asked 1073741824)"), std::string::npos)
      << result.output;

  const bytes image = read_file(out / "loader.bin");
  const uint32_t stream_offset = read_link_map(out / "loader.map")["stream_start"] - link_address;
  const uint8_t* stream = image.data() + stream_offset;
  EXPECT_EQ(little_endian_word(stream + 1), kernel.size());
  // 4 MiB is far above what a 70000-byte dictionary takes and far below 1 GiB, so decoding within
  // it shows that the header holds the small value.
  EXPECT_TRUE(liblzma_decodes_within(stream, image.size() - stream_offset, kernel, 4 << 20));

  // A kernel at least as long as the dictionary keeps the one asked for.
  const command_result long_kernel = build(kernel_path, folder_ / "small dictionary",
                                           {"--dictionary", "65536"});
  ASSERT_EQ(long_kernel.exit_status, 0) << long_kernel.output;
  // The closing parenthesis right behind the number matters: when the size was reduced, the report
  // goes on with the value asked for.
  EXPECT_NE(long_kernel.output.find("dictionary 65536)"), std::string::npos)
      << long_kernel.output;
}

TEST_F(ImageBuild, PackerGivesTheSystemsReasonForAnUnreadableKernel) {
  // Root reads any file, so the packer runs as nobody when the test is root.
  const fs::path kernel = put_kernel("unreadable.bin", generated_kernel(3000, 12));
  // No permission for anyone, the owner included; only a privileged process can still open the
  // file.
  ASSERT_EQ(chmod(kernel.c_str(), 0), 0);
  std::vector<std::string> command;
  std::string packer = LZMA_PACK;
  if (geteuid() == 0) {
    // The copy and the folder must be reachable by nobody.
    packer = (folder_ / "lzma_pack").string();
    fs::copy_file(LZMA_PACK, packer);
    ASSERT_EQ(chmod(packer.c_str(), 0755), 0);
    // Execute without read lets other users pass through the folder to a name they know, but not
    // list it.
    ASSERT_EQ(chmod(folder_.c_str(), 0711), 0);
    // User, group and supplementary groups are all dropped before the packer starts, so none of
    // root's rights are left to open the kernel.
    command = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  // Calls the packer directly with its input and output paths, so the message checked is its own
  // and not one from the build script.
  command.insert(command.end(), {packer, kernel.string(), (folder_ / "stream").string()});
  const command_result result = run_command(command);
  EXPECT_EQ(result.exit_status, 1) << result.output;
  EXPECT_NE(result.output.find("unreadable.bin': Permission denied"), std::string::npos)
      << result.output;
}

}  // namespace
