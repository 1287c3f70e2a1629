// The LZMA SDK decoder as the loader links it: the SDK's own LzmaDec.c,
// compiled as it is, then held against every internal that the kernel
// unpacking's make-ups rest on. A release that moves one of them stops the
// build here instead of building a loader nobody tested.
#include "LzmaDec.c"

#include <stddef.h>

#include "loader/decoder_internals.h"
#include "loader/decoder_workspace.h"

_Static_assert(NUM_BASE_PROBS == DECODER_BASE_PROBABILITY_WORDS,
               "LZMA SDK: its base probability count (NUM_BASE_PROBS) is not "
               "DECODER_BASE_PROBABILITY_WORDS, so the workspace would be filled wrongly");
_Static_assert(LZMA_LIT_SIZE == DECODER_LITERAL_CODER_WORDS,
               "LZMA SDK: its literal coder size (LZMA_LIT_SIZE) is not "
               "DECODER_LITERAL_CODER_WORDS, so the workspace would be filled wrongly");
_Static_assert(kStartOffset == DECODER_PROBABILITY_OFFSET,
               "LZMA SDK: its probabilities are no longer reached through probs_1664 "
               "(kStartOffset is not DECODER_PROBABILITY_OFFSET)");
_Static_assert((kBitModelTotal >> 1) == DECODER_PROBABILITY_ONE_HALF,
               "LZMA SDK: its probabilities no longer start from "
               "DECODER_PROBABILITY_ONE_HALF (kBitModelTotal >> 1)");
_Static_assert(RC_INIT_SIZE == DECODER_RANGE_CODER_START_BYTES,
               "LZMA SDK: its range decoder no longer starts on "
               "DECODER_RANGE_CODER_START_BYTES bytes (RC_INIT_SIZE)");
_Static_assert(kBadRepCode == DECODER_FIRST_SYMBOL_REPEAT_CODE,
               "LZMA SDK: its bound for a first symbol that is a repeat (kBadRepCode) is "
               "not DECODER_FIRST_SYMBOL_REPEAT_CODE");
_Static_assert(kMatchSpecLenStart == DECODER_END_MARKER_MET,
               "LZMA SDK: its pending length for \"end marker met\" (kMatchSpecLenStart) "
               "is not DECODER_END_MARKER_MET");

// The decoder record as the kernel unpacking fills it by hand: every field
// but buf (the decoder's own) and tempBuf (unused while tempBufSize is 0).
// A field the SDK adds, drops or moves would be left unset.
struct decoder_record_as_filled {
  CLzmaProps prop;
  CLzmaProb* probs;
  CLzmaProb* probs_1664;
  Byte* dic;
  SizeT dicBufSize;
  SizeT dicPos;
  const Byte* buf;
  UInt32 range;
  UInt32 code;
  UInt32 processedPos;
  UInt32 checkDicSize;
  UInt32 reps[4];
  UInt32 state;
  UInt32 remainLen;
  UInt32 numProbs;
  unsigned tempBufSize;
  Byte tempBuf[LZMA_REQUIRED_INPUT_MAX];
};

#define SAME_PLACE(field) \
  (offsetof(CLzmaDec, field) == offsetof(struct decoder_record_as_filled, field))

_Static_assert(sizeof(CLzmaDec) == sizeof(struct decoder_record_as_filled) &&
                   SAME_PLACE(prop) && SAME_PLACE(probs) && SAME_PLACE(probs_1664) &&
                   SAME_PLACE(dic) && SAME_PLACE(dicBufSize) && SAME_PLACE(dicPos) &&
                   SAME_PLACE(range) && SAME_PLACE(code) && SAME_PLACE(processedPos) &&
                   SAME_PLACE(checkDicSize) && SAME_PLACE(reps) && SAME_PLACE(state) &&
                   SAME_PLACE(remainLen) && SAME_PLACE(numProbs) &&
                   SAME_PLACE(tempBufSize),
               "LZMA SDK: its decoder record (CLzmaDec) has fields other than the ones "
               "the kernel unpacking sets");
_Static_assert(sizeof(CLzmaProps) == 8 && offsetof(CLzmaProps, dicSize) == 4,
               "LZMA SDK: its properties record (CLzmaProps) has fields other than "
               "lc, lp, pb and dicSize");
