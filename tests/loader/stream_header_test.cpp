/*
 * Feeds hand-built headers to read_stream_header and checks what it leaves in the shared
 * loader_state: the lc, lp, pb split, the output size, and the position and count of the bytes
 * that follow. A fake_memory_plan holding the stream is set up before each call and must stay
 * alive during the checks, because the read position is compared with addresses in it. The last
 * test steps next_stream_byte over bare bytes without a header.
 */
#include <gtest/gtest.h>

#include "loader/loader_state.h"
#include "loader/memory_plan.h"
#include "loader/stream_header.h"
#include "tests/loader/fake_memory_plan.h"

namespace {

// size_bytes goes in as given, so callers pass all 8 bytes, lowest first. With the default 20
// filler bytes the stream is 33 bytes long.
std::vector<uint8_t> header(uint8_t properties, uint32_t dictionary,
                            std::vector<uint8_t> size_bytes,
                            std::size_t data_bytes = 20) {
  std::vector<uint8_t> stream = {properties};
  for (int i = 0; i < 4; ++i) stream.push_back(static_cast<uint8_t>(dictionary >> (8 * i)));
  stream.insert(stream.end(), size_bytes.begin(), size_bytes.end());
  stream.resize(stream.size() + data_bytes, 0x5A);
  return stream;
}

// 0xEDB045, which is the 15577157 expected below.
const std::vector<uint8_t> reference_size = {0x45, 0xB0, 0xED, 0, 0, 0, 0, 0};

// Position and count must agree: 33 bytes leave 20 after the header, and adding them lands on the
// end of the image.
void expect_read_position_after_header(const fake_memory_plan& plan,
                                       std::size_t stream_size) {
  EXPECT_EQ(loader_state.read_position, plan.stream() + stream_header_size);
  EXPECT_EQ(loader_state.remaining_count, stream_size - stream_header_size);
  EXPECT_EQ(loader_state.read_position + loader_state.remaining_count,
            plan.end_of_image());
}

TEST(ReadStreamHeader, SplitsEveryAcceptedPropertiesByte) {
  struct split_case {
    uint8_t properties;
    uint32_t lc, lp, pb;
  };
  // The values sit at the edges of the split: 8 to 9 moves from lc to lp, and 44 to 45 from lp to
  // pb. 0x6D is 109 = 2 * 45 + 2 * 9 + 1.
  const split_case cases[] = {
      {0, 0, 0, 0},  {8, 8, 0, 0},  {9, 0, 1, 0},     {44, 8, 4, 0},
      {45, 0, 0, 1}, {0x6D, 1, 2, 2}, {224, 8, 4, 4},
  };
  for (const split_case& c : cases) {
    const std::vector<uint8_t> stream = header(c.properties, 0x800000, reference_size);
    fake_memory_plan plan(stream, 0, 0);
    // int{} makes a failure print a number, where a uint8_t would print as a character.
    ASSERT_EQ(read_stream_header(), header_result::accepted) << int{c.properties};
    EXPECT_EQ(loader_state.lc, c.lc) << int{c.properties};
    EXPECT_EQ(loader_state.lp, c.lp) << int{c.properties};
    EXPECT_EQ(loader_state.pb, c.pb) << int{c.properties};
    EXPECT_EQ(loader_state.output_size, 15577157u);
    EXPECT_EQ(loader_state.workspace_address, nullptr);
    expect_read_position_after_header(plan, stream.size());
  }
}

// 5 * 5 * 9 combinations cover the bytes 0 to 224 once each, including those with lc + lp above 4.
TEST(ReadStreamHeader, EveryCombinationBelow225IsAccepted) {
  for (uint32_t pb = 0; pb <= 4; ++pb) {
    for (uint32_t lp = 0; lp <= 4; ++lp) {
      for (uint32_t lc = 0; lc <= 8; ++lc) {
        const auto byte = static_cast<uint8_t>((pb * 5 + lp) * 9 + lc);
        fake_memory_plan plan(header(byte, 0, reference_size), 0, 0);
        ASSERT_EQ(read_stream_header(), header_result::accepted);
        EXPECT_EQ(loader_state.lc, lc);
        EXPECT_EQ(loader_state.lp, lp);
        EXPECT_EQ(loader_state.pb, pb);
      }
    }
  }
}

// 225 is 5 * 45 and would need a pb of 5. Only the split is skipped: output size, read position
// and count are still expected to be set.
TEST(ReadStreamHeader, RejectsFrom225AndLeavesTheSplitAsItWas) {
  for (uint8_t properties : {225, 226, 255}) {
    const std::vector<uint8_t> stream = header(properties, 0x800000, reference_size);
    fake_memory_plan plan(stream, 0, 0);
    // Its address is a recognisable value that shows whether the call overwrites
    // kernel_load_address.
    uint8_t marker = 0;
    loader_state.kernel_load_address = &marker;
    EXPECT_EQ(read_stream_header(), header_result::rejected) << int{properties};
    EXPECT_EQ(loader_state.lc, 0u);
    EXPECT_EQ(loader_state.lp, 0u);
    EXPECT_EQ(loader_state.pb, 0u);
    EXPECT_EQ(loader_state.workspace_address, nullptr);
    EXPECT_EQ(loader_state.output_size, 15577157u);
    EXPECT_EQ(loader_state.kernel_load_address, &marker);
    expect_read_position_after_header(plan, stream.size());
  }
}

TEST(ReadStreamHeader, DictionarySizeChangesNothing) {
  // Covers both extremes; 0x5D is 93 = 2 * 45 + 3, so the split stays 3, 0, 2.
  for (uint32_t dictionary : {0u, 1u, 0xFFFFFFFFu}) {
    const std::vector<uint8_t> stream = header(0x5D, dictionary, reference_size);
    fake_memory_plan plan(stream, 0, 0);
    ASSERT_EQ(read_stream_header(), header_result::accepted);
    EXPECT_EQ(loader_state.lc, 3u);
    EXPECT_EQ(loader_state.lp, 0u);
    EXPECT_EQ(loader_state.pb, 2u);
    EXPECT_EQ(loader_state.output_size, 15577157u);
    EXPECT_EQ(loader_state.workspace_address, nullptr);
    expect_read_position_after_header(plan, stream.size());
  }
}

TEST(ReadStreamHeader, OutputSizeIsTheLowHalfLittleEndian) {
  struct size_case {
    std::vector<uint8_t> bytes;
    uint32_t output_size;
  };
  // The upper four bytes are dropped: the second case is 4294967312 as a 64-bit number but gives
  // 16, and the fourth gives 0.
  const size_case cases[] = {
      {{0x45, 0xB0, 0xED, 0, 0, 0, 0, 0}, 15577157},
      {{0x10, 0, 0, 0, 1, 0, 0, 0}, 16},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
      {{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 0x04030201},
  };
  for (const size_case& c : cases) {
    // A rejected header stores the size all the same.
    for (uint8_t properties : {0x6D, 0xFF}) {
      fake_memory_plan plan(header(properties, 0, c.bytes), 0, 0);
      read_stream_header();
      EXPECT_EQ(loader_state.output_size, c.output_size);
    }
  }
}

// A header with nothing behind it is still accepted; the count is then 0 and the position is
// already at the end.
TEST(ReadStreamHeader, ThirteenByteStreamLeavesNothingToDecode) {
  const std::vector<uint8_t> stream = header(0x6D, 0, reference_size, 0);
  fake_memory_plan plan(stream, 0, 0);
  EXPECT_EQ(read_stream_header(), header_result::accepted);
  EXPECT_EQ(loader_state.remaining_count, 0u);
  EXPECT_EQ(loader_state.read_position, plan.end_of_image());
}

// Position and count are set by hand, as no header is read. 0xFF and 0x80 check that bytes come
// back unsigned, 255 and not -1.
TEST(NextStreamByte, MovesOneByteFromTheCountToThePosition) {
  const std::vector<uint8_t> stream = {0xFF, 0x00, 0x80};
  fake_memory_plan plan(stream, 0, 0);
  loader_state.read_position = plan.stream();
  loader_state.remaining_count = 3;
  EXPECT_EQ(next_stream_byte(), 255u);
  EXPECT_EQ(next_stream_byte(), 0u);
  EXPECT_EQ(next_stream_byte(), 0x80u);
  EXPECT_EQ(loader_state.remaining_count, 0u);
  EXPECT_EQ(loader_state.read_position, plan.end_of_image());
}

}  // namespace
