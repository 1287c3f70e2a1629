// The SDK decoder's internals that the kernel unpacking relies on where the
// SDK's header does not give them. loader/lzma_sdk_decoder.c checks each one
// against the SDK's own sources whenever the decoder is compiled.
#ifndef LOADER_DECODER_INTERNALS_H
#define LOADER_DECODER_INTERNALS_H

// The range decoder starts on five bytes: one it ignores, four of code.
#define DECODER_RANGE_CODER_START_BYTES 5
// probs_1664 points this many words into the probabilities.
#define DECODER_PROBABILITY_OFFSET 1664
// The value every probability starts from: one half.
#define DECODER_PROBABILITY_ONE_HALF 1024
// With every probability at one half and the range all ones, a code at or
// above this decodes "match" then "repeat" as the first symbol.
#define DECODER_FIRST_SYMBOL_REPEAT_CODE 0xBFFFFC00u
// The pending length that says "end marker met" (2 + 16 + 256).
#define DECODER_END_MARKER_MET 274

#endif
