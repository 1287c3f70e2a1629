// The boot road from the banner to the hand-over.
#ifndef LOADER_BOOT_SEQUENCE_H
#define LOADER_BOOT_SEQUENCE_H

#include <stdint.h>

// Entered by the start-up stage's jump with the boot firmware's four words.
extern "C" [[noreturn]] void run_boot_sequence(uint32_t a0, uint32_t a1,
                                               uint32_t a2, uint32_t a3);

#endif
