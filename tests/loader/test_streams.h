// Streams for the loader's tests: from the SDK encoder (through the image
// build's stream writer) and from liblzma, and liblzma as the reference
// decoder.
#ifndef TESTS_LOADER_TEST_STREAMS_H
#define TESTS_LOADER_TEST_STREAMS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/lzma_alone_encoder.h"

// Text-like bytes with repeats, never holding the fake kernel area's fill.
std::vector<uint8_t> kernel_like_bytes(std::size_t size, uint32_t seed);

std::vector<uint8_t> sdk_stream(const std::vector<uint8_t>& data,
                                lzma_alone_settings settings);

// liblzma's LZMA-alone encoder, with the exact size written into the header.
std::vector<uint8_t> liblzma_stream(const std::vector<uint8_t>& data,
                                    uint32_t lc, uint32_t lp, uint32_t pb,
                                    bool keep_unknown_size = false);

// liblzma's LZMA-alone decoder; empty with ok false when it refuses.
struct liblzma_result {
  bool ok;
  std::vector<uint8_t> bytes;
};
liblzma_result liblzma_decode(const std::vector<uint8_t>& stream,
                              std::size_t output_limit);

std::vector<uint8_t> read_file(const std::string& path);

// Overwrites the header's 64-bit size field.
void set_header_size(std::vector<uint8_t>& stream, uint64_t size);

#endif
