// The one record the boot road shares, at the start of the zero area.
#ifndef LOADER_LOADER_STATE_H
#define LOADER_LOADER_STATE_H

#include <stddef.h>
#include <stdint.h>

struct loader_state_record {
  uint32_t remaining_count;
  const uint8_t* read_position;
  uint32_t lc;
  uint32_t lp;
  uint32_t pb;
  uint32_t* workspace_address;
  uint32_t output_size;
  uint8_t* kernel_load_address;
};

#ifdef __mips__
static_assert(sizeof(loader_state_record) == 32, "eight 32-bit words");
static_assert(offsetof(loader_state_record, kernel_load_address) == 28,
              "the load address is the last word");
#endif

#endif
