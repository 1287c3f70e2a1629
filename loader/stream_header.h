// The compressed kernel stream's 13-byte LZMA-alone header.
#ifndef LOADER_STREAM_HEADER_H
#define LOADER_STREAM_HEADER_H

#include <stdint.h>

constexpr uint32_t stream_header_size = 13;

enum class header_result { accepted, rejected };

// Moves one byte from the remaining count to the read position and returns
// it (0 to 255). Tests nothing: the header is always there.
uint32_t next_stream_byte();

// Points the loader state at the stream, reads all 13 header bytes, stores
// the output size and, when the properties byte is below 225, lc, lp and pb.
header_result read_stream_header();

#endif
