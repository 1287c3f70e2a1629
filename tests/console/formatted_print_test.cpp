/*
 * Checks the bytes that lp_Print and console_printf put on the fake platform's wire. The table
 * tests pair a format and its argument words with the expected bytes and run them through one of
 * two helpers, for a print that returns or for one that ends in the halt. The fake platform's log
 * is shared state, so it is reset before each print and read only after it.
 */
#include "console/formatted_print.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fake_platform.h"

namespace {

const std::string fatal_message = "fatal error in lp_Print!";

// A number as the 32-bit word the board would pass.
arg_word word(int64_t number) { return static_cast<uint32_t>(number); }
arg_word string_word(const char* string) {
  // Keeps only the address, so the characters must outlive the print. The cast compiles only while
  // arg_word is wide enough for a host pointer.
  return reinterpret_cast<arg_word>(string);
}

// Byte strings that may hold zero bytes.
template <size_t size>
std::string bytes(const char (&text)[size]) {
  // Leaves out the literal's own zero byte: a space and a zero byte make an array of 3 and give 2
  // characters. Building from the pointer alone would stop at the first zero.
  return std::string(text, size - 1);
}

// Runs one lp_Print over exact copies of the format and the words, so that a
// read past the format's zero byte or past the last word is caught.
std::string printed(const std::string& format,
                    const std::vector<arg_word>& words) {
  fake_platform::reset();
  std::vector<char> text(format.begin(), format.end());
  text.push_back(0);
  lp_Print(text.data(), words.data());
  return fake_platform::wire_bytes();
}

// The same, for a format that must end in the fatal message and the halt.
std::string printed_before_halt(const std::string& format,
                                const std::vector<arg_word>& words) {
  fake_platform::reset();
  std::vector<char> text(format.begin(), format.end());
  text.push_back(0);
  // The fake halt arrives as an exception, which brings control back here from a call that does
  // not return normally.
  EXPECT_THROW(lp_Print(text.data(), words.data()), fake_halt);
  const std::vector<platform_access>& log = fake_platform::log();
  EXPECT_FALSE(log.empty());
  if (!log.empty()) {
    // Nothing touches the port after the halt.
    EXPECT_EQ(log.back().operation, platform_operation::halt);
  }
  EXPECT_EQ(fake_platform::log_of(platform_operation::halt).size(), 1u);
  std::string wire = fake_platform::wire_bytes();
  // The message goes out alone: no line feed, no zero byte after it.
  EXPECT_GE(wire.size(), fatal_message.size());
  // Without this return the subtraction below would wrap, as size_t is unsigned, and substr would
  // throw out_of_range.
  if (wire.size() < fatal_message.size()) return wire;
  EXPECT_EQ(wire.substr(wire.size() - fatal_message.size()), fatal_message);
  // What was sent before the message, so that a table row lists only that part.
  return wire.substr(0, wire.size() - fatal_message.size());
}

struct print_case {
  std::string format;
  std::vector<arg_word> words;
  std::string wire;
};

// The rows fix the order inside a directive: l, -, 0, width, then a dot and digits that change
// nothing. A character out of that order is taken as the conversion; when it is unknown, it is
// printed bare and uses no word. So %0-5d gives -5d, and %q%d with the word 5 gives q5. A format
// that ends inside a directive stops there.
TEST(LpPrint, DirectivesAndConversions) {
  const std::string all_ones = "4294967295";
  // %c takes the low byte, so 0x141 prints A. A zero character is dropped at width 0 or 1 but sent
  // once the field is wider: %2c gives a space and a zero byte. The 0 flag pads numbers only; %03c
  // and %08s pad with spaces.
  const std::vector<print_case> cases = {
      {"", {}, ""},
      {"abc\n", {}, "abc\n\r"},
      {"[%d]", {word(0)}, "[0]"},
      {"[%d]", {word(-42)}, "[-42]"},
      {"[%D]", {word(-7)}, "[-7]"},
      {"[%6d]", {word(-42)}, "[   -42]"},
      {"[%-6d]", {word(-42)}, "[-42   ]"},
      {"[%-06d]", {word(-42)}, "[-42   ]"},
      {"[%03d]", {word(-42)}, "[-42]"},
      {"[%04d]", {word(-42)}, "[-042]"},
      {"[%2d]", {word(-42)}, "[-42]"},
      {"[%06d]", {word(42)}, "[000042]"},
      {"[%-6d]", {word(42)}, "[42    ]"},
      {"[%d]", {word(0x80000000)}, "[-2147483648]"},
      {"[%010d]", {word(0x80000000)}, "[-2147483648]"},
      {"[%d]", {word(0x7FFFFFFF)}, "[2147483647]"},
      {"[%u]", {word(0xFFFFFFFF)}, "[" + all_ones + "]"},
      {"[%U]", {word(0xFFFFFFFF)}, "[" + all_ones + "]"},
      {"[%08x]", {word(0x80060000)}, "[80060000]"},
      {"[%08x]", {word(26)}, "[0000001a]"},
      {"[%x]", {word(171)}, "[ab]"},
      {"[%X]", {word(171)}, "[AB]"},
      {"[%-08x]", {word(190)}, "[be      ]"},
      {"[%08X]", {word(190)}, "[000000BE]"},
      {"[%x]", {word(0)}, "[0]"},
      {"[%o]", {word(8)}, "[10]"},
      {"[%O]", {word(511)}, "[777]"},
      {"[%o]", {word(0xFFFFFFFF)}, "[37777777777]"},
      {"[%b]", {word(5)}, "[101]"},
      {"[%-5b]", {word(6)}, "[110  ]"},
      {"[%b]", {word(0xFFFFFFFF)}, "[" + std::string(32, '1') + "]"},
      {"[%c]", {word(0x141)}, "[A]"},
      {"[%3c]", {word(65)}, "[  A]"},
      {"[%-3c]", {word(65)}, "[A  ]"},
      {"[%03c]", {word(65)}, "[  A]"},
      {"[%0c]", {word(65)}, "[A]"},
      {"%c", {word(0)}, ""},
      {"%1c", {word(0)}, ""},
      {"%-c", {word(0)}, ""},
      {"[%c]", {word(0)}, "[]"},
      {"%2c", {word(0)}, bytes(" \0")},
      {"%-2c", {word(0)}, bytes("\0 ")},
      {"\n%c\n", {word(10)}, "\n\r\n\r\n\r"},
      {"[%c]", {word(0xE9)}, "[\xE9]"},
      {"[%8s]", {string_word("hello")}, "[   hello]"},
      {"[%-8s]", {string_word("hello")}, "[hello   ]"},
      {"[%08s]", {string_word("hello")}, "[   hello]"},
      {"[%2s]", {string_word("hello")}, "[hello]"},
      {"[%.2s]", {string_word("hello")}, "[hello]"},
      {"[%s]", {string_word("")}, "[]"},
      {"[%3s]", {string_word("")}, "[   ]"},
      {"[%s]", {string_word("a\nb")}, "[a\n\rb]"},
      {"%%", {}, "%"},
      {"[%q]", {}, "[q]"},
      {"[%5q]", {}, "[q]"},
      {"%i%p%+d", {}, "ip+d"},
      {"%B%C%S", {}, "BCS"},
      {"%q%d", {word(5)}, "q5"},
      {"%%%d", {word(7)}, "%7"},
      {"[%\n]", {}, "[\n\r]"},
      {"%\xE9", {}, "\xE9"},
      {"100%", {}, "100"},
      {"100%-", {}, "100"},
      {"100%05", {}, "100"},
      {"100%.", {}, "100"},
      {"100%l", {}, "100"},
      {"[%ld]", {word(5)}, "[5]"},
      {"[%lld]", {word(5)}, "[ld]"},
      {"[%08lx]", {word(5)}, "[lx]"},
      {"[%l05d]", {word(5)}, "[00005]"},
      {"[%l-05d]", {word(5)}, "[5    ]"},
      {"[%-l5d]", {word(5)}, "[l5d]"},
      {"[%0-5d]", {word(5)}, "[-5d]"},
      {"[%--3d]", {word(5)}, "[-3d]"},
      {"[%..d]", {word(5)}, "[.d]"},
      {"[%l.5d]", {word(5)}, "[5]"},
      {"[%00d]", {word(5)}, "[5]"},
      {"[%003d]", {word(5)}, "[005]"},
      {"[%5.3d]", {word(7)}, "[    7]"},
      {"[%.3d]", {word(7)}, "[7]"},
      {"[%5.x]", {word(255)}, "[   ff]"},
      {"%d%s%c", {word(1), string_word("x"), word(121)}, "1xy"},
  };
  for (const print_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format \"" << c.format << "\"");
    EXPECT_EQ(printed(c.format, c.words), c.wire);
  }
}

// The width is gathered in 32 bits: 4294967297 is 2^32 + 1 and acts as 1, 4294967296 acts as 0.
TEST(LpPrint, WidthsWrapModulo2To32) {
  // From 2^31 up the wrapped width reads as negative: 2147483648 is the lowest int32_t, 4294967041
  // is -255 and 4294967295 is -1. None of them trips the 256 limit.
  const std::vector<print_case> cases = {
      {"%4294967297d", {word(7)}, "7"},
      {"%4294967298d", {word(7)}, " 7"},
      {"%4294967298c", {word(65)}, " A"},
      {"[%4294967296c]", {word(65)}, "[A]"},
      // Widths that read as negative leave numbers and strings unpadded.
      {"[%2147483648d]", {word(7)}, "[7]"},
      {"[%02147483648d]", {word(-7)}, "[-7]"},
      {"[%2147483648s]", {string_word("hi")}, "[hi]"},
      {"[%-4294967295s]", {string_word("hi")}, "[hi]"},
      // A character field with a negative width is the character alone.
      {"[%2147483648c]", {word(65)}, "[A]"},
      {"[%-2147483648c]", {word(65)}, "[A]"},
      {"[%4294967041c]", {word(65)}, "[A]"},
      {"[%4294967295c]", {word(65)}, "[A]"},
      {"[%2147483648c]", {word(0)}, "[]"},
  };
  for (const print_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format \"" << c.format << "\"");
    EXPECT_EQ(printed(c.format, c.words), c.wire);
  }
}

TEST(LpPrint, LiteralRunsAndFieldsUpTo256CharactersPass) {
  const std::string run_256(256, 'r');
  const std::string string_256(256, 's');
  // Sign and padding count towards the 256: %0256d of -7 is the sign, 254 zeros and the digit. For
  // %255s the longer string sets the length, 256, and still passes.
  const std::vector<print_case> cases = {
      {run_256, {}, run_256},
      {"[%256d]", {word(7)}, "[" + std::string(255, ' ') + "7]"},
      {"[%0256d]", {word(7)}, "[" + std::string(255, '0') + "7]"},
      {"[%0256d]", {word(-7)}, "[-" + std::string(254, '0') + "7]"},
      {"[%-256c]", {word(65)}, "[A" + std::string(255, ' ') + "]"},
      {"[%-256s]", {string_word("hi")}, "[hi" + std::string(254, ' ') + "]"},
      {"[%256x]", {word(7)}, "[" + std::string(255, ' ') + "7]"},
      {"ab%s", {string_word(string_256.c_str())}, "ab" + string_256},
      {"[%255s]", {string_word(string_256.c_str())}, "[" + string_256 + "]"},
      // The limit holds per run and per field, not per format.
      {run_256 + "%d" + run_256, {word(7)}, run_256 + "7" + run_256},
      // Line feeds count once towards a run; their carriage returns do not.
      {std::string(256, '\n'),
       {},
       [] {
         std::string wire;
         for (int i = 0; i < 256; ++i) wire += "\n\r";
         return wire;
       }()},
  };
  for (const print_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format \"" << c.format.substr(0, 16)
                                    << "\" of " << c.format.size() << " bytes");
    EXPECT_EQ(printed(c.format, c.words), c.wire);
  }
}

// The length is settled before any byte of the offending run or field goes out, so the expected
// wire holds only what came before it.
TEST(LpPrint, LongerRunOrFieldPrintsTheFatalMessageAndHalts) {
  const std::string string_257(257, 's');
  // 4294967553 is 2^32 + 257 and wraps to 257, so it halts where the negative widths do not. %257s
  // halts with an empty string too: padding alone exceeds the limit.
  const std::vector<print_case> cases = {
      {std::string(257, 'r'), {}, ""},
      {"ab%257d", {word(7)}, "ab"},
      {"ab%-0257d", {word(-7)}, "ab"},
      {"ab%4294967553d", {word(7)}, "ab"},
      {"[%-257c]", {word(65)}, "["},
      {"[%257s]", {string_word("")}, "["},
      {"[%257x]", {word(7)}, "["},
      {"ab%s", {string_word(string_257.c_str())}, "ab"},
      {"ab%-s", {string_word(string_257.c_str())}, "ab"},
      // Every run is limited, not only the first.
      {"xy%d" + std::string(257, 'r'), {word(1)}, "xy1"},
  };
  for (const print_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format \"" << c.format.substr(0, 16)
                                    << "\" of " << c.format.size() << " bytes");
    EXPECT_EQ(printed_before_halt(c.format, c.words), c.wire);
  }
}

TEST(LpPrint, EveryFieldKindHasTheSameLimit) {
  const char* const string = "hi";
  for (char conversion : std::string("bodDuUxXcs")) {
    // %s reads its word as an address, so it cannot be given the 7 the other conversions get.
    const arg_word argument = conversion == 's' ? string_word(string) : word(7);
    // The minus must come before the zero; after %0 it would end the directive as an unknown
    // conversion.
    for (const char* flags : {"", "-", "0", "-0"}) {
      const std::string directive = std::string("%") + flags;
      SCOPED_TRACE(testing::Message() << directive << "..." << conversion);
      const std::string passing =
          printed("[" + directive + "256" + conversion + "]", {argument});
      // 256 for the field and 2 for the brackets. Stopping here keeps front and back off an empty
      // string.
      ASSERT_EQ(passing.size(), 258u);
      EXPECT_EQ(passing.front(), '[');
      EXPECT_EQ(passing.back(), ']');
      EXPECT_EQ(printed_before_halt("[" + directive + "257" + conversion + "]",
                                    {argument}),
                "[");
    }
  }
}

TEST(ConsolePrintf, LaysFurtherArgumentsOutAsConsecutiveWords) {
  fake_platform::reset();
  console_printf("[%d,%d,%d,%d,%d]", 1, 2, 3, 4, 5);
  EXPECT_EQ(fake_platform::wire_bytes(), "[1,2,3,4,5]");

  fake_platform::reset();
  console_printf("Starting kernel at %08x...\n\n", 0x80060000u);
  EXPECT_EQ(fake_platform::wire_bytes(),
            "Starting kernel at 80060000...\n\r\n\r");
}

TEST(ConsolePrintf, ArgumentsOfEveryKindBecomeTheBoardsWords) {
  fake_platform::reset();
  const char* const name = "str";
  // The narrow arguments are widened with their sign: int16_t -1 becomes ffffffff under %x. The
  // signed char -23 has the low byte 256 - 23 = 233, or 0xE9, which is what %c sends.
  console_printf("%d %u %c %s %x %c", -42, 4294967295u, 'y', name,
                 static_cast<int16_t>(-1), static_cast<signed char>(-23));
  EXPECT_EQ(fake_platform::wire_bytes(), "-42 4294967295 y str ffffffff \xE9");
}

TEST(ConsolePrintf, WithoutFurtherArgumentsSendsTheFormatAsItStands) {
  fake_platform::reset();
  // The wire ends with the format's last space: no line feed or zero byte is added.
  console_printf("Decompressing kernel... ");
  EXPECT_EQ(fake_platform::wire_bytes(), "Decompressing kernel... ");

  fake_platform::reset();
  console_printf("\n\nZarvik kernel loader for AR7XXX/AR9XXX\n");
  EXPECT_EQ(fake_platform::wire_bytes(),
            "\n\r\n\rZarvik kernel loader for AR7XXX/AR9XXX\n\r");
}

}  // namespace
