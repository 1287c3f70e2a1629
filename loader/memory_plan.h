// Every address of the memory plan. On the board the link description defines
// them; host tests define the same names over buffers of their own, which is
// why they are pointer variables there and arrays here.
#ifndef LOADER_MEMORY_PLAN_H
#define LOADER_MEMORY_PLAN_H

#include <stdint.h>

struct loader_state_record;

#ifndef LOADER_HOST_MEMORY_PLAN
extern "C" {
// The compressed kernel stream: from the first byte after the strings to the
// end of the image.
extern const uint8_t stream_start[];
extern const uint8_t image_end[];
// Eight words of loader state, cleared by the start-up stage.
extern uint32_t zero_area_start[];
extern uint32_t zero_area_end[];
// The decoder workspace begins at the stack top.
extern uint32_t stack_top[];
extern uint32_t decoder_workspace[];
extern uint8_t kernel_load_address[];
extern loader_state_record loader_state;
}
#else
extern const uint8_t* stream_start;
extern const uint8_t* image_end;
extern uint32_t* stack_top;
extern uint32_t* decoder_workspace;
extern uint8_t* kernel_load_address;
extern loader_state_record loader_state;
#endif

#endif
