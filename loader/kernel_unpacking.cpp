#include "loader/kernel_unpacking.h"

#include "LzmaDec.h"
#include "loader/decoder_internals.h"
#include "loader/decoder_workspace.h"
#include "loader/loader_state.h"
#include "loader/memory_plan.h"

static_assert(sizeof(CLzmaProb) == 4, "the decoder is built with 32-bit probabilities");

namespace {

// ---------------------------------------------------------------------------
// Every point where the packaged LZMA SDK decoder (LzmaDec.c, 25.01) departs
// from the loader's end rules is made up for here, without touching the SDK.
//
// - Its one-call entry allocates the probabilities; the loader places them
//   at the decoder workspace instead, which is what the SDK's allocation
//   would have set up: probs, probs_1664 (probs + 1664) and numProbs.
// - It counts 1984 base probability words, not 1846 (decoder_workspace.h),
//   so the workspace is 552 bytes longer than the format needs.
// - It fills the probabilities only once it holds five input bytes; the
//   loader fills them first, one store per word, even for a shorter input.
// - It refuses a first range-coded byte other than 0; the loader starts the
//   range decoder itself (range all ones, code from bytes 1 to 4), so the
//   first byte is never looked at.
// - Its start also refuses a code that makes the first symbol a repeated
//   match, whatever the output size; an output size of 0 must succeed, so
//   the loader makes that test itself, only when there is output to write.
//   The main loop relies on it: it never checks a repeat's distance.
// - It refuses distances beyond the header's dictionary size once that many
//   bytes exist; the output is the dictionary, so its size is set to the
//   largest value and only the bytes written bound a distance.
// - It refuses an end marker unless the range decoder's code is 0 there; it
//   leaves its end-marker state behind when it does, and that error counts
//   as success.
// - It asks for more input where the loader's input has run out: data error.
// ---------------------------------------------------------------------------
// loader/lzma_sdk_decoder.c holds each of these against the SDK's sources.
constexpr uint32_t range_coder_start_bytes = DECODER_RANGE_CODER_START_BYTES;
constexpr uint32_t base_probability_words = DECODER_BASE_PROBABILITY_WORDS;
constexpr uint32_t sdk_probability_offset = DECODER_PROBABILITY_OFFSET;
constexpr uint32_t literal_coder_words = DECODER_LITERAL_CODER_WORDS;
constexpr CLzmaProb probability_one_half = DECODER_PROBABILITY_ONE_HALF;
constexpr uint32_t largest_dictionary = 0xFFFFFFFF;
constexpr uint32_t first_symbol_repeat_code = DECODER_FIRST_SYMBOL_REPEAT_CODE;
constexpr uint32_t sdk_end_marker_met = DECODER_END_MARKER_MET;

void start_decoder(CLzmaDec& decoder, CLzmaProb* probabilities,
                   uint32_t probability_words, uint32_t lc, uint32_t lp,
                   uint32_t pb, const uint8_t* input, uint8_t* output,
                   uint32_t output_size) {
  decoder.prop.lc = static_cast<Byte>(lc);
  decoder.prop.lp = static_cast<Byte>(lp);
  decoder.prop.pb = static_cast<Byte>(pb);
  decoder.prop.dicSize = largest_dictionary;
  decoder.probs = probabilities;
  decoder.probs_1664 = probabilities + sdk_probability_offset;
  decoder.numProbs = probability_words;
  decoder.dic = output;
  decoder.dicBufSize = output_size;
  decoder.dicPos = 0;
  decoder.processedPos = 0;
  decoder.checkDicSize = 0;
  decoder.range = 0xFFFFFFFF;
  decoder.code = static_cast<uint32_t>(input[1]) << 24 |
                 static_cast<uint32_t>(input[2]) << 16 |
                 static_cast<uint32_t>(input[3]) << 8 | input[4];
  decoder.reps[0] = decoder.reps[1] = decoder.reps[2] = decoder.reps[3] = 1;
  decoder.state = 0;
  decoder.remainLen = 0;
  decoder.tempBufSize = 0;
}

bool first_symbol_is_repeat(const CLzmaDec& decoder) {
  return decoder.code >= first_symbol_repeat_code;
}

bool ended_by_the_end_rules(SRes result, ELzmaStatus status,
                            const CLzmaDec& decoder) {
  if (result == SZ_ERROR_DATA) return decoder.remainLen == sdk_end_marker_met;
  return result == SZ_OK && status != LZMA_STATUS_NEEDS_MORE_INPUT;
}

}  // namespace

uint32_t decoder_workspace_words(uint32_t lc, uint32_t lp) {
  return base_probability_words + (literal_coder_words << (lc + lp));
}

unpack_result unpack_kernel() {
  const uint32_t lc = loader_state.lc;
  const uint32_t lp = loader_state.lp;
  const uint32_t pb = loader_state.pb;
  const uint8_t* const input = loader_state.read_position;
  const uint32_t input_size = loader_state.remaining_count;
  const uint32_t output_size = loader_state.output_size;

  loader_state.workspace_address = decoder_workspace;
  const uint32_t words = decoder_workspace_words(lc, lp);
  for (uint32_t i = 0; i < words; ++i) decoder_workspace[i] = probability_one_half;

  if (input_size < range_coder_start_bytes) return unpack_result::data_error;

  CLzmaDec decoder;
  start_decoder(decoder, decoder_workspace, words, lc, lp, pb, input,
                kernel_load_address, output_size);
  if (output_size != 0 && first_symbol_is_repeat(decoder)) {
    return unpack_result::data_error;
  }

  SizeT input_left = input_size - range_coder_start_bytes;
  ELzmaStatus status;
  const SRes result =
      LzmaDec_DecodeToDic(&decoder, output_size, input + range_coder_start_bytes,
                          &input_left, LZMA_FINISH_ANY, &status);
  return ended_by_the_end_rules(result, status, decoder) ? unpack_result::success
                                                         : unpack_result::data_error;
}
