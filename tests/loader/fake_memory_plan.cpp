/*
 * Points the loader's memory plan globals at buffers owned by one object, so that loader code runs
 * unchanged on the host. The constructor fills the buffers, finds an aligned load address, then
 * sets the globals and clears the loader state; the destructor takes all of that back. Since the
 * globals are shared, plans must not overlap in time: destroying an older one would null the
 * addresses of a newer one. The checking methods compare against the fill patterns.
 */
#include "tests/loader/fake_memory_plan.h"

#include <algorithm>
#include <cstring>

#include "loader/loader_state.h"
#include "loader/memory_plan.h"

namespace {

constexpr std::size_t guard_words = fake_memory_plan::guard_size / 4;

}  // namespace

fake_memory_plan::fake_memory_plan(const std::vector<uint8_t>& stream,
                                   std::size_t kernel_area,
                                   std::size_t workspace_words,
                                   std::size_t load_offset)
    : stream_(new uint8_t[std::max<std::size_t>(stream.size(), 1)]),
      stream_size_(stream.size()),
      kernel_area_(2 * guard_size + 32 + load_offset + kernel_area, kernel_fill),
      workspace_(2 * guard_words + workspace_words, workspace_fill),
      workspace_size_(workspace_words) {
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (!stream.empty()) std::memcpy(stream_.get(), stream.data(), stream.size());
  // Place the load address load_offset bytes past a real 32-byte boundary.
  const uintptr_t base = reinterpret_cast<uintptr_t>(kernel_area_.data()) + guard_size;
  // Rounds up: a base ending in 0x48 moves to 0x60, 24 bytes on. The 32 spare bytes in the
  // allocation pay for this, leaving at least a full guard behind the kernel area.
  const uintptr_t aligned = (base + 31) & ~static_cast<uintptr_t>(31);
  load_index_ = guard_size + (aligned - base) + load_offset;

  stream_start = stream_.get();
  image_end = end_of_image();
  stack_top = workspace();
  decoder_workspace = workspace();
  kernel_load_address = load_address();
  loader_state = {};
}

fake_memory_plan::~fake_memory_plan() {
  stream_start = image_end = nullptr;
  stack_top = decoder_workspace = nullptr;
  kernel_load_address = nullptr;
  loader_state = {};
}

uint8_t* fake_memory_plan::load_address() const {
  return const_cast<uint8_t*>(kernel_area_.data()) + load_index_;
}

uint32_t* fake_memory_plan::workspace() const {
  return const_cast<uint32_t*>(workspace_.data()) + guard_words;
}

std::vector<uint8_t> fake_memory_plan::kernel(std::size_t count) const {
  return std::vector<uint8_t>(load_address(), load_address() + count);
}

bool fake_memory_plan::kernel_untouched_from(std::size_t offset) const {
  auto untouched = [](auto first, auto last) {
    return std::all_of(first, last, [](uint8_t b) { return b == kernel_fill; });
  };
  // The front range runs up to the load address, so it takes in the alignment gap and the
  // load_offset bytes besides the guard.
  return untouched(kernel_area_.begin(), kernel_area_.begin() + load_index_) &&
         untouched(kernel_area_.begin() + load_index_ + offset, kernel_area_.end());
}

std::vector<uint32_t> fake_memory_plan::workspace_words(std::size_t count) const {
  return std::vector<uint32_t>(workspace(), workspace() + count);
}

bool fake_memory_plan::workspace_guards_intact() const {
  auto intact = [](auto first, auto last) {
    return std::all_of(first, last, [](uint32_t w) { return w == workspace_fill; });
  };
  return intact(workspace_.begin(), workspace_.begin() + guard_words) &&
         intact(workspace_.begin() + guard_words + workspace_size_, workspace_.end());
}
