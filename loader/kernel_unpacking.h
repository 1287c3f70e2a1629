// Unpacks the range-coded data behind the stream header into the kernel area.
#ifndef LOADER_KERNEL_UNPACKING_H
#define LOADER_KERNEL_UNPACKING_H

#include <stdint.h>

enum class unpack_result { success, data_error };

// Length of the decoder workspace in 32-bit words: the decoder's base
// probabilities and one 768-word literal coder for each of 2^(lc + lp).
uint32_t decoder_workspace_words(uint32_t lc, uint32_t lp);

// Records and fills the decoder workspace, then decodes the whole input once,
// straight from the stream into the kernel area. Needs an accepted header.
unpack_result unpack_kernel();

#endif
