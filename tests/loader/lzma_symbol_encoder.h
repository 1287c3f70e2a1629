// A small LZMA encoder that writes the symbols it is told, one by one, so
// tests can make streams no real encoder emits (a match as the very first
// symbol, an end marker anywhere) and know exactly how many bytes a decoder
// needs to reach their end.
#ifndef TESTS_LOADER_LZMA_SYMBOL_ENCODER_H
#define TESTS_LOADER_LZMA_SYMBOL_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

class lzma_symbol_encoder {
 public:
  lzma_symbol_encoder(uint32_t lc, uint32_t lp, uint32_t pb);

  void literal(uint8_t byte);
  // distance counts from 1 (the byte just written); length is 2 to 273.
  void match(uint32_t distance, uint32_t length);
  // One byte again at the most recent distance.
  void short_repeat();
  // length bytes again at the most recent distance.
  void repeat(uint32_t length);
  void end_marker();

  // Flushes the range coder and returns the range-coded data.
  std::vector<uint8_t> finish();

  // What a decoder produces from the symbols so far (invalid references
  // produce nothing).
  const std::vector<uint8_t>& decoded() const { return history_; }
  // Input bytes a decoder has taken after the last symbol and its closing
  // normalisation, and whether that normalisation needed a byte of its own.
  std::size_t bytes_read_with_closing() const { return 5 + shifts_; }
  bool closing_needs_byte() const { return last_bit_shifted_; }

 private:
  using probability = uint16_t;
  struct length_coder {
    probability choice = 1024, choice2 = 1024;
    probability low[16][8], mid[16][8], high[256];
    length_coder();
  };

  void encode_bit(probability& p, uint32_t bit);
  void encode_direct_bits(uint32_t value, unsigned count);
  void bit_tree(probability* probs, unsigned bits, uint32_t value);
  void reverse_bit_tree(probability* probs, unsigned bits, uint32_t value);
  void normalise();
  void shift_low();
  void encode_length(length_coder& coder, uint32_t length);
  void encode_distance(uint32_t zero_based, uint32_t length);
  void copy(uint32_t distance, uint32_t length);
  uint32_t position_state() const;

  uint32_t lc_, lp_, pb_;
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFF;
  uint8_t cache_ = 0;
  uint64_t cache_size_ = 1;
  std::vector<uint8_t> out_;
  std::size_t shifts_ = 0;
  bool last_bit_shifted_ = false;

  probability is_match_[12][16], is_rep_[12], is_rep_g0_[12], is_rep_g1_[12],
      is_rep_g2_[12], is_rep0_long_[12][16];
  probability pos_slot_[4][64], pos_special_[114], align_[16];
  length_coder match_length_, repeat_length_;
  std::vector<probability> literal_;
  unsigned state_ = 0;
  uint32_t reps_[4] = {1, 1, 1, 1};
  uint64_t position_ = 0;  // symbols' bytes, whether or not they were valid
  std::vector<uint8_t> history_;
};

// A whole LZMA-alone stream: header for lc, lp, pb, dictionary and size, then
// the range-coded data.
std::vector<uint8_t> lzma_alone_stream(uint32_t lc, uint32_t lp, uint32_t pb,
                                       uint32_t dictionary_size, uint64_t size,
                                       const std::vector<uint8_t>& data);

#endif
