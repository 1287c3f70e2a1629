// Writes LZMA-alone streams (13-byte header, then the range-coded data) with
// the LZMA SDK's encoder, tuned for the smallest stream rather than for speed.
#ifndef IMAGE_LZMA_ALONE_ENCODER_H
#define IMAGE_LZMA_ALONE_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

struct lzma_alone_settings {
  uint32_t lc = 1;  // 0 to 8
  uint32_t lp = 2;  // 0 to 4
  uint32_t pb = 2;  // 0 to 4
  // The farthest the encoder may look back, 4096 to 1073741824. An input
  // shorter than that is its own limit: see lzma_alone_dictionary_size.
  uint32_t dictionary_size = 8388608;
  bool end_marker = false;
  // The header's 64-bit size field. Left empty, it holds the input's exact
  // length; tests set other values (the all-ones "unknown" value, a wrong size).
  std::optional<uint64_t> header_size;
  // Called now and then with the input bytes taken and the stream bytes
  // written so far (the 13 header bytes not counted). It must not throw: the
  // SDK's C code lies between it and the caller.
  std::function<void(uint64_t bytes_in, uint64_t bytes_out)> progress;
};

// Refused settings, or a failure inside the SDK's encoder.
struct lzma_alone_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr std::size_t lzma_alone_header_size = 13;

// The properties byte: (pb * 5 + lp) * 9 + lc.
uint8_t lzma_alone_properties_byte(uint32_t lc, uint32_t lp, uint32_t pb);

// The dictionary the encoder uses and the header holds: the one asked for,
// or the input's length (at least 4096) when the input is shorter. No
// distance reaches further back than the input, and decoders size their
// memory by the header, so neither the encoder's memory nor theirs grows
// past what the input needs.
uint32_t lzma_alone_dictionary_size(uint32_t asked, std::size_t input_size);

// The whole stream for data[0..size): header, then the range-coded data.
std::vector<uint8_t> lzma_alone_encode(const uint8_t* data, std::size_t size,
                                       const lzma_alone_settings& settings);

inline std::vector<uint8_t> lzma_alone_encode(
    const std::vector<uint8_t>& data, const lzma_alone_settings& settings) {
  return lzma_alone_encode(data.data(), data.size(), settings);
}

#endif
