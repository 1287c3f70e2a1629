// The symbol-level test encoder checked against liblzma, so the streams it
// crafts for the loader's tests mean what they say.
#include "tests/loader/lzma_symbol_encoder.h"

#include <gtest/gtest.h>

#include "tests/loader/test_streams.h"

namespace {

TEST(LzmaSymbolEncoder, EverySymbolKindDecodesWithLiblzma) {
  struct properties {
    uint32_t lc, lp, pb;
  };
  for (const properties& p : {properties{3, 0, 2}, properties{0, 4, 4},
                              properties{4, 0, 0}, properties{1, 2, 2}}) {
    lzma_symbol_encoder symbols(p.lc, p.lp, p.pb);
    for (uint8_t byte : kernel_like_bytes(3000, 11)) symbols.literal(byte);
    symbols.match(1, 2);
    symbols.match(7, 273);
    symbols.literal('q');
    symbols.short_repeat();
    symbols.repeat(17);
    symbols.match(2999, 40);  // a distance with direct bits and align bits
    symbols.literal('r');
    symbols.match(100, 9);
    symbols.end_marker();
    const std::vector<uint8_t> stream = lzma_alone_stream(
        p.lc, p.lp, p.pb, 1u << 16, UINT64_MAX, symbols.finish());
    const liblzma_result reference = liblzma_decode(stream, 10000);
    ASSERT_TRUE(reference.ok) << p.lc << p.lp << p.pb;
    EXPECT_EQ(reference.bytes, symbols.decoded());
    EXPECT_EQ(stream.size() - 13, symbols.bytes_read_with_closing());
  }
}

}  // namespace
