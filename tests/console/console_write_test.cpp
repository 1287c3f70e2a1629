/*
 * Drives console_write and console_putc against a fake platform that logs each line status read
 * and each holding register write in order. Some tests compare just the words written, others the
 * whole log, which also pins down the polling around each write. The status answers come from a
 * script, a standing value or a busy count set beforehand, and a wait bound turns a poll that
 * would never end into an exception. The fixture resets the fake before each test, and loops reset
 * it again for each case.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/board_constants.h"
#include "tests/support/fake_platform.h"

namespace {

using fake_platform::holding_register_words;

constexpr uint32_t empty = UART_LINE_STATUS_HOLDING_EMPTY;

platform_access read(uint32_t value) {
  return {platform_operation::line_status_read, value};
}
platform_access write(uint32_t word) {
  return {platform_operation::holding_register_write, word};
}

class ConsoleWrite : public ::testing::Test {
 protected:
  void SetUp() override { fake_platform::reset(); }
};

// The run is a std::string because it may hold zero bytes. Its count is kept apart, since it can
// be smaller than the run's length.
struct write_case {
  const char* name;
  std::string run;
  int32_t count;
  std::vector<uint32_t> words;
};

TEST_F(ConsoleWrite, SendsEachRunAsTheseWords) {
  // A zero byte is dropped only when the count is 1; with a count of 2 or more it is sent like any
  // other. The carriage return follows a line feed whatever its neighbours, so LF CR gives 0x0A,
  // 0x0D, 0x0D. 0x8A would equal a line feed if its top bit were masked off, hence its own case.
  const std::vector<write_case> cases = {
      {"one byte", "\x41", 1, {0x41}},
      {"line feed gets a carriage return", "\x0A", 1, {0x0A, 0x0D}},
      {"carriage return alone", "\x0D", 1, {0x0D}},
      {"lone zero byte, even with a byte behind it",
       std::string("\0\x42", 2),
       1,
       {}},
      {"two zero bytes", std::string("\0\0", 2), 2, {0x00, 0x00}},
      {"zero inside a run",
       std::string("\x61\0\x62", 3),
       3,
       {0x61, 0x00, 0x62}},
      {"two line feeds", "\x0A\x0A", 2, {0x0A, 0x0D, 0x0A, 0x0D}},
      {"CR LF", "\x0D\x0A", 2, {0x0D, 0x0A, 0x0D}},
      {"LF CR", "\x0A\x0D", 2, {0x0A, 0x0D, 0x0D}},
      {"0x80 widened with its sign", "\x80", 1, {0xFFFFFF80}},
      {"0xFF widened with its sign", "\xFF", 1, {0xFFFFFFFF}},
      {"0x8A is no line feed", "\x8A", 1, {0xFFFFFF8A}},
      {"0x7F stays positive", "\x7F", 1, {0x7F}},
      {"mixed", "\x80\x0A\xFF", 3, {0xFFFFFF80, 0x0A, 0x0D, 0xFFFFFFFF}},
      {"a message", "done!\n", 6, {0x64, 0x6F, 0x6E, 0x65, 0x21, 0x0A, 0x0D}},
      {"count shorter than the run", "abc", 2, {0x61, 0x62}},
  };
  // The context word is never read, whatever it holds.
  for (uint32_t context : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) {
    for (const write_case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", context " << context);
      // The log would otherwise grow from case to case within this one test.
      fake_platform::reset();
      // Exactly sized, so that a read past the count is caught.
      std::vector<char> run(c.run.begin(), c.run.end());
      console_write(context, run.data(), c.count);
      EXPECT_EQ(holding_register_words(), c.words);
    }
  }
}

TEST_F(ConsoleWrite, CountOfZeroOrLessReadsNoByteAndSendsNothing) {
  // The address is one past a one-byte allocation: any read of it is caught.
  std::vector<char> run(1, 'A');
  const char* past_the_end = run.data() + 1;
  // INT32_MIN is among the counts because subtracting one from it overflows, so a loop that
  // decrements before testing could go wrong there.
  for (int32_t count : {0, -1, INT32_MIN, INT32_MIN + 1}) {
    SCOPED_TRACE(count);
    fake_platform::reset();
    console_write(0, past_the_end, count);
    // The whole log must be empty, so not even a status read is allowed.
    EXPECT_TRUE(fake_platform::log().empty());
  }
}

TEST_F(ConsoleWrite, WaitsForTheHoldingRegisterBeforeAndAfterEveryWrite) {
  // After each write the fake answers busy once, then empty. Each byte thus takes four log
  // entries, and the added carriage return goes through the same two waits as the line feed.
  fake_platform::set_busy_reads_after_write(1);
  console_write(0, "\n", 1);
  const std::vector<platform_access> expected = {
      read(empty), write(0x0A), read(0), read(empty),
      read(empty), write(0x0D), read(0), read(empty),
  };
  EXPECT_EQ(fake_platform::log(), expected);
}

TEST_F(ConsoleWrite, OnlyTheHoldingEmptyBitReleasesTheWait) {
  // Every other bit set holds the byte back; bit 5 releases it whatever the
  // rest holds, both before and after the write.
  fake_platform::script_line_status({0xDF, 0xDF, 0xFF, 0xDF, 0x3F});
  console_putc('A');
  const std::vector<platform_access> expected = {
      read(0xDF), read(0xDF), read(0xFF), write(0x41), read(0xDF), read(0x3F),
  };
  EXPECT_EQ(fake_platform::log(), expected);
}

TEST_F(ConsoleWrite, PortThatNeverDrainsKeepsTheByteWaiting) {
  fake_platform::set_line_status(0xDF);
  fake_platform::set_line_status_wait_bound(1000);
  EXPECT_THROW(console_write(0, "A", 1), fake_line_status_wait_exceeded);
  EXPECT_TRUE(holding_register_words().empty());
  // All 1000 entries are status reads, as no word was written.
  EXPECT_EQ(fake_platform::log().size(), 1000u);
}

TEST_F(ConsoleWrite, PortThatStopsDrainingAfterAWriteKeepsTheNextWait) {
  // The single scripted answer lets 'A' out; from then on the standing 0xDF applies, so the wait
  // after that write never ends and 'B' is not sent.
  fake_platform::script_line_status({empty});
  fake_platform::set_line_status(0xDF);
  fake_platform::set_line_status_wait_bound(1000);
  EXPECT_THROW(console_write(0, "AB", 2), fake_line_status_wait_exceeded);
  EXPECT_EQ(holding_register_words(), std::vector<uint32_t>{0x41});
}

}  // namespace
