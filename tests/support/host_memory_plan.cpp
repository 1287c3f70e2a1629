// The memory-plan names the loader code links against on the host. Each test
// or fuzz run points them at buffers of its own.
#include "loader/loader_state.h"
#include "loader/memory_plan.h"

const uint8_t* stream_start = nullptr;
const uint8_t* image_end = nullptr;
uint32_t* stack_top = nullptr;
uint32_t* decoder_workspace = nullptr;
uint8_t* kernel_load_address = nullptr;
loader_state_record loader_state = {};
