// Kernels for the image build's tests, generated in place of real ones.
#ifndef TESTS_IMAGE_GENERATED_KERNEL_H
#define TESTS_IMAGE_GENERATED_KERNEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Compressible but not trivially so, and slow to pack when long: small values
// from a xorshift generator (mask 0xFF: incompressible).
inline std::vector<uint8_t> generated_kernel(std::size_t size, uint32_t seed,
                                             uint8_t mask = 0x0F) {
  std::vector<uint8_t> kernel(size);
  uint32_t state = seed | 1;
  for (auto& byte : kernel) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state & mask);
  }
  return kernel;
}

#endif
