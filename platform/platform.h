// The few operations the loader needs of the machine. On the target they are
// inline MIPS code (platform/mips/platform_mips.h); host tests link recording
// fakes instead.
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include <stdint.h>

// One fresh 32-bit read of the UART line status register.
uint32_t line_status_read();
// One 32-bit write to the UART transmit holding register.
void holding_register_write(uint32_t word);

// Hit Writeback Invalidate on the primary data-cache line holding address.
void data_cache_line_flush(uintptr_t address);
// Hit Invalidate on the primary instruction-cache line holding address.
void instruction_cache_line_invalidate(uintptr_t address);

// Enters the kernel with the four boot argument words in a0 to a3 and no
// return address: ra holds 0.
[[noreturn]] void kernel_jump(uintptr_t entry, uint32_t a0, uint32_t a1,
                              uint32_t a2, uint32_t a3);
// A branch to itself, forever, with interrupts still off.
[[noreturn]] void halt();

#ifdef __mips__
#include "platform/mips/platform_mips.h"
#endif

#endif
