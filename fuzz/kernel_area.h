// The whole kernel area for host runs of the boot: one anonymous mapping as
// large as the board's, which costs only the pages written.
#ifndef FUZZ_KERNEL_AREA_H
#define FUZZ_KERNEL_AREA_H

#include <cstddef>
#include <cstdint>

// Aborts with a message naming what does not hold.
void require(bool holds, const char* what);

// Outside one boot's opening all of the area is inaccessible, and so is a
// page on either side. A boot opens the pages of the kernel's size and the
// address sanitizer guards the rest of the last page, so any access past the
// kernel's size faults at once. Closing drops the written pages: every boot
// starts from zeros.
class kernel_area {
 public:
  kernel_area();
  ~kernel_area();
  kernel_area(const kernel_area&) = delete;
  kernel_area& operator=(const kernel_area&) = delete;

  uint8_t* start() const { return start_; }

  // The first size bytes become readable and writable, until close.
  void open(uint32_t size);
  void close();

 private:
  std::size_t page_;
  uint8_t* start_;
  std::size_t size_ = 0;
  std::size_t opened_ = 0;
};

#endif
