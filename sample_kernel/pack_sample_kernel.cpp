// Host tool: appends the padding header, the padding and the checksum to the
// sample kernel's code, giving the raw kernel image the loader carries.
//   pack_sample_kernel CODE_BIN PADDING_LENGTH OUT_BIN [SEED]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/board_constants.h"
#include "sample_kernel/padding_generator.h"
#include "sample_kernel/sample_image.h"

namespace {

// Builds the kernel image whole in memory and writes it out only once it is complete. main reads
// the code, checks the total size against the room below the kernel's stack, then fills in the
// header, the padding and last the checksum over all bytes before it. The seed and length stored
// in the header are the ones that feed the padding generator, so the kernel can repeat the same
// bytes from them. Wrong usage returns 2; the other errors return 1 through fail.
bool parse_u32(const char* text, uint32_t& value) {
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x10" reads as 16 and "010" as 8.
  const unsigned long long parsed = std::strtoull(text, &end, 0);
  // end == text catches a text without digits, *end one with a tail, such as "12k".
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' ||
      parsed > 0xFFFFFFFFull) {
    return false;
  }
  value = static_cast<uint32_t>(parsed);
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "pack_sample_kernel: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: pack_sample_kernel CODE_BIN PADDING_LENGTH OUT_BIN [SEED]\n");
    return 2;
  }
  const std::string code_path = argv[1];
  const std::string out_path = argv[3];
  uint32_t padding_length = 0;
  uint32_t seed = 1;
  if (!parse_u32(argv[2], padding_length)) return fail("bad padding length '" + std::string(argv[2]) + "'");
  if (argc == 5 && !parse_u32(argv[4], seed)) return fail("bad seed '" + std::string(argv[4]) + "'");

  std::ifstream code_file(code_path, std::ios::binary);
  if (!code_file) return fail("cannot read " + code_path);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(code_file)),
                             std::istreambuf_iterator<char>());
  if (image.empty() || image.size() % 4 != 0) {
    return fail(code_path + " is not a whole number of words");
  }

  // Summed in 64 bits: a padding length near 0xFFFFFFFF would wrap a 32-bit sum and slip under the
  // limit.
  const uint64_t total = image.size() + uint64_t{sample_image::header_length} +
                         padding_length + sample_image::checksum_length;
  // 0x81800000 - 0x80060000 - 0x10000 = 0x1790000 bytes.
  const uint64_t limit = KERNEL_AREA_SIZE - sample_image::scratch_length;
  if (total > limit) {
    return fail("an image of " + std::to_string(total) +
                " bytes would reach the kernel's stack; the limit is " +
                std::to_string(limit));
  }

  const size_t header = image.size();
  // resize can move the buffer, so pointers into image are taken only after it.
  image.resize(total);
  sample_image::write_be32(&image[header], sample_image::padding_magic);
  sample_image::write_be32(&image[header + 4], padding_length);
  sample_image::write_be32(&image[header + 8], seed);

  padding::generator generator(seed, padding_length);
  uint8_t chunk[padding::max_chunk_length];
  size_t position = header + sample_image::header_length;
  const size_t padding_end = position + padding_length;
  while (position < padding_end) {
    const uint32_t length = generator.next_chunk(chunk);
    // The last chunk is cut to fit: with 10 bytes left, a chunk of 40 gives 10. A padding length
    // of 0 skips the loop.
    const size_t take = std::min<size_t>(length, padding_end - position);
    std::memcpy(&image[position], chunk, take);
    position += take;
  }
  sample_image::write_be32(
      &image[padding_end],
      sample_image::crc32_update(0, image.data(), static_cast<uint32_t>(padding_end)));

  // Written aside and renamed, so a failed run leaves no partial kernel.
  const std::string partial = out_path + ".partial";
  {
    // The inner block closes the file before it is renamed.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    // The flush brings out a late write error that the destructor would swallow; a failed open
    // shows here too.
    if (!out.flush()) {
      std::remove(partial.c_str());
      return fail("cannot write " + partial);
    }
  }
  if (std::rename(partial.c_str(), out_path.c_str()) != 0) {
    std::remove(partial.c_str());
    return fail("cannot write " + out_path);
  }
  return 0;
}
