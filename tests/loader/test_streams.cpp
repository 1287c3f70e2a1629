/*
 * Builds seeded, compressible input, turns it into LZMA-alone streams with two encoders, and
 * decodes such streams with liblzma for comparison. Both liblzma paths hand over the whole input
 * and a preallocated output buffer in one lzma_code call, so only LZMA_STREAM_END counts as
 * success. The encoding path ends by patching the stream's header through set_header_size.
 */
#include "tests/loader/test_streams.h"

#include <lzma.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

std::vector<uint8_t> kernel_like_bytes(std::size_t size, uint32_t seed) {
  static const char* const words[] = {"kernel ", "loader ", "mips ", "cache ",
                                      "line\n", "0x80060000 ", "boot ", "lzma "};
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes;
  // Whole words are appended, so the loop can overshoot; the resize afterwards cuts the bytes to
  // the exact size. The odd bytes mixed in stay below 0xA0.
  while (bytes.size() < size) {
    const char* word = words[random() % 8];
    bytes.insert(bytes.end(), word, word + std::strlen(word));
    if (random() % 4 == 0) bytes.push_back(static_cast<uint8_t>(random() % 0xA0));
  }
  bytes.resize(size);
  return bytes;
}

std::vector<uint8_t> sdk_stream(const std::vector<uint8_t>& data,
                                lzma_alone_settings settings) {
  return lzma_alone_encode(data, settings);
}

void set_header_size(std::vector<uint8_t>& stream, uint64_t size) {
  // The field follows one property byte and a four-byte dictionary size, lowest byte first: 0x1234
  // puts 0x34 at index 5 and 0x12 at index 6. The stream must already hold 13 bytes.
  for (int i = 0; i < 8; ++i) stream[5 + i] = static_cast<uint8_t>(size >> (8 * i));
}

std::vector<uint8_t> liblzma_stream(const std::vector<uint8_t>& data,
                                    uint32_t lc, uint32_t lp, uint32_t pb,
                                    bool keep_unknown_size) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("liblzma preset");
  options.lc = lc;
  options.lp = lp;
  options.pb = pb;
  options.dict_size = 1u << 20;
  lzma_stream encoder = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&encoder, &options) != LZMA_OK) {
    throw std::runtime_error("liblzma refuses these properties");
  }
  std::vector<uint8_t> stream(data.size() + data.size() / 2 + 1024);
  encoder.next_in = data.data();
  encoder.avail_in = data.size();
  encoder.next_out = stream.data();
  encoder.avail_out = stream.size();
  if (lzma_code(&encoder, LZMA_FINISH) != LZMA_STREAM_END) {
    lzma_end(&encoder);
    throw std::runtime_error("liblzma encoding failed");
  }
  stream.resize(stream.size() - encoder.avail_out);
  lzma_end(&encoder);
  // The encoder leaves this field all ones, meaning unknown, and closes the stream with an end
  // marker; the marker stays after the patch.
  if (!keep_unknown_size) set_header_size(stream, data.size());
  return stream;
}

liblzma_result liblzma_decode(const std::vector<uint8_t>& stream,
                              std::size_t output_limit) {
  lzma_stream decoder = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&decoder, UINT64_MAX) != LZMA_OK) return {false, {}};
  // The spare byte lets output beyond the limit show as a longer result.
  std::vector<uint8_t> output(output_limit + 1);
  decoder.next_in = stream.data();
  decoder.avail_in = stream.size();
  decoder.next_out = output.data();
  decoder.avail_out = output.size();
  const lzma_ret ret = lzma_code(&decoder, LZMA_FINISH);
  output.resize(output.size() - decoder.avail_out);
  lzma_end(&decoder);
  return {ret == LZMA_STREAM_END, output};
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}
