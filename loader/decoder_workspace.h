// The decoder workspace's length, shared by the loader and the image build's
// memory-plan summary (which reads it through the C preprocessor).
#ifndef LOADER_DECODER_WORKSPACE_H
#define LOADER_DECODER_WORKSPACE_H

// The SDK decoder's base probabilities: its arrays keep room for 16 states
// where the format has 12, so it needs 1984 words where the format's count
// is 1846, and every one of them must be filled.
#define DECODER_BASE_PROBABILITY_WORDS 1984
// One literal coder for each of the 2^(lc + lp) literal contexts.
#define DECODER_LITERAL_CODER_WORDS 768

#endif
