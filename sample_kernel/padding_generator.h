// The sample kernel's padding: deterministic bytes that compress about as well
// as a real kernel does (a mix of text lines and instruction-like words), so
// unpacking it is real work. The host pack tool writes them and the kernel
// regenerates them to check its own image; both share this one generator, so
// it is freestanding and uses 32-bit arithmetic only.
#ifndef SAMPLE_KERNEL_PADDING_GENERATOR_H
#define SAMPLE_KERNEL_PADDING_GENERATOR_H

#include <stdint.h>

namespace padding {

// The longest chunk next_chunk writes.
constexpr uint32_t max_chunk_length = 256;

class generator {
 public:
  // The vocabulary grows with the padding's length, so that a short and a
  // long padding both compress about as a kernel does, near 3:1.
  generator(uint32_t seed, uint32_t padding_length)
      : state_(seed ? seed : 0x9E3779B9u),
        text_phrases_(padding_length / 48 > 1024 ? padding_length / 48 : 1024),
        code_snippets_(text_phrases_ / 4) {}

  // Writes the next chunk of the padding into chunk[0..max_chunk_length) and
  // returns its length, at least 1.
  uint32_t next_chunk(uint8_t* chunk) {
    // About one chunk in four is code, the rest text lines.
    return (next() & 3) == 0 ? code_chunk(chunk) : text_chunk(chunk);
  }

 private:
  uint32_t next() {
    // xorshift32: cheap on the board, never zero from a non-zero seed.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

  // A value below limit, skewed towards 0 like word and register use is.
  uint32_t skewed(uint32_t limit) {
    const uint32_t a = next() % limit;
    const uint32_t b = next() % limit;
    return a < b ? a : b;
  }

  static uint32_t hash(uint32_t value) {
    value ^= value >> 16;
    value *= 0x7FEB352Du;
    value ^= value >> 15;
    value *= 0x846CA68Bu;
    value ^= value >> 16;
    return value;
  }

  // Word number index of a fixed vocabulary: its letters follow from the
  // index alone, so a repeated word repeats its bytes.
  static uint32_t write_word(uint8_t* out, uint32_t index) {
    static const char letters[] = "etaoinshrdlcumwfgypbvkjxqz";
    uint32_t h = hash(index + 1);
    const uint32_t length = 2 + h % 9;
    for (uint32_t i = 0; i < length; ++i) {
      h = hash(h + i);
      // The product of two uniform picks favours the common letters.
      out[i] = static_cast<uint8_t>(letters[(h % 26) * ((h >> 8) % 26) / 26]);
    }
    return length;
  }

  // A line of phrases: each phrase is a fixed run of words, so lines share
  // long runs as real messages and symbol names do.
  uint32_t text_chunk(uint8_t* out) {
    uint32_t length = 0;
    const uint32_t phrases = 2 + next() % 4;
    for (uint32_t p = 0; p < phrases; ++p) {
      const uint32_t phrase = skewed(text_phrases_);
      const uint32_t words = 1 + hash(phrase) % 3;
      for (uint32_t w = 0; w < words; ++w) {
        if (length != 0) out[length++] = ' ';
        length += write_word(out + length, hash(phrase * 4 + w) % text_words);
      }
      if ((next() & 7) == 0) {
        // Now and then a number, as in messages and tables.
        out[length++] = ' ';
        length += write_decimal(out + length, skewed(100000));
      }
    }
    out[0] = static_cast<uint8_t>(out[0] - 'a' + 'A');
    out[length++] = (next() & 7) == 0 ? ':' : '.';
    out[length++] = '\n';
    return length;
  }

  static uint32_t write_decimal(uint8_t* out, uint32_t value) {
    uint8_t digits[10];
    uint32_t count = 0;
    do {
      digits[count++] = static_cast<uint8_t>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    for (uint32_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    return count;
  }

  // Big-endian instruction-like words: a few common opcodes, registers from
  // a small skewed set, short immediates, built from h alone.
  static uint32_t instruction(uint32_t h) {
    static const uint32_t opcodes[] = {
        0x8C000000u,  // lw
        0xAC000000u,  // sw
        0x24000000u,  // addiu
        0x00000021u,  // addu
        0x00000025u,  // or
        0x10000000u,  // beq
        0x14000000u,  // bne
        0x0C000000u,  // jal
        0x3C000000u,  // lui
        0x90000000u,  // lbu
        0x00000000u,  // nop
        0x03E00008u,  // jr ra
    };
    const uint32_t opcode = opcodes[h % 12];
    if (opcode == 0x03E00008u || opcode == 0) return opcode;
    if (opcode == 0x0C000000u) {
      return opcode | (((0x80060000u >> 2) + ((h >> 8) % 4096 << 3)) & 0x03FFFFFFu);
    }
    const uint32_t rs = 16 + (h >> 4) % 16;
    const uint32_t rt = 2 + (h >> 8) % 24;
    const uint32_t top = opcode & 0xFC000000u;
    const uint32_t immediate = top == 0x10000000u || top == 0x14000000u
                                   ? 0xFFFFu - (h >> 16) % 64
                                   : ((h >> 16) % 256) << 2;
    return opcode | rs << 21 | rt << 16 | immediate;
  }

  // Runs of fixed snippets, as compiled code repeats its prologues, calls
  // and epilogues; now and then one word differs.
  uint32_t code_chunk(uint8_t* out) {
    uint32_t length = 0;
    const uint32_t snippets = 2 + next() % 5;
    for (uint32_t s = 0; s < snippets; ++s) {
      const uint32_t snippet = skewed(code_snippets_);
      const uint32_t words = 3 + hash(snippet) % 6;
      const uint32_t changed = (next() & 3) == 0 ? next() % words : words;
      for (uint32_t i = 0; i < words; ++i) {
        const uint32_t word =
            instruction(i == changed ? next() : hash(snippet * 8 + i));
        out[length++] = static_cast<uint8_t>(word >> 24);
        out[length++] = static_cast<uint8_t>(word >> 16);
        out[length++] = static_cast<uint8_t>(word >> 8);
        out[length++] = static_cast<uint8_t>(word);
      }
    }
    return length;
  }

  static constexpr uint32_t text_words = 4096;

  uint32_t state_;
  uint32_t text_phrases_;
  uint32_t code_snippets_;
};

}  // namespace padding

#endif
