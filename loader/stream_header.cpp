#include "loader/stream_header.h"

#include "LzmaDec.h"
#include "loader/loader_state.h"
#include "loader/memory_plan.h"

uint32_t next_stream_byte() {
  --loader_state.remaining_count;
  return *loader_state.read_position++;
}

header_result read_stream_header() {
  loader_state.read_position = stream_start;
  loader_state.remaining_count = static_cast<uint32_t>(image_end - stream_start);

  uint8_t properties_block[LZMA_PROPS_SIZE];
  for (uint8_t& byte : properties_block) {
    byte = static_cast<uint8_t>(next_stream_byte());
  }

  uint32_t output_size = 0;
  for (uint32_t shift = 0; shift < 32; shift += 8) {
    output_size |= next_stream_byte() << shift;
  }
  loader_state.output_size = output_size;

  // The high half of the 64-bit size: read past, never looked at.
  for (int i = 0; i < 4; ++i) next_stream_byte();

  // The SDK's routine also stores a dictionary size into its record, even
  // when it refuses the byte, so it works on a record of its own and only an
  // accepted split reaches the loader state.
  CLzmaProps properties;
  if (LzmaProps_Decode(&properties, properties_block, LZMA_PROPS_SIZE) != SZ_OK) {
    return header_result::rejected;
  }
  loader_state.lc = properties.lc;
  loader_state.lp = properties.lp;
  loader_state.pb = properties.pb;
  return header_result::accepted;
}
