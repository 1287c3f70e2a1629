/*
 * Checks format_number against a table of arguments and expected fields. Each row is formatted
 * into a fresh buffer of guard bytes, then the returned length, the field and the bytes on both
 * sides are compared. The length is checked first because the later steps use it to cut the field
 * out and to find where the untouched tail begins.
 */
#include "console/format_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// No expected field holds this byte, so a stray digit, fill or terminating zero written outside
// the field shows up against it.
constexpr char guard = '\xA5';
constexpr int32_t guard_length = 16;

struct number_case {
  // The magnitude only; the sign comes from negative. So 0x80000000 with negative set gives
  // -2147483648, and 0 gives -0.
  uint32_t value;
  uint32_t base;
  uint32_t negative;
  // The least length, sign included: -42 at width 4 with a '0' fill is -042. Widths of 3, 2 or -1
  // leave it bare.
  int32_t width;
  uint32_t left_justify;
  // A '0' goes between sign and digits (-00005), another fill before the sign (***-42).
  // Left-justified fields end in spaces even when this is '0'.
  char fill;
  uint32_t upper_case;
  std::string field;
};

enum : uint32_t { right = 0, left = 1 };
enum : uint32_t { positive = 0, negative = 1 };
enum : uint32_t { lower = 0, upper = 1 };

TEST(FormatNumber, WritesTheFieldAndNothingFromItsEndOn) {
  const std::vector<number_case> cases = {
      {0, 10, positive, 0, right, ' ', lower, "0"},
      {0, 16, positive, 0, right, ' ', upper, "0"},
      {0, 10, negative, 0, right, ' ', lower, "-0"},
      {16, 16, positive, 0, right, ' ', lower, "10"},
      {10, 10, positive, 0, right, ' ', lower, "10"},
      {9, 10, positive, 0, right, ' ', lower, "9"},
      {0xFFFFFFFF, 2, positive, 0, right, ' ', lower, std::string(32, '1')},
      {0xFFFFFFFF, 2, negative, 0, right, ' ', lower,
       "-" + std::string(32, '1')},
      {0xFFFFFFFF, 8, positive, 0, right, ' ', upper,
       "3" + std::string(10, '7')},
      {0xFFFFFFFF, 10, positive, 4, right, '0', lower, "4294967295"},
      {0xFFFFFFFF, 16, positive, 0, right, ' ', lower, "ffffffff"},
      {0xFFFFFFFF, 16, positive, 0, right, ' ', upper, "FFFFFFFF"},
      {0x80000000, 10, negative, 0, right, ' ', lower, "-2147483648"},
      {5, 10, negative, 6, right, ' ', lower, "    -5"},
      {5, 10, negative, 6, right, '0', lower, "-00005"},
      {5, 10, negative, 6, left, ' ', lower, "-5    "},
      {5, 10, negative, 6, left, '0', lower, "-5    "},
      {5, 10, positive, 6, right, '0', lower, "000005"},
      {5, 10, positive, 6, right, ' ', lower, "     5"},
      {5, 10, positive, 6, left, '0', lower, "5     "},
      {42, 10, negative, 3, right, '0', lower, "-42"},
      {42, 10, negative, 4, right, '0', lower, "-042"},
      {42, 10, negative, 2, right, '0', lower, "-42"},
      {42, 10, negative, -1, right, '0', lower, "-42"},
      {42, 10, positive, INT32_MIN, right, ' ', lower, "42"},
      {42, 10, negative, 6, right, '*', lower, "***-42"},
      {0x1A, 16, positive, 8, right, '0', lower, "0000001a"},
      {0x80060000, 16, positive, 8, right, '0', lower, "80060000"},
      {255, 16, negative, 5, right, '0', upper, "-00FF"},
      {0xABCDEF, 16, positive, 0, right, ' ', upper, "ABCDEF"},
      {0xABCDEF, 10, positive, 0, right, ' ', upper, "11259375"},
      {7, 10, positive, 257, right, ' ', lower, std::string(256, ' ') + "7"},
      {7, 10, negative, 257, right, '0', lower,
       "-" + std::string(255, '0') + "7"},
      {7, 10, negative, 257, left, '0', lower, "-7" + std::string(255, ' ')},
  };
  for (const number_case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.value << " base " << c.base << " negative " << c.negative
                 << " width " << c.width << " left " << c.left_justify
                 << " fill '" << c.fill << "' upper " << c.upper_case);
    std::vector<char> buffer(guard_length + 300 + guard_length, guard);
    char* const field = buffer.data() + guard_length;
    const int32_t length =
        format_number(field, c.value, c.base, c.negative, c.width,
                      c.left_justify, c.fill, c.upper_case);
    // Stops the test on a mismatch, since a wrong length, above all a negative one, must not reach
    // the string constructors below.
    ASSERT_EQ(length, static_cast<int32_t>(c.field.size()));
    EXPECT_EQ(std::string(field, length), c.field);
    EXPECT_EQ(std::string(buffer.data(), guard_length),
              std::string(guard_length, guard));
    // The buffer has 16 + 300 + 16 = 332 bytes, so a 257-character field leaves a tail of 59.
    const size_t tail = buffer.size() - guard_length - length;
    EXPECT_EQ(std::string(field + length, tail), std::string(tail, guard));
  }
}

}  // namespace
