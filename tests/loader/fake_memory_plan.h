// The loader's memory plan over host buffers: the stream at the very end of a
// block of its own size (a read at the end of the image is caught by the
// address sanitizer), a kernel area and a decoder workspace filled with a
// known pattern and surrounded by guard bytes.
#ifndef TESTS_LOADER_FAKE_MEMORY_PLAN_H
#define TESTS_LOADER_FAKE_MEMORY_PLAN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class fake_memory_plan {
 public:
  static constexpr std::size_t guard_size = 64;
  static constexpr uint8_t kernel_fill = 0xA5;
  static constexpr uint32_t workspace_fill = 0xDEADBEEF;

  // kernel_area bytes from a load address load_offset bytes past a 32-byte
  // boundary; workspace_words words of workspace. Clears the loader state.
  fake_memory_plan(const std::vector<uint8_t>& stream, std::size_t kernel_area,
                   std::size_t workspace_words, std::size_t load_offset = 0);
  ~fake_memory_plan();
  fake_memory_plan(const fake_memory_plan&) = delete;
  fake_memory_plan& operator=(const fake_memory_plan&) = delete;

  const uint8_t* stream() const { return stream_.get(); }
  const uint8_t* end_of_image() const { return stream_.get() + stream_size_; }
  uint8_t* load_address() const;
  uint32_t* workspace() const;

  // The first count bytes of the kernel area.
  std::vector<uint8_t> kernel(std::size_t count) const;
  // True when no byte from offset on (guard bytes behind included) and no
  // guard byte in front changed.
  bool kernel_untouched_from(std::size_t offset) const;
  // The words of the workspace, and whether its guard words are intact.
  std::vector<uint32_t> workspace_words(std::size_t count) const;
  bool workspace_guards_intact() const;

 private:
  std::unique_ptr<uint8_t[]> stream_;
  std::size_t stream_size_;
  std::vector<uint8_t> kernel_area_;
  std::size_t load_index_;
  std::vector<uint32_t> workspace_;
  std::size_t workspace_size_;
};

#endif
