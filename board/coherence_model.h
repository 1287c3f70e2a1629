// What the board's caches would make of the loader's stores, cache operations
// and fetches, line by line over the watched RAM. Emulators execute the latest
// bytes stored; the board executes what its caches hold. This model finds the
// fetches where the two differ.
//
// Data side: a store makes its line dirty (memory behind it stale); Hit
// Writeback Invalidate D writes it back. Instruction side: every line starts
// out holding a copy older than any store of this run; Hit Invalidate I drops
// it; a fetch from a line without a copy refills it from memory.
#ifndef BOARD_COHERENCE_MODEL_H
#define BOARD_COHERENCE_MODEL_H

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "board/board.h"
#include "platform/board_constants.h"

namespace board {

class coherence_model {
 public:
  // Finds a store's instruction from its block and its place among the
  // block's stores, when a report needs it.
  using store_locator = std::function<uint32_t(uint32_t block, uint32_t ordinal)>;

  // Watches the lines from begin up to end, both rounded out to lines.
  coherence_model(uint32_t begin, uint32_t end, store_locator locate_store);

  bool watches(uint32_t address) const {
    return address - begin_ < end_ - begin_;
  }

  void store(uint32_t block, uint32_t ordinal, uint32_t address, uint32_t size, uint32_t value);
  void cache_op(uint32_t pc, uint8_t op, uint32_t address);

  // A fetch of the bytes from address up to address + size.
  std::optional<coherence_fault_report> fetch(uint32_t address, uint32_t size);

  // At a jump to target: every line from begin up to end stored during the run
  // must be written back and hold no copy older than its last store.
  std::optional<coherence_fault_report> check_at_jump(uint32_t begin, uint32_t end,
                                                      uint32_t target) const;

 private:
  static constexpr unsigned kept_cache_ops = 3;

  struct line_state {
    uint32_t store_generation = 0;  // 0: not stored during this run
    uint32_t copy_generation = 0;   // what the instruction line last copied
    bool dirty = false;
    bool copy_dropped = false;
    uint32_t cache_op_total = 0;
    store_record last_store;  // pc: the block holding the store
    uint32_t last_store_ordinal = 0;
    cache_op_record cache_ops[kept_cache_ops];  // a ring, by cache_op_total
  };

  line_state* line_of(uint32_t address) {
    return watches(address) ? &lines_[(address - begin_) / line_size] : nullptr;
  }
  const line_state* line_of(uint32_t address) const {
    return watches(address) ? &lines_[(address - begin_) / line_size] : nullptr;
  }
  coherence_fault_report report(coherence_fault_report::kind kind, uint32_t line_address,
                                const line_state& line, uint32_t fetch_address,
                                bool at_jump) const;

  static constexpr uint32_t line_size = CACHE_LINE_SIZE;
  uint32_t begin_;
  uint32_t end_;
  store_locator locate_store_;
  uint32_t generation_ = 0;
  std::vector<line_state> lines_;
};

}  // namespace board

#endif
