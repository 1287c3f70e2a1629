/*
 * Reserves the area once without access, then lets each open and close pair switch page protection
 * and address sanitizer poisoning for one kernel size.
 */
#include "fuzz/kernel_area.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/board_constants.h"

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "boot check: %s\n", what);
  std::abort();
}

kernel_area::kernel_area() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
  void* mapping = mmap(nullptr, KERNEL_AREA_SIZE + 2 * page_, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  require(mapping != MAP_FAILED, "the kernel area cannot be mapped");
  start_ = static_cast<uint8_t*>(mapping) + page_;
}

kernel_area::~kernel_area() {
  close();
  munmap(start_ - page_, KERNEL_AREA_SIZE + 2 * page_);
}

void kernel_area::open(uint32_t size) {
  close();
  size_ = size;
  // Rounds up to whole pages: with 4096-byte pages, size 5000 opens 8192 bytes and poisons the
  // last 3192. Size 0 opens nothing.
  opened_ = (size + page_ - 1) / page_ * page_;
  if (opened_ == 0) return;
  require(mprotect(start_, opened_, PROT_READ | PROT_WRITE) == 0,
          "the kernel area cannot be opened");
  ASAN_POISON_MEMORY_REGION(start_ + size_, opened_ - size_);
}

void kernel_area::close() {
  if (opened_ == 0) return;
  // Needs size_ and opened_ as the last open left them, hence open calls close before storing new
  // values.
  ASAN_UNPOISON_MEMORY_REGION(start_ + size_, opened_ - size_);
  require(madvise(start_, opened_, MADV_DONTNEED) == 0 &&
              mprotect(start_, opened_, PROT_NONE) == 0,
          "the kernel area cannot be closed");
  opened_ = 0;
}
