/*
 * Turns LZMA symbols chosen by the caller into range-coded bytes, while tracking what a decoder
 * would hold after them. Literals, matches and repeats are coded with the state and position from
 * before the symbol, and only then update them, so calls must follow stream order. Their bits
 * narrow range_ and raise low_, and finished bytes move through shift_low into out_. finish comes
 * last and once, after which lzma_alone_stream can put a header in front.
 */
#include "tests/loader/lzma_symbol_encoder.h"

#include <algorithm>

namespace {

// Keeping range_ at 2^24 or more leaves at least 13 bits after the shift by 11 in encode_bit.
constexpr uint32_t top = 1u << 24;

// 1024 of 2048 makes 0 and 1 equally likely, the starting point an LZMA decoder also assumes.
template <typename T, std::size_t N>
void fill_half(T (&array)[N]) {
  std::fill(array, array + N, 1024);
}

template <typename T, std::size_t N, std::size_t M>
void fill_half(T (&array)[N][M]) {
  for (auto& row : array) fill_half(row);
}

}  // namespace

lzma_symbol_encoder::length_coder::length_coder() {
  fill_half(low);
  fill_half(mid);
  fill_half(high);
}

lzma_symbol_encoder::lzma_symbol_encoder(uint32_t lc, uint32_t lp, uint32_t pb)
    : lc_(lc), lp_(lp), pb_(pb), literal_(0x300u << (lc + lp), 1024) {
  fill_half(is_match_);
  fill_half(is_rep_);
  fill_half(is_rep_g0_);
  fill_half(is_rep_g1_);
  fill_half(is_rep_g2_);
  fill_half(is_rep0_long_);
  fill_half(pos_slot_);
  fill_half(pos_special_);
  fill_half(align_);
}

// Bit 32 of low_ is a carry into earlier bytes. A top byte of 0xFF without a carry can't be
// written yet, as a later carry would change it, so it is only counted in cache_size_. With cache_
// 0x12, cache_size_ 3 and a carry, the output is 0x13 0x00 0x00.
void lzma_symbol_encoder::shift_low() {
  if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
    const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
    uint8_t pending = cache_;
    do {
      out_.push_back(static_cast<uint8_t>(pending + carry));
      pending = 0xFF;
    } while (--cache_size_ != 0);
    cache_ = static_cast<uint8_t>(low_ >> 24);
  }
  ++cache_size_;
  low_ = (low_ & 0x00FFFFFF) << 8;
}

// Runs after each bit, not before the next, so shifts_ includes the byte a decoder takes on
// closing. One shift is enough, since p stays between 31 and 2017.
void lzma_symbol_encoder::normalise() {
  last_bit_shifted_ = range_ < top;
  if (range_ < top) {
    range_ <<= 8;
    shift_low();
    ++shifts_;
  }
}

// p is the chance of a 0, out of 2048. A 0 keeps the lower part of the range and a 1 the upper; a
// fresh 1024 moves to 1056 or 992.
void lzma_symbol_encoder::encode_bit(probability& p, uint32_t bit) {
  const uint32_t bound = (range_ >> 11) * p;
  if (bit == 0) {
    range_ = bound;
    p = static_cast<probability>(p + ((2048 - p) >> 5));
  } else {
    low_ += bound;
    range_ -= bound;
    p = static_cast<probability>(p - (p >> 5));
  }
  normalise();
}

void lzma_symbol_encoder::encode_direct_bits(uint32_t value, unsigned count) {
  while (count-- > 0) {
    range_ >>= 1;
    if ((value >> count) & 1) low_ += range_;
    normalise();
  }
}

// m is a leading 1 followed by the bits coded so far, highest first. Value 5 in 3 bits uses
// probs[1], probs[3] and probs[6]; probs[0] stays unused.
void lzma_symbol_encoder::bit_tree(probability* probs, unsigned bits,
                                   uint32_t value) {
  uint32_t m = 1;
  while (bits-- > 0) {
    const uint32_t bit = (value >> bits) & 1;
    encode_bit(probs[m], bit);
    m = (m << 1) | bit;
  }
}

void lzma_symbol_encoder::reverse_bit_tree(probability* probs, unsigned bits,
                                           uint32_t value) {
  uint32_t m = 1;
  for (unsigned i = 0; i < bits; ++i) {
    const uint32_t bit = value & 1;
    value >>= 1;
    encode_bit(probs[m], bit);
    m = (m << 1) | bit;
  }
}

uint32_t lzma_symbol_encoder::position_state() const {
  return static_cast<uint32_t>(position_) & ((1u << pb_) - 1);
}

// The context joins low position bits with the high bits of the previous byte: with lc 1, lp 2,
// position 5 and previous 0x80 it is (1 << 1) + 1 = 3.
void lzma_symbol_encoder::literal(uint8_t byte) {
  const uint32_t previous = history_.empty() ? 0 : history_.back();
  const uint32_t literal_state =
      ((static_cast<uint32_t>(position_) & ((1u << lp_) - 1)) << lc_) +
      (previous >> (8 - lc_));
  probability* probs = &literal_[0x300 * literal_state];
  encode_bit(is_match_[state_][position_state()], 0);
  // States from 7 up follow a match or repeat; there the byte at the latest distance helps predict
  // this one.
  if (state_ < 7) {
    bit_tree(probs, 8, byte);
  } else {
    // Behind an invalid reference there is no match byte; the stream
    // fails there anyway.
    uint32_t match_byte =
        reps_[0] <= history_.size() ? history_[history_.size() - reps_[0]] : 0;
    uint32_t symbol = byte | 0x100u;
    uint32_t offset = 0x100;
    do {
      match_byte <<= 1;
      encode_bit(probs[offset + (match_byte & offset) + (symbol >> 8)],
                 (symbol >> 7) & 1);
      symbol <<= 1;
      // offset stays 0x100 while the coded bits agree with match_byte. The first difference clears
      // it, and the rest use the plain tree.
      offset &= ~(match_byte ^ symbol);
    } while (symbol < 0x10000);
  }
  state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
  history_.push_back(byte);
  ++position_;
}

// Lengths 2 to 9 go to low, 10 to 17 to mid and 18 to 273 to high.
void lzma_symbol_encoder::encode_length(length_coder& coder, uint32_t length) {
  const uint32_t value = length - 2;
  if (value < 8) {
    encode_bit(coder.choice, 0);
    bit_tree(coder.low[position_state()], 3, value);
  } else if (value < 16) {
    encode_bit(coder.choice, 1);
    encode_bit(coder.choice2, 0);
    bit_tree(coder.mid[position_state()], 3, value - 8);
  } else {
    encode_bit(coder.choice, 1);
    encode_bit(coder.choice2, 1);
    bit_tree(coder.high, 8, value - 16);
  }
}

// The slot holds the bit count and the second-highest bit. Distance 2999 arrives as 2998: slot 22,
// base 2048, rest 950, sent as 59 in 6 direct bits and 6 in the align tree.
void lzma_symbol_encoder::encode_distance(uint32_t zero_based, uint32_t length) {
  uint32_t slot = zero_based;
  if (zero_based >= 4) {
    unsigned bits = 32 - static_cast<unsigned>(__builtin_clz(zero_based));
    slot = 2 * (bits - 1) + ((zero_based >> (bits - 2)) & 1);
  }
  bit_tree(pos_slot_[std::min<uint32_t>(length - 2, 3)], 6, slot);
  if (slot < 4) return;
  const unsigned footer_bits = (slot >> 1) - 1;
  const uint32_t base = (2 | (slot & 1)) << footer_bits;
  const uint32_t reduced = zero_based - base;
  if (slot < 14) {
    // Tree indices start at 1, so slot 4 begins at entry 0 and slot 13 ends at entry 113, the
    // last.
    reverse_bit_tree(pos_special_ + base - slot - 1, footer_bits, reduced);
  } else {
    encode_direct_bits(reduced >> 4, footer_bits - 4);
    reverse_bit_tree(align_, 4, reduced & 15);
  }
}

// Goes byte by byte because source and target may overlap: distance 1 repeats the last byte length
// times.
void lzma_symbol_encoder::copy(uint32_t distance, uint32_t length) {
  if (distance > history_.size()) return;
  for (uint32_t i = 0; i < length; ++i) {
    history_.push_back(history_[history_.size() - distance]);
  }
}

void lzma_symbol_encoder::match(uint32_t distance, uint32_t length) {
  encode_bit(is_match_[state_][position_state()], 1);
  encode_bit(is_rep_[state_], 0);
  encode_length(match_length_, length);
  encode_distance(distance - 1, length);
  reps_[3] = reps_[2];
  reps_[2] = reps_[1];
  reps_[1] = reps_[0];
  reps_[0] = distance;
  state_ = state_ < 7 ? 7 : 10;
  copy(distance, length);
  position_ += length;
}

void lzma_symbol_encoder::short_repeat() {
  encode_bit(is_match_[state_][position_state()], 1);
  encode_bit(is_rep_[state_], 1);
  encode_bit(is_rep_g0_[state_], 0);
  encode_bit(is_rep0_long_[state_][position_state()], 0);
  state_ = state_ < 7 ? 9 : 11;
  copy(reps_[0], 1);
  position_ += 1;
}

void lzma_symbol_encoder::repeat(uint32_t length) {
  encode_bit(is_match_[state_][position_state()], 1);
  encode_bit(is_rep_[state_], 1);
  encode_bit(is_rep_g0_[state_], 0);
  encode_bit(is_rep0_long_[state_][position_state()], 1);
  encode_length(repeat_length_, length);
  state_ = state_ < 7 ? 8 : 11;
  copy(reps_[0], length);
  position_ += length;
}

// The marker is a match with the largest distance, slot 63. State, history and position stay as
// they are.
void lzma_symbol_encoder::end_marker() {
  encode_bit(is_match_[state_][position_state()], 1);
  encode_bit(is_rep_[state_], 0);
  encode_length(match_length_, 2);
  encode_distance(0xFFFFFFFF, 2);
}

// Five shifts push out the held byte and the four bytes of low_. They bypass shifts_, so the data
// is 5 + shifts_ bytes long.
std::vector<uint8_t> lzma_symbol_encoder::finish() {
  for (int i = 0; i < 5; ++i) shift_low();
  return out_;
}

std::vector<uint8_t> lzma_alone_stream(uint32_t lc, uint32_t lp, uint32_t pb,
                                       uint32_t dictionary_size, uint64_t size,
                                       const std::vector<uint8_t>& data) {
  std::vector<uint8_t> stream;
  stream.push_back(static_cast<uint8_t>((pb * 5 + lp) * 9 + lc));
  for (int i = 0; i < 4; ++i) stream.push_back(static_cast<uint8_t>(dictionary_size >> (8 * i)));
  for (int i = 0; i < 8; ++i) stream.push_back(static_cast<uint8_t>(size >> (8 * i)));
  stream.insert(stream.end(), data.begin(), data.end());
  return stream;
}
