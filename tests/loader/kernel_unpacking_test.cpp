/*
 * Exercises the loader's decompression of an LZMA stream into the kernel area, on streams from two
 * real encoders and on ones built symbol by symbol. The unpack helper sizes a fake memory plan
 * from the properties byte, reads the header, runs unpack_kernel and checks what must hold after
 * each run, whatever the result. Tests then compare the result, the bytes written and the fill
 * pattern behind them, so that an early stop and a write too far both show. The cases concentrate
 * on where decoding ends: size reached, end marker, missing input and invalid distances.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "LzmaDec.h"
#include "loader/kernel_unpacking.h"
#include "loader/loader_state.h"
#include "loader/memory_plan.h"
#include "loader/stream_header.h"
#include "tests/loader/fake_memory_plan.h"
#include "tests/loader/lzma_symbol_encoder.h"
#include "tests/loader/test_streams.h"

namespace {

// The value unpack_kernel leaves in each workspace word before decoding, and the starting
// probability used by bit_bound below.
constexpr uint32_t one_half = 1024;

// One run of the loader's header and unpacking over a fake memory plan.
struct unpacking {
  std::unique_ptr<fake_memory_plan> plan;
  unpack_result result;
  uint32_t workspace_words;
};

// Takes a stream whose header is valid: unpack_kernel works from the state that read_stream_header
// leaves, so the header has to be read first. The workspace is given exactly the computed number
// of words, which puts an overrun straight into the guards.
unpacking unpack(const std::vector<uint8_t>& stream, std::size_t kernel_area) {
  const uint32_t lc = stream[0] % 9, lp = stream[0] / 9 % 5;
  unpacking run;
  run.workspace_words = decoder_workspace_words(lc, lp);
  run.plan = std::make_unique<fake_memory_plan>(stream, kernel_area, run.workspace_words);
  EXPECT_EQ(read_stream_header(), header_result::accepted);
  const loader_state_record before = loader_state;
  run.result = unpack_kernel();
  EXPECT_EQ(loader_state.workspace_address, run.plan->workspace());
  // Unpacking leaves the header's record as it was, on success and on a data error alike; of the
  // fields compared, just the workspace address is set by it.
  EXPECT_EQ(loader_state.read_position, before.read_position);
  EXPECT_EQ(loader_state.remaining_count, before.remaining_count);
  EXPECT_EQ(loader_state.output_size, before.output_size);
  EXPECT_TRUE(run.plan->workspace_guards_intact());
  return run;
}

std::vector<uint8_t> stream_of(lzma_symbol_encoder& encoder, uint64_t size,
                               uint32_t lc = 3, uint32_t lp = 0, uint32_t pb = 2) {
  // finish() closes the encoder's range coder, so symbols must be complete before this call. lc,
  // lp and pb have to match those the encoder was constructed with.
  return lzma_alone_stream(lc, lp, pb, 1u << 16, size, encoder.finish());
}

std::vector<uint8_t> prefix(const std::vector<uint8_t>& bytes, std::size_t n) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + n);
}

TEST(UnpackKernel, WorkspaceCountMatchesTheDecodersOwn) {
  ISzAlloc heap = {[](ISzAllocPtr, size_t size) { return std::malloc(size); },
                   [](ISzAllocPtr, void* address) { std::free(address); }};
  // As lc, lp, pb these are 0,0,0, then 3,0,2 for 0x5D, 1,2,2 for 0x6D, 8,4,0 for 44 and 8,4,4 for
  // 224: both ends of the range and values between.
  for (uint8_t properties : {0, 0x5D, 0x6D, 44, 224}) {
    CLzmaDec decoder;
    LzmaDec_Construct(&decoder);
    // The properties byte is followed by the dictionary size in little-endian order, here
    // 0x00010000 or 64 KiB. It has no part in the number of probabilities.
    const uint8_t block[5] = {properties, 0, 0, 1, 0};
    ASSERT_EQ(LzmaDec_AllocateProbs(&decoder, block, 5, &heap), SZ_OK);
    EXPECT_EQ(decoder_workspace_words(properties % 9, properties / 9 % 5),
              decoder.numProbs);
    LzmaDec_FreeProbs(&decoder, &heap);
  }
  // The count is 1984 + (768 << (lc + lp)): for 1 and 2 that is 1984 + 6144 = 8128 words, or 32512
  // bytes; for 8 and 4 it is 3147712 words.
  EXPECT_EQ(4 * decoder_workspace_words(1, 2), 32512u);
  EXPECT_EQ(4 * decoder_workspace_words(8, 4), 12590848u);
}

TEST(UnpackKernel, FewerThanFiveStartingBytesFailAfterTheFill) {
  for (std::size_t left = 0; left <= 4; ++left) {
    std::vector<uint8_t> stream = lzma_alone_stream(1, 2, 2, 1u << 23, 16, {});
    // The range decoder starts from five bytes, one ignored and four of code; here zero to four of
    // them are present behind the header.
    stream.resize(stream_header_size + left, 0);
    const unpacking run = unpack(stream, 16);
    EXPECT_EQ(run.result, unpack_result::data_error) << left;
    EXPECT_TRUE(run.plan->kernel_untouched_from(0)) << left;
    // The whole workspace must already hold its starting value, which shows that the fill comes
    // before the input is found to be short.
    const std::vector<uint32_t> words = run.plan->workspace_words(run.workspace_words);
    EXPECT_TRUE(std::all_of(words.begin(), words.end(),
                            [](uint32_t w) { return w == one_half; }))
        << left;
  }
}

TEST(UnpackKernel, OutputSizeZeroDecodesNothing) {
  // The second start would make a repeated match the first symbol.
  for (uint8_t fill : {0x00, 0xFF}) {
    const std::vector<uint8_t> stream =
        lzma_alone_stream(3, 0, 2, 1u << 16, 0, std::vector<uint8_t>(5, fill));
    const unpacking run = unpack(stream, 8);
    EXPECT_EQ(run.result, unpack_result::success) << int{fill};
    EXPECT_TRUE(run.plan->kernel_untouched_from(0));
  }
}

TEST(UnpackKernel, EndMarkerBeforeTheSizeGivesAShorterKernel) {
  const std::vector<uint8_t> data = kernel_like_bytes(3000, 1);
  lzma_alone_settings settings;
  settings.end_marker = true;
  std::vector<uint8_t> sdk = sdk_stream(data, settings);
  // The header now promises 500 bytes more than the stream holds, so the end marker is what stops
  // the decoder.
  set_header_size(sdk, data.size() + 500);

  lzma_symbol_encoder symbols(3, 0, 2);
  for (char c : std::string("abc")) symbols.literal(static_cast<uint8_t>(c));
  // Copies six bytes from three back, so the decoded text is abcabcabc, nine bytes against a
  // header size of 1000.
  symbols.match(3, 6);
  symbols.end_marker();
  std::vector<uint8_t> crafted = stream_of(symbols, 1000);
  const std::vector<uint8_t> crafted_bytes = symbols.decoded();
  // Whatever lies behind the end marker is never read.
  std::vector<uint8_t> trailing = crafted;
  trailing.insert(trailing.end(), {0xFF, 0x00, 0x12});

  struct marker_case {
    const char* name;
    const std::vector<uint8_t>* stream;
    const std::vector<uint8_t>* bytes;
    std::size_t area;
  };
  const marker_case cases[] = {{"sdk", &sdk, &data, data.size() + 500},
                               {"symbols", &crafted, &crafted_bytes, 1000},
                               {"trailing", &trailing, &crafted_bytes, 1000}};
  for (const marker_case& c : cases) {
    const unpacking run = unpack(*c.stream, c.area);
    EXPECT_EQ(run.result, unpack_result::success) << c.name;
    EXPECT_EQ(run.plan->kernel(c.bytes->size()), *c.bytes) << c.name;
    EXPECT_TRUE(run.plan->kernel_untouched_from(c.bytes->size())) << c.name;
  }
}

TEST(UnpackKernel, EndMarkerAsTheFirstSymbolWritesNothing) {
  // Covers a size already reached at the start, one that a single byte would reach, and one far
  // off.
  for (uint32_t size : {0u, 1u, 1000u}) {
    lzma_symbol_encoder symbols(3, 0, 2);
    symbols.end_marker();
    const unpacking run = unpack(stream_of(symbols, size), 1000);
    EXPECT_EQ(run.result, unpack_result::success) << size;
    EXPECT_TRUE(run.plan->kernel_untouched_from(0)) << size;
  }
}

TEST(UnpackKernel, EndMarkerMetWithANonZeroCodeStillEnds) {
  // A run whose stream ends in an even byte: flipping its bit 0 leaves the
  // range decoder with a code of 1 at the end marker; every symbol stays.
  for (uint32_t seed = 1;; ++seed) {
    const std::vector<uint8_t> data = kernel_like_bytes(10 + seed % 5, seed);
    lzma_symbol_encoder symbols(3, 0, 2);
    for (uint8_t byte : data) symbols.literal(byte);
    symbols.end_marker();
    std::vector<uint8_t> stream = stream_of(symbols, 100);
    // The stream must end with the last byte the decoder reads; otherwise the flipped bit would
    // lie in input that is never used and the test would show nothing.
    ASSERT_EQ(stream.size(), stream_header_size + symbols.bytes_read_with_closing());
    // In an odd byte the flip would lower the code instead of raising it to 1, so another seed is
    // tried.
    if (stream.back() & 1) continue;
    stream.back() ^= 1;
    const unpacking run = unpack(stream, 100);
    EXPECT_EQ(run.result, unpack_result::success);
    EXPECT_EQ(run.plan->kernel(data.size()), data);
    EXPECT_TRUE(run.plan->kernel_untouched_from(data.size()));
    return;
  }
}

TEST(UnpackKernel, SizeSmallerThanTheDataStopsThere) {
  const std::vector<uint8_t> data = kernel_like_bytes(5000, 2);
  std::vector<uint8_t> sdk = sdk_stream(data, {});
  set_header_size(sdk, 4321);

  lzma_symbol_encoder symbols(3, 0, 2);
  symbols.literal('a');
  symbols.literal('b');
  symbols.match(2, 10);
  symbols.literal('z');
  // Two literals and the first three bytes of the ten-byte match fill the size of 5, giving ababa;
  // the rest of the match and the z must not be written.
  std::vector<uint8_t> inside_match = stream_of(symbols, 5);

  struct cut_case {
    const char* name;
    const std::vector<uint8_t>* stream;
    std::vector<uint8_t> expected;
  };
  const cut_case cases[] = {
      {"sdk", &sdk, prefix(data, 4321)},
      {"inside a match", &inside_match, {'a', 'b', 'a', 'b', 'a'}},
  };
  for (const cut_case& c : cases) {
    // The kernel area is just as long as the expected bytes, so one byte too many lands in the
    // guard.
    const unpacking run = unpack(*c.stream, c.expected.size());
    EXPECT_EQ(run.result, unpack_result::success) << c.name;
    EXPECT_EQ(run.plan->kernel(c.expected.size()), c.expected) << c.name;
    EXPECT_TRUE(run.plan->kernel_untouched_from(c.expected.size())) << c.name;
  }
}

TEST(UnpackKernel, FirstRangeCodedByteIsNotLookedAt) {
  const std::vector<uint8_t> data = kernel_like_bytes(2000, 3);
  const std::vector<uint8_t> original = sdk_stream(data, {});
  // The encoder itself writes 0 here, so the first of the three values is the unchanged stream and
  // the other two are real changes.
  ASSERT_EQ(original[stream_header_size], 0);
  for (uint8_t first : {0x00, 0x55, 0xFF}) {
    std::vector<uint8_t> stream = original;
    stream[stream_header_size] = first;
    const unpacking run = unpack(stream, data.size());
    EXPECT_EQ(run.result, unpack_result::success) << int{first};
    EXPECT_EQ(run.plan->kernel(data.size()), data) << int{first};
  }
}

TEST(UnpackKernel, FinalCodeIsNotTested) {
  // Seeds whose stream ends in an even byte: flipping its bit 0 leaves the
  // range decoder with a code of 1 instead of 0.
  int flipped = 0;
  // Stops after two usable streams, with thirty seeds to find them in.
  for (uint32_t seed = 10; seed < 40 && flipped < 2; ++seed) {
    const std::vector<uint8_t> data = kernel_like_bytes(4000, seed);
    std::vector<uint8_t> stream = sdk_stream(data, {});
    if (stream.back() & 1) continue;
    stream.back() ^= 1;
    const unpacking run = unpack(stream, data.size());
    EXPECT_EQ(run.result, unpack_result::success) << seed;
    EXPECT_EQ(run.plan->kernel(data.size()), data) << seed;
    ++flipped;
  }
  // Without this the test would pass even if each seed had been skipped.
  EXPECT_EQ(flipped, 2);
}

TEST(UnpackKernel, TruncationInTheMiddleKeepsWhatWasProduced) {
  const std::vector<uint8_t> data = kernel_like_bytes(20000, 4);
  std::vector<uint8_t> stream = sdk_stream(data, {});
  stream.resize(stream.size() / 2);
  const unpacking run = unpack(stream, data.size());
  EXPECT_EQ(run.result, unpack_result::data_error);
  const std::vector<uint8_t> kernel = run.plan->kernel(data.size());
  // The first difference from the data marks the end of the output. The last check confirms it: a
  // wrongly decoded byte would differ from the data too, but would not be the fill pattern.
  const std::size_t produced =
      std::mismatch(kernel.begin(), kernel.end(), data.begin()).first - kernel.begin();
  EXPECT_GT(produced, 1000u);
  EXPECT_LT(produced, data.size());
  EXPECT_TRUE(run.plan->kernel_untouched_from(produced));
}

// Literal runs whose last symbol leaves the range below 2^24 (the closing
// normalisation takes one more byte) or at least 2^24 (it takes none).
struct literal_run {
  lzma_symbol_encoder symbols{3, 0, 2};
  std::vector<uint8_t> data;
};

// Tries seeds until a run of 40 to 46 literals ends in the wanted state. Whether the range ends
// below 2^24 depends on the bytes, so it is searched for, not constructed.
literal_run literal_run_ending(bool closing_needs_byte) {
  for (uint32_t seed = 1;; ++seed) {
    literal_run run;
    run.data = kernel_like_bytes(40 + seed % 7, seed);
    for (uint8_t byte : run.data) run.symbols.literal(byte);
    if (run.symbols.closing_needs_byte() == closing_needs_byte) return run;
  }
}

TEST(UnpackKernel, ClosingNormalisationNeedsItsByte) {
  for (bool needs_byte : {true, false}) {
    literal_run run = literal_run_ending(needs_byte);
    const std::vector<uint8_t> whole = stream_of(run.symbols, run.data.size());
    const std::size_t with_closing = run.symbols.bytes_read_with_closing();
    // When the closing step takes a byte, the symbols alone end one byte earlier; otherwise both
    // counts are equal and the two cuts below give the same stream.
    const std::size_t symbols_only = with_closing - (needs_byte ? 1 : 0);

    std::vector<uint8_t> cut = whole;
    cut.resize(stream_header_size + symbols_only);
    const unpacking short_run = unpack(cut, run.data.size());
    EXPECT_EQ(short_run.result,
              needs_byte ? unpack_result::data_error : unpack_result::success)
        << needs_byte;
    // The decoder looks one symbol ahead near the end of its input, so on
    // this error the last literal is not written; what is written is right.
    const std::size_t written = run.data.size() - (needs_byte ? 1 : 0);
    EXPECT_EQ(short_run.plan->kernel(written), prefix(run.data, written));
    EXPECT_TRUE(short_run.plan->kernel_untouched_from(written));

    // With the closing byte back and nothing after it, the same literals decode completely, so
    // that one byte is what made the difference.
    cut = whole;
    cut.resize(stream_header_size + with_closing);
    const unpacking full_run = unpack(cut, run.data.size());
    EXPECT_EQ(full_run.result, unpack_result::success) << needs_byte;
    EXPECT_EQ(full_run.plan->kernel(run.data.size()), run.data);
  }
}

TEST(UnpackKernel, MatchOrRepeatAsTheFirstSymbolIsADataError) {
  struct first_symbol_case {
    const char* name;
    // Writes the invalid first symbol; the lambdas capture nothing and so convert to plain
    // function pointers.
    void (*write)(lzma_symbol_encoder&);
  };
  const first_symbol_case cases[] = {
      {"match", [](lzma_symbol_encoder& e) { e.match(1, 4); }},
      {"far match", [](lzma_symbol_encoder& e) { e.match(300, 4); }},
      {"short repeat", [](lzma_symbol_encoder& e) { e.short_repeat(); }},
      {"repeat", [](lzma_symbol_encoder& e) { e.repeat(5); }},
  };
  for (const first_symbol_case& c : cases) {
    lzma_symbol_encoder symbols(3, 0, 2);
    c.write(symbols);
    // The literals leave input behind the bad symbol, so the data error cannot come from a stream
    // that is too short.
    for (int i = 0; i < 20; ++i) symbols.literal('x');
    const unpacking run = unpack(stream_of(symbols, 30), 30);
    EXPECT_EQ(run.result, unpack_result::data_error) << c.name;
    EXPECT_TRUE(run.plan->kernel_untouched_from(0)) << c.name;
  }
}

// The first symbol's kind follows from the starting code alone: every
// probability is one half (1024 of 2048) and the range is all ones, so the
// is-match bit's bound is (range >> 11) * 1024; a code at or above it is a
// match, and the rest of the code, over the rest of the range, decides the
// is-repeat bit the same way. No normalisation lies between the two bits.
constexpr uint32_t bit_bound(uint32_t range) { return (range >> 11) * one_half; }
constexpr uint32_t start_range = 0xFFFFFFFF;
// 0xFFFFFFFF >> 11 is 0x1FFFFF, and times 1024 that is 0x7FFFFC00.
constexpr uint32_t first_match_code = bit_bound(start_range);
// The range left after the first bit is 0x800003FF, whose bound is 0x100000 * 1024 = 0x40000000,
// so repeats start at 0xBFFFFC00.
constexpr uint32_t first_repeat_code =
    first_match_code + bit_bound(start_range - first_match_code);

// Range-coded data whose bytes 1 to 4 are the starting code, then filler.
std::vector<uint8_t> starting_with_code(uint32_t code, uint8_t filler, uint64_t size) {
  // The code goes in with its high byte first, behind the ignored byte: 0x7FFFFBFF becomes 00 7F
  // FF FB FF.
  std::vector<uint8_t> data = {0, static_cast<uint8_t>(code >> 24),
                               static_cast<uint8_t>(code >> 16),
                               static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  data.resize(data.size() + 16, filler);
  return lzma_alone_stream(3, 0, 2, 1u << 16, size, data);
}

TEST(UnpackKernel, FirstSymbolKindAtTheStartingCodeBoundaries) {
  // Code and range one apart stay so while 0xFF bytes follow, every bit then
  // decoding 1: the largest literal code gives a first byte of 0xFF. A first
  // match is refused by its distance, which reaches before the first byte;
  // a first repeat has nothing behind it and must be refused before it
  // copies from the end of the output, with literals of 0 behind it.
  struct boundary_case {
    const char* name;
    uint32_t code;
    uint8_t filler;
    uint32_t output_size;
    unpack_result result;
    std::vector<uint8_t> written;
  };
  // The cases sit directly on the bounds: 0x7FFFFBFF is the last literal, 0xBFFFFBFF the last
  // match and 0xBFFFFC00 the first repeat. An off-by-one in either comparison would change the
  // kind of symbol decoded.
  const boundary_case cases[] = {
      {"largest literal", first_match_code - 1, 0xFF, 1, unpack_result::success, {0xFF}},
      {"largest match", first_repeat_code - 1, 0x00, 16, unpack_result::data_error, {}},
      {"smallest repeat", first_repeat_code, 0x00, 16, unpack_result::data_error, {}},
  };
  for (const boundary_case& c : cases) {
    const unpacking run =
        unpack(starting_with_code(c.code, c.filler, c.output_size), c.output_size);
    EXPECT_EQ(run.result, c.result) << c.name;
    EXPECT_EQ(run.plan->kernel(c.written.size()), c.written) << c.name;
    EXPECT_TRUE(run.plan->kernel_untouched_from(c.written.size())) << c.name;
  }
}

TEST(UnpackKernel, MatchReachingBeforeTheFirstByteIsADataError) {
  lzma_symbol_encoder symbols(3, 0, 2);
  for (char c : std::string("abcd")) symbols.literal(static_cast<uint8_t>(c));
  // Four bytes exist, so a distance of 5 points one byte before the kernel area. The literals
  // before it stay written, and nothing of the match is.
  symbols.match(5, 3);
  symbols.literal('e');
  const unpacking run = unpack(stream_of(symbols, 8), 8);
  EXPECT_EQ(run.result, unpack_result::data_error);
  EXPECT_EQ(run.plan->kernel(4), prefix(symbols.decoded(), 4));
  EXPECT_TRUE(run.plan->kernel_untouched_from(4));
}

TEST(UnpackKernel, HeaderDictionaryBoundsNoDistance) {
  // A 4 KiB dictionary in the header, a match reaching 6000 bytes back.
  lzma_symbol_encoder symbols(3, 0, 2);
  const std::vector<uint8_t> data = kernel_like_bytes(7000, 5);
  for (uint8_t byte : data) symbols.literal(byte);
  // The header says 4096, but the kernel area holds all earlier output, so 6000 back is still
  // within reach. The repeat takes the same distance again, and the output comes to 7000 + 200 +
  // 50 = 7250 bytes.
  symbols.match(6000, 200);
  symbols.repeat(50);
  const std::vector<uint8_t> stream = lzma_alone_stream(
      3, 0, 2, 4096, symbols.decoded().size(), symbols.finish());
  const unpacking run = unpack(stream, symbols.decoded().size());
  EXPECT_EQ(run.result, unpack_result::success);
  EXPECT_EQ(run.plan->kernel(symbols.decoded().size()), symbols.decoded());
}

TEST(UnpackKernel, LargestPropertiesDecode) {
  const std::vector<uint8_t> data = kernel_like_bytes(30000, 6);
  lzma_alone_settings settings;
  settings.lc = 8;
  settings.lp = 4;
  settings.pb = 4;
  const std::vector<uint8_t> stream = sdk_stream(data, settings);
  // Confirms that the encoder really used 8, 4 and 4, since (4 * 5 + 4) * 9 + 8 = 224; a smaller
  // byte would leave the largest workspace untested.
  ASSERT_EQ(stream[0], 224);
  const unpacking run = unpack(stream, data.size());
  EXPECT_EQ(4 * run.workspace_words, 12590848u);
  EXPECT_EQ(run.result, unpack_result::success);
  EXPECT_EQ(run.plan->kernel(data.size()), data);
  EXPECT_TRUE(run.plan->kernel_untouched_from(data.size()));
}

TEST(UnpackKernel, AgreesWithLiblzma) {
  struct agreement_case {
    uint32_t lc, lp, pb;
    std::size_t size;
    bool end_marker;
  };
  // lc + lp stays at 4 or below, the limit liblzma sets, so it can decode each of these streams as
  // the reference.
  const agreement_case cases[] = {
      {3, 0, 2, 50000, false}, {1, 2, 2, 50000, true}, {0, 4, 4, 20000, false},
      {4, 0, 0, 20000, true},  {2, 2, 1, 1, false},
  };
  uint32_t seed = 100;
  for (const agreement_case& c : cases) {
    const std::vector<uint8_t> data = kernel_like_bytes(c.size, ++seed);
    lzma_alone_settings settings;
    settings.lc = c.lc;
    settings.lp = c.lp;
    settings.pb = c.pb;
    settings.end_marker = c.end_marker;
    // Each data set is compressed by both encoders, so agreement does not rest on the habits of
    // one.
    for (const std::vector<uint8_t>& stream :
         {sdk_stream(data, settings), liblzma_stream(data, c.lc, c.lp, c.pb)}) {
      const liblzma_result reference = liblzma_decode(stream, data.size());
      ASSERT_TRUE(reference.ok);
      const unpacking run = unpack(stream, data.size());
      EXPECT_EQ(run.result, unpack_result::success);
      EXPECT_EQ(run.plan->kernel(data.size()), reference.bytes);
      // Ties the reference to the input as well, so two decoders that were wrong in the same way
      // would not pass.
      EXPECT_EQ(reference.bytes, data);
    }
  }
}

}  // namespace
