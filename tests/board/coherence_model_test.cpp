// The coherence model's rules, event by event, on one watched line.
#include "board/coherence_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using board::coherence_fault_report;
using board::coherence_model;

// The watched range is half-open: a store at watched_begin - 4 or at watched_end itself must leave
// no trace, as the last test checks.
constexpr uint32_t watched_begin = 0x80060000;
constexpr uint32_t watched_end = 0x80061000;
// Offsets from 4 to 28 are added to this address below and must all be treated as this one line.
constexpr uint32_t line = 0x80060100;

// The callback turns a block address and an instruction's ordinal into a pc, four bytes per
// instruction: block 0x81800080 with ordinal 1 gives 0x81800084.
coherence_model make_model() {
  return coherence_model(watched_begin, watched_end, [](uint32_t block, uint32_t ordinal) {
    return block + 4 * ordinal;
  });
}

// s: store, d: data flush (0x15), i: instruction invalidate (0x10), f: fetch
// (its result is the outcome when it is the last event).
std::optional<coherence_fault_report> play(const std::string& events) {
  // A fresh model for each string, so no store or dropped copy carries over from the case before.
  coherence_model model = make_model();
  std::optional<coherence_fault_report> fault;
  // Each event touches the line at a different offset (8, 4, 28, 16), so a sequence comes out
  // right only if the model keeps its state per line, not per address.
  for (char event : events) {
    if (event == 's') model.store(0x81800000, 0, line + 8, 4, 0x12345678);
    if (event == 'd') model.cache_op(0x81800100, 0x15, line + 4);
    if (event == 'i') model.cache_op(0x81800104, 0x10, line + 28);
    // A later fetch overwrites the result of an earlier one. In "sdifsdf" the first fetch
    // therefore counts only for its effect, which is to refill the instruction copy that the
    // second store then makes stale.
    if (event == 'f') fault = model.fetch(line + 16, 8);
  }
  return fault;
}

TEST(CoherenceModel, FetchOutcomeForEachOrderOfEvents) {
  using kind = coherence_fault_report::kind;
  struct order_case {
    const char* events;
    std::optional<kind> fault;
  };
  // After "s" both the copy and memory are behind the store, yet "sf" expects the stale copy: a
  // fetch is served by the copy while there is one, and memory matters only once "i" has dropped
  // it.
  const order_case cases[] = {
      {"f", std::nullopt},                       // never stored: the firmware's bytes
      {"sf", kind::stale_instruction_copy},      // the power-on copy is older
      {"sdf", kind::stale_instruction_copy},     // written back, copy kept
      {"sif", kind::refill_from_stale_memory},   // copy dropped, memory stale
      {"sidf", std::nullopt},                    // both done, the order of the two ops is free
      {"sdif", std::nullopt},
      {"sdisf", kind::refill_from_stale_memory}, // a store after the maintenance
      {"sdifsdf", kind::stale_instruction_copy}, // refilled, then stored again
      {"sdifsdif", std::nullopt},
      {"isdf", std::nullopt},                    // dropped early, refilled only after the flush
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.events);
    std::optional<coherence_fault_report> fault = play(c.events);
    // Asserted, not expected, because *c.fault below needs both optionals to agree.
    ASSERT_EQ(fault.has_value(), c.fault.has_value());
    if (fault) {
      EXPECT_EQ(fault->fault, *c.fault);
      EXPECT_EQ(fault->line, line);
      EXPECT_EQ(fault->fetch_address, line + 16);
      EXPECT_FALSE(fault->at_jump);
    }
  }
}

TEST(CoherenceModel, ReportsTheLastStoreAndTheNewestThreeCacheOps) {
  coherence_model model = make_model();
  model.store(0x81800040, 2, line + 8, 1, 0xAB);
  model.cache_op(0x81800100, 0x10, line);
  model.cache_op(0x81800104, 0x15, line);
  model.cache_op(0x81800108, 0x10, line);
  // The three operations so far have left the line sound. This store makes memory stale again, and
  // the invalidation after it writes nothing back, so the fetch refills from old memory.
  model.store(0x81800080, 1, line + 12, 4, 0xCAFEF00D);
  model.cache_op(0x8180010C, 0x10, line);
  std::optional<coherence_fault_report> fault = model.fetch(line, 4);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->fault, coherence_fault_report::kind::refill_from_stale_memory);
  EXPECT_TRUE(fault->last_store.valid);
  EXPECT_EQ(fault->last_store.pc, 0x81800084u) << "the store's instruction, found from its block";
  EXPECT_EQ(fault->last_store.address, line + 12);
  EXPECT_EQ(fault->last_store.size, 4u);
  EXPECT_EQ(fault->last_store.value, 0xCAFEF00Du);
  // Four operations were made, so the one at 0x81800100 has dropped out and the rest stand oldest
  // first. Operations from before the last store are kept too. The size is asserted before the
  // elements are indexed.
  ASSERT_EQ(fault->last_cache_ops.size(), 3u);
  EXPECT_EQ(fault->last_cache_ops[0].pc, 0x81800104u);
  EXPECT_EQ(fault->last_cache_ops[1].pc, 0x81800108u);
  EXPECT_EQ(fault->last_cache_ops[2].pc, 0x8180010Cu);
  EXPECT_EQ(fault->last_cache_ops[2].op, 0x10);
}

TEST(CoherenceModel, JumpCheckLooksAtStoredLinesOnly) {
  coherence_model model = make_model();
  // No line has been stored to yet, so the power-on copies across the whole range are no fault.
  EXPECT_FALSE(model.check_at_jump(watched_begin, watched_end, watched_begin));

  model.store(0x81800000, 0, line, 4, 1);
  model.cache_op(0x81800010, 0x15, line);
  // The jump target lies in another line than the stored one: the check covers the whole range,
  // and the target is merely what it reports as fetch_address.
  std::optional<coherence_fault_report> fault = model.check_at_jump(watched_begin, watched_end, 0x80060000);
  ASSERT_TRUE(fault.has_value()) << "its instruction copy is still the old one";
  EXPECT_EQ(fault->fault, coherence_fault_report::kind::stale_instruction_copy);
  EXPECT_TRUE(fault->at_jump);
  EXPECT_EQ(fault->fetch_address, 0x80060000u);
  // The range's end is exclusive, so ending it at the stored line leaves that line out.
  EXPECT_FALSE(model.check_at_jump(watched_begin, line, 0x80060000)) << "the line lies outside the range";

  model.cache_op(0x81800014, 0x10, line);
  EXPECT_FALSE(model.check_at_jump(watched_begin, watched_end, 0x80060000));
}

TEST(CoherenceModel, IgnoresWhatLiesOutsideTheWatchedLines) {
  coherence_model model = make_model();
  model.store(0x81800000, 0, watched_end, 4, 1);
  model.store(0x81800000, 0, watched_begin - 4, 4, 1);
  EXPECT_FALSE(model.fetch(watched_end, 64));
  EXPECT_FALSE(model.fetch(watched_begin - 32, 32));
  // This range reaches 64 bytes past the watched lines on both sides and so takes in both stored
  // addresses, which must still not be reported.
  EXPECT_FALSE(model.check_at_jump(watched_begin - 64, watched_end + 64, 0));
}

}  // namespace
