/*
 * Turns a file on disk into the single loadable segment of a boot image. read_file collects the
 * bytes of a regular file; read_image_file then checks them step by step: magic, header length,
 * kind of file, program header table, segment, entry. The order matters, because each check makes
 * the reads after it legal. Whatever fails leaves as an image_error.
 */
#include "board/image_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "board/board.h"

namespace board {
namespace {

// Does no bounds check: the caller must already know that offset + size lies inside the file.
// Bytes 00 08 give 8.
uint32_t big_endian(const std::vector<uint8_t>& file, size_t offset, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value = value << 8 | file[offset + i];
  return value;
}

// Only offsets and widths come from the host's ELF structs, so host byte order and alignment don't
// matter.
#define FIELD(file, base, type, member) \
  big_endian(file, (base) + offsetof(type, member), sizeof(type::member))

}  // namespace

loadable_image read_image_file(const std::vector<uint8_t>& file) {
  if (file.size() < SELFMAG || file[EI_MAG0] != ELFMAG0 || file[EI_MAG1] != ELFMAG1 ||
      file[EI_MAG2] != ELFMAG2 || file[EI_MAG3] != ELFMAG3) {
    throw image_error("not an ELF file");
  }
  if (file.size() < sizeof(Elf32_Ehdr)) {
    throw image_error("truncated: " + std::to_string(file.size()) + " bytes, shorter than an ELF header");
  }
  if (file[EI_CLASS] != ELFCLASS32 || file[EI_DATA] != ELFDATA2MSB) {
    throw image_error("not a 32-bit big-endian ELF file");
  }
  if (FIELD(file, 0, Elf32_Ehdr, e_machine) != EM_MIPS) throw image_error("not a MIPS image");
  if (FIELD(file, 0, Elf32_Ehdr, e_type) != ET_EXEC) throw image_error("not an executable");

  uint32_t program_headers = FIELD(file, 0, Elf32_Ehdr, e_phoff);
  uint32_t entry_size = FIELD(file, 0, Elf32_Ehdr, e_phentsize);
  uint32_t count = FIELD(file, 0, Elf32_Ehdr, e_phnum);
  // Comparing the table's start with the file size first keeps the subtraction from wrapping.
  // Entries longer than Elf32_Phdr pass, so the loop steps by entry_size.
  if (count == 0 || entry_size < sizeof(Elf32_Phdr) || program_headers > file.size() ||
      uint64_t{count} * entry_size > file.size() - program_headers) {
    throw image_error("program headers lie outside the file");
  }

  loadable_image image;
  unsigned loadable = 0;
  for (uint32_t i = 0; i < count; ++i) {
    size_t header = program_headers + size_t{i} * entry_size;
    if (FIELD(file, header, Elf32_Phdr, p_type) != PT_LOAD) continue;
    if (++loadable > 1) throw image_error("more than one loadable segment");
    uint32_t offset = FIELD(file, header, Elf32_Phdr, p_offset);
    uint32_t file_size = FIELD(file, header, Elf32_Phdr, p_filesz);
    image.segment_address = FIELD(file, header, Elf32_Phdr, p_vaddr);
    image.memory_size = FIELD(file, header, Elf32_Phdr, p_memsz);
    // Written as a subtraction so that offset + file_size cannot wrap. In a 1000-byte file, offset
    // 900 leaves 100 bytes, and a file_size of 200 is refused.
    if (offset > file.size() || file_size > file.size() - offset) {
      throw image_error("the loadable segment lies outside the file");
    }
    if (file_size == 0 || image.memory_size < file_size) {
      throw image_error("the loadable segment holds no bytes or is shorter in memory than in the file");
    }
    image.bytes.assign(file.begin() + offset, file.begin() + offset + file_size);
  }
  if (loadable == 0) throw image_error("no loadable segment");

  image.entry = FIELD(file, 0, Elf32_Ehdr, e_entry);
  // One unsigned comparison covers both ends: an entry 4 below the segment address wraps to
  // 0xFFFFFFFC and is refused. The bound is the file bytes, so an entry in the memory-only tail
  // fails too.
  if (image.entry - image.segment_address >= image.bytes.size()) {
    throw image_error("the entry lies outside the loadable segment");
  }
  if (image.entry % 4 != 0) throw image_error("the entry is not word-aligned");
  return image;
}

std::vector<uint8_t> read_file(const std::string& path) {
  // Reads errno when called, so call it straight after the failing system call.
  auto failure = [](const char* what) { return image_error(std::string(what) + ": " + std::strerror(errno)); };
  int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) throw failure("cannot open");
  struct closer {
    int descriptor;
    ~closer() { close(descriptor); }
  } closing{descriptor};

  // A device or a pipe may never end; an image file is a plain file.
  struct stat status {};
  if (fstat(descriptor, &status) != 0) throw failure("cannot read");
  if (S_ISDIR(status.st_mode)) throw image_error("a directory, not an image file");
  if (!S_ISREG(status.st_mode)) throw image_error("not a regular file");

  std::vector<uint8_t> bytes;
  uint8_t buffer[1 << 16];
  for (;;) {
    ssize_t got = read(descriptor, buffer, sizeof buffer);
    // A signal interrupted the read before it delivered data, so it is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw failure("cannot read");
    if (got == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
}

}  // namespace board
