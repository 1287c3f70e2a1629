// Any stream behind an accepted header must end in success or data error,
// write nothing outside [load address, load address + output size) and read
// nothing at or past the end of the image. Every area is a heap block of
// exactly its own size, so the address sanitizer sees any step outside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "loader/kernel_unpacking.h"
#include "loader/loader_state.h"
#include "loader/memory_plan.h"
#include "loader/stream_header.h"

namespace {

// Larger header sizes are cut to this, so a stream with an end marker and an
// unknown size still decodes.
constexpr uint32_t largest_output = 1u << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < stream_header_size) return -1;

  std::unique_ptr<uint8_t[]> stream(new uint8_t[size]);
  std::memcpy(stream.get(), data, size);
  uint32_t header_size = 0;
  for (int i = 0; i < 4; ++i) header_size |= uint32_t{stream[5 + i]} << (8 * i);
  if (header_size > largest_output) {
    for (int i = 0; i < 4; ++i) stream[5 + i] = static_cast<uint8_t>(largest_output >> (8 * i));
  }

  stream_start = stream.get();
  image_end = stream.get() + size;
  loader_state = {};
  if (read_stream_header() == header_result::rejected) return -1;

  const uint32_t output_size = loader_state.output_size;
  std::unique_ptr<uint8_t[]> kernel(new uint8_t[output_size]);
  std::unique_ptr<uint32_t[]> workspace(
      new uint32_t[decoder_workspace_words(loader_state.lc, loader_state.lp)]);
  kernel_load_address = kernel.get();
  stack_top = decoder_workspace = workspace.get();

  const loader_state_record before = loader_state;
  const unpack_result result = unpack_kernel();
  if (result != unpack_result::success && result != unpack_result::data_error) std::abort();
  if (loader_state.read_position != before.read_position ||
      loader_state.remaining_count != before.remaining_count ||
      loader_state.workspace_address != workspace.get()) {
    std::abort();
  }
  return 0;
}
