// How a sample kernel image is laid out, shared by the kernel that checks
// itself and the host tool that packs it:
//   code and read-only data, from the first byte (sample_code_end ends it)
//   padding header: magic, padding length, seed (big-endian words)
//   padding: padding::generator's bytes for that seed and length
//   checksum: CRC-32 of every byte before it (big-endian)
#ifndef SAMPLE_KERNEL_SAMPLE_IMAGE_H
#define SAMPLE_KERNEL_SAMPLE_IMAGE_H

#include <stdint.h>

namespace sample_image {

constexpr uint32_t padding_magic = 0x53504144u;  // "SPAD"
constexpr uint32_t header_length = 12;
constexpr uint32_t checksum_length = 4;
// The kernel's stack lies in the top of the kernel area, outside its image.
constexpr uint32_t scratch_length = 0x10000;

inline uint32_t read_be32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 |
         static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

inline void write_be32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

struct crc_table {
  uint32_t entries[256];
};

constexpr crc_table make_crc_table() {
  crc_table table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    }
    table.entries[i] = value;
  }
  return table;
}

// Built at compile time: the kernel has no writable data to build it into.
inline constexpr crc_table crc_entries = make_crc_table();

// CRC-32 (the zlib one); start with 0 and chain calls over consecutive runs.
inline uint32_t crc32_update(uint32_t crc, const uint8_t* bytes,
                             uint32_t length) {
  crc = ~crc;
  for (uint32_t i = 0; i < length; ++i) {
    crc = crc_entries.entries[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

}  // namespace sample_image

#endif
