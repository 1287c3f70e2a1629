// The boot road from the banner to the hand-over. Entered once, at the link
// address, on the loader's stack, with the zero area cleared; it never
// returns.
#include "loader/boot_sequence.h"

#include "console/formatted_print.h"
#include "loader/kernel_unpacking.h"
#include "loader/loader_state.h"
#include "loader/memory_plan.h"
#include "loader/stream_header.h"
#include "platform/board_constants.h"
#include "platform/platform.h"

namespace {

#define LOADER_TEXT(value) #value
#define LOADER_ADDRESS_TEXT(value) LOADER_TEXT(value)

const char banner[] = "\n\nZarvik kernel loader for AR7XXX/AR9XXX\n";
const char notice[] = "Runs at " LOADER_ADDRESS_TEXT(LINK_ADDRESS)
                      ", unpacks the LZMA kernel to "
                      LOADER_ADDRESS_TEXT(KERNEL_LOAD_ADDRESS) "\n";

[[noreturn]] void system_halted() {
  console_printf("\nSystem halted!\n");
  halt();
}

// Outside (0, kernel area size] the output would run over the loader's own
// image, and a size of 0 would send the cache loop round the address space.
bool output_size_in_memory_plan(uint32_t output_size) {
  return output_size != 0 && output_size <= KERNEL_AREA_SIZE;
}

// Hit operations over the kernel's own lines, the data-cache write-back
// first on each line so that the instruction fetch sees the kernel. The
// range is the header's size, whatever the decoder produced.
void write_back_kernel_lines(uintptr_t load_address, uint32_t output_size) {
  const uintptr_t line_mask = ~static_cast<uintptr_t>(CACHE_LINE_SIZE - 1);
  const uintptr_t last = (load_address + output_size - 1) & line_mask;
  for (uintptr_t line = load_address & line_mask;; line += CACHE_LINE_SIZE) {
    data_cache_line_flush(line);
    instruction_cache_line_invalidate(line);
    if (line == last) break;
  }
}

}  // namespace

void run_boot_sequence(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  // Kept untouched for the kernel; nothing below reads them.
  const uint32_t boot_arguments[4] = {a0, a1, a2, a3};

  console_printf(banner);
  console_printf(notice);

  loader_state.kernel_load_address = kernel_load_address;
  if (read_stream_header() == header_result::rejected) {
    console_printf("Incorrect LZMA stream properties!\n");
    system_halted();
  }
  if (!output_size_in_memory_plan(loader_state.output_size)) {
    console_printf("Kernel size %u is out of range!\n", loader_state.output_size);
    system_halted();
  }

  console_printf("Decompressing kernel... ");
  if (unpack_kernel() == unpack_result::data_error) {
    console_printf("failed, ");
    console_printf("data error!\n");
    system_halted();
  }
  console_printf("done!\n");

  uint8_t* const kernel = loader_state.kernel_load_address;
  write_back_kernel_lines(reinterpret_cast<uintptr_t>(kernel),
                          loader_state.output_size);

  console_printf("Starting kernel at %08x...\n\n", kernel);
  kernel_jump(reinterpret_cast<uintptr_t>(kernel), boot_arguments[0],
              boot_arguments[1], boot_arguments[2], boot_arguments[3]);
}
