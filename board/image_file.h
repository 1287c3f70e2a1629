// The boot firmware's view of an image file: an ELF32 big-endian MIPS
// executable with one loadable segment.
#ifndef BOARD_IMAGE_FILE_H
#define BOARD_IMAGE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace board {

struct loadable_image {
  uint32_t segment_address = 0;  // p_vaddr
  uint32_t memory_size = 0;      // p_memsz
  uint32_t entry = 0;            // e_entry
  std::vector<uint8_t> bytes;    // the segment's file bytes
};

// Both throw image_error naming what is wrong; the caller names the file.
loadable_image read_image_file(const std::vector<uint8_t>& file);
std::vector<uint8_t> read_file(const std::string& path);

}  // namespace board

#endif
