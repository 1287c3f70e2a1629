/*
 * Runs lzma_alone_encode over generated data and checks the result in two ways: header fields are
 * read back byte by byte, and whole streams are decoded with liblzma and compared with the input.
 * text_like makes that input from a size and a seed, so a failing case repeats exactly. The last
 * tests watch the progress callback and the settings that must throw.
 */
#include "image/lzma_alone_encoder.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <random>

namespace {

// Repeated words give the encoder matches to find, and a random byte after about one word in five
// breaks them up. A size of 0 skips the loop and gives an empty vector.
std::vector<uint8_t> text_like(std::size_t size, uint32_t seed) {
  static const char* const words[] = {"kernel ", "loader ", "mips ", "cache ",
                                      "line\n", "0x8006 ", "boot "};
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes;
  while (bytes.size() < size) {
    const char* word = words[random() % 7];
    bytes.insert(bytes.end(), word, word + std::strlen(word));
    if (random() % 5 == 0) bytes.push_back(static_cast<uint8_t>(random()));
  }
  // The last word or random byte can run past size, so the surplus is cut off.
  bytes.resize(size);
  return bytes;
}

// Lowest byte first: 0x70 0x11 0x01 0x00 gives 0x11170, which is 70000. count is at most 8, the
// width of value, and the caller keeps at + count within bytes.
uint64_t read_little_endian(const std::vector<uint8_t>& bytes, std::size_t at,
                            unsigned count) {
  uint64_t value = 0;
  for (unsigned i = 0; i < count; ++i) {
    value |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
  }
  return value;
}

// liblzma's LZMA-alone decoder; it needs the exact size or an end marker.
std::vector<uint8_t> liblzma_decode(const std::vector<uint8_t>& stream,
                                    std::size_t expected_size) {
  lzma_stream decoder = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_decoder(&decoder, UINT64_MAX), LZMA_OK);
  // The 16 spare bytes let a stream that decodes to too much show up as a longer result.
  std::vector<uint8_t> output(expected_size + 16);
  decoder.next_in = stream.data();
  decoder.avail_in = stream.size();
  decoder.next_out = output.data();
  decoder.avail_out = output.size();
  // All input is handed over at once, so this single call has to reach the end of the stream. The
  // check is not an ASSERT because gtest allows those only in functions returning void.
  EXPECT_EQ(lzma_code(&decoder, LZMA_FINISH), LZMA_STREAM_END);
  output.resize(output.size() - decoder.avail_out);
  lzma_end(&decoder);
  return output;
}

TEST(LzmaAloneEncoder, HeaderHoldsTheSettingsAndTheExactLength) {
  // A dictionary longer than the input is cut to the input's length, and no
  // further than 4096: no distance reaches back further.
  struct header_case {
    uint32_t lc, lp, pb, dictionary_size;
    std::size_t input_size;
    uint32_t header_dictionary;
    uint8_t properties_byte;
  };
  // The properties byte is (pb * 5 + lp) * 9 + lc, so 1, 2, 2 gives (10 + 2) * 9 + 1 = 109 = 0x6D.
  // The 3000-byte input shows the lower limit: its dictionary becomes 4096, not 3000.
  const header_case cases[] = {
      {1, 2, 2, 8388608, 70000, 70000, 0x6D}, {3, 0, 2, 1u << 16, 70000, 1u << 16, 93},
      {0, 0, 0, 4096, 70000, 4096, 0},        {8, 4, 4, 1u << 20, 70000, 70000, 224},
      {0, 4, 0, 5000, 70000, 5000, 36},       {1, 2, 2, 8388608, 3000, 4096, 0x6D},
      {1, 2, 2, 70000, 70000, 70000, 0x6D},
  };
  for (const header_case& c : cases) {
    const std::vector<uint8_t> data = text_like(c.input_size, 1);
    lzma_alone_settings settings;
    settings.lc = c.lc;
    settings.lp = c.lp;
    settings.pb = c.pb;
    settings.dictionary_size = c.dictionary_size;
    const std::vector<uint8_t> stream = lzma_alone_encode(data, settings);
    // Stops here on a short stream, as the reads below index into the header.
    ASSERT_GT(stream.size(), lzma_alone_header_size);
    EXPECT_EQ(stream[0], c.properties_byte);
    EXPECT_EQ(read_little_endian(stream, 1, 4), c.header_dictionary);
    EXPECT_EQ(read_little_endian(stream, 5, 8), data.size());
  }
}

TEST(LzmaAloneEncoder, GivenHeaderSizeIsWrittenAsIs) {
  lzma_alone_settings settings;
  // In this format an all-ones size means "unknown", so the decoder depends on the end marker to
  // find the end.
  settings.header_size = UINT64_MAX;
  settings.end_marker = true;
  const std::vector<uint8_t> data = text_like(100, 2);
  const std::vector<uint8_t> stream = lzma_alone_encode(data, settings);
  EXPECT_EQ(read_little_endian(stream, 5, 8), UINT64_MAX);
  EXPECT_EQ(liblzma_decode(stream, data.size()), data);
}

TEST(LzmaAloneEncoder, StreamsDecodeWithLiblzma) {
  struct round_trip_case {
    std::size_t size;
    bool end_marker;
    uint32_t lc, lp, pb;
  };
  // lc + lp stays at 4 or less because liblzma refuses larger sums; 8, 4, 4 is therefore tried in
  // the header test alone.
  const round_trip_case cases[] = {
      {0, false, 1, 2, 2},     {0, true, 1, 2, 2},     {1, false, 3, 0, 2},
      {70000, false, 1, 2, 2}, {70000, true, 0, 4, 4}, {5000, true, 4, 0, 0},
  };
  for (const round_trip_case& c : cases) {
    lzma_alone_settings settings;
    settings.lc = c.lc;
    settings.lp = c.lp;
    settings.pb = c.pb;
    settings.end_marker = c.end_marker;
    const std::vector<uint8_t> data = text_like(c.size, 3);
    const std::vector<uint8_t> stream = lzma_alone_encode(data, settings);
    EXPECT_EQ(liblzma_decode(stream, data.size()), data)
        << "size " << c.size << " end marker " << c.end_marker;
  }
}

TEST(LzmaAloneEncoder, EndMarkerAddsBytesBehindTheSameData) {
  const std::vector<uint8_t> data = text_like(20000, 4);
  lzma_alone_settings settings;
  const std::vector<uint8_t> without = lzma_alone_encode(data, settings);
  settings.end_marker = true;
  const std::vector<uint8_t> with = lzma_alone_encode(data, settings);
  EXPECT_GT(with.size(), without.size());
}

TEST(LzmaAloneEncoder, ProgressIsReportedUpToTheWholeInput) {
  const std::vector<uint8_t> data = text_like(600000, 5);
  lzma_alone_settings settings;
  uint64_t last_in = 0;
  unsigned calls = 0;
  // Equal counts in a row pass; a step backwards fails.
  settings.progress = [&](uint64_t bytes_in, uint64_t) {
    EXPECT_GE(bytes_in, last_in);
    last_in = bytes_in;
    ++calls;
  };
  lzma_alone_encode(data, settings);
  EXPECT_GE(calls, 3u);
  EXPECT_LE(last_in, data.size());
}

TEST(LzmaAloneEncoder, RefusesSettingsOutOfRange) {
  const lzma_alone_settings base;
  const std::vector<lzma_alone_settings> refused = [&] {
    // Each entry changes one field of the defaults, so the throw can be traced to that field. 9, 5
    // and 5 are one above the largest lc, lp and pb in the header test, and 4095 is one below its
    // smallest dictionary.
    std::vector<lzma_alone_settings> all(5, base);
    all[0].lc = 9;
    all[1].lp = 5;
    all[2].pb = 5;
    all[3].dictionary_size = 4095;
    all[4].dictionary_size = (1u << 30) + 1;
    return all;
  }();
  for (const lzma_alone_settings& settings : refused) {
    EXPECT_THROW(lzma_alone_encode(text_like(10, 6), settings), lzma_alone_error);
  }
}

}  // namespace
