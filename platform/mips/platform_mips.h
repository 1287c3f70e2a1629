// The platform operations on the board itself, inline: a cache pass then
// costs its two cache instructions per line and the loop, not two calls.
// Included by platform/platform.h on the target only.
#ifndef PLATFORM_MIPS_PLATFORM_MIPS_H
#define PLATFORM_MIPS_PLATFORM_MIPS_H

#include "platform/board_constants.h"

namespace platform_mips {

inline volatile uint32_t& uart_register(uint32_t offset) {
  return *reinterpret_cast<volatile uint32_t*>(UART_BASE + offset);
}

}  // namespace platform_mips

inline uint32_t line_status_read() {
  return platform_mips::uart_register(UART_LINE_STATUS_OFFSET);
}

inline void holding_register_write(uint32_t word) {
  platform_mips::uart_register(UART_HOLDING_REGISTER_OFFSET) = word;
}

// The "memory" clobbers keep every store to the line ahead of its cache op.
inline void data_cache_line_flush(uintptr_t address) {
  asm volatile("cache %0, 0(%1)"
               :
               : "i"(CACHE_OP_DATA_HIT_WRITEBACK_INVALIDATE), "r"(address)
               : "memory");
}

inline void instruction_cache_line_invalidate(uintptr_t address) {
  asm volatile("cache %0, 0(%1)"
               :
               : "i"(CACHE_OP_INSTRUCTION_HIT_INVALIDATE), "r"(address)
               : "memory");
}

inline void kernel_jump(uintptr_t entry, uint32_t a0, uint32_t a1, uint32_t a2,
                        uint32_t a3) {
  register uint32_t arg0 asm("$4") = a0;
  register uint32_t arg1 asm("$5") = a1;
  register uint32_t arg2 asm("$6") = a2;
  register uint32_t arg3 asm("$7") = a3;
  // A plain jump with ra cleared in its delay slot: the kernel gets no return
  // address, so one that returns faults at 0 and runs no loader code.
  asm volatile(
      ".set push\n\t"
      ".set noreorder\n\t"
      "jr %0\n\t"
      " move $31, $0\n\t"
      ".set pop"
      :
      : "r"(entry), "r"(arg0), "r"(arg1), "r"(arg2), "r"(arg3)
      : "$31", "memory");
  __builtin_unreachable();
}

inline void halt() {
  asm volatile(
      ".set push\n\t"
      ".set noreorder\n\t"
      "1: b 1b\n\t"
      " nop\n\t"
      ".set pop" ::: "memory");
  __builtin_unreachable();
}

#endif
