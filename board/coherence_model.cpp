/*
 * Keeps one record for each watched cache line and compares two numbers in it: the generation of
 * the line's last store and the generation its instruction copy was taken at. Stores and cache
 * operations update the records, a fetch tests and refills them, and the check at a jump tests a
 * range without changing anything. Calls must come in the order the guest acted, since each answer
 * rests on the state the earlier ones left.
 */
#include "board/coherence_model.h"

#include "platform/board_constants.h"

namespace board {

// With 32-byte lines, 0x80060010 to 0x80060030 becomes 0x80060000 to 0x80060040, two lines. lines_
// is sized from begin_ and end_, so both must stay declared before it.
coherence_model::coherence_model(uint32_t begin, uint32_t end, store_locator locate_store)
    : begin_(begin & ~(line_size - 1)),
      end_((end + line_size - 1) & ~(line_size - 1)),
      locate_store_(std::move(locate_store)),
      lines_((end_ - begin_) / line_size) {}

void coherence_model::store(uint32_t block, uint32_t ordinal, uint32_t address, uint32_t size,
                            uint32_t value) {
  // Stores never cross a line: they are at most a word, within that word.
  line_state* line = line_of(address);
  if (line == nullptr) return;
  // The increment comes first, so a stored line never gets 0 from its first store, the value that
  // marks a line as not stored.
  line->store_generation = ++generation_;
  line->dirty = true;
  line->last_store = store_record{true, block, address, size, value};
  line->last_store_ordinal = ordinal;
}

void coherence_model::cache_op(uint32_t pc, uint8_t op, uint32_t address) {
  line_state* line = line_of(address);
  if (line == nullptr) return;
  // Write-back leaves the instruction copy alone, so a stored line needs both operations before
  // its next fetch.
  if (op == CACHE_OP_DATA_HIT_WRITEBACK_INVALIDATE) line->dirty = false;
  if (op == CACHE_OP_INSTRUCTION_HIT_INVALIDATE) line->copy_dropped = true;
  line->cache_ops[line->cache_op_total++ % kept_cache_ops] = cache_op_record{pc, op};
}

std::optional<coherence_fault_report> coherence_model::fetch(uint32_t address, uint32_t size) {
  uint32_t last = address + (size == 0 ? 0 : size - 1);
  for (uint32_t line_address = address & ~(line_size - 1);; line_address += line_size) {
    line_state* line = line_of(line_address);
    if (line != nullptr) {
      if (!line->copy_dropped) {
        if (line->copy_generation != line->store_generation) {
          return report(coherence_fault_report::kind::stale_instruction_copy, line_address,
                        *line, address, false);
        }
      } else if (line->dirty) {
        return report(coherence_fault_report::kind::refill_from_stale_memory, line_address,
                      *line, address, false);
      } else {
        line->copy_dropped = false;
        line->copy_generation = line->store_generation;
      }
    }
    // Testing after the body checks at least one line and needs no address beyond the last line,
    // which could wrap to 0.
    if (line_address == (last & ~(line_size - 1))) break;
  }
  return std::nullopt;
}

std::optional<coherence_fault_report> coherence_model::check_at_jump(uint32_t begin,
                                                                     uint32_t end,
                                                                     uint32_t target) const {
  for (uint32_t line_address = begin & ~(line_size - 1); line_address < end;
       line_address += line_size) {
    const line_state* line = line_of(line_address);
    if (line == nullptr || line->store_generation == 0) continue;
    // Dirty is tested first, so a line that is both dirty and stale is reported here as a refill,
    // where fetch would call it a stale copy.
    if (line->dirty) {
      return report(coherence_fault_report::kind::refill_from_stale_memory, line_address,
                    *line, target, true);
    }
    if (!line->copy_dropped && line->copy_generation != line->store_generation) {
      return report(coherence_fault_report::kind::stale_instruction_copy, line_address, *line,
                    target, true);
    }
  }
  return std::nullopt;
}

coherence_fault_report coherence_model::report(coherence_fault_report::kind kind,
                                               uint32_t line_address, const line_state& line,
                                               uint32_t fetch_address, bool at_jump) const {
  coherence_fault_report result;
  result.fault = kind;
  result.line = line_address;
  result.fetch_address = fetch_address;
  result.at_jump = at_jump;
  result.last_store = line.last_store;
  if (line.last_store.valid) {
    // Until now pc held only the block's address; the ordinal picks the store within it.
    result.last_store.pc = locate_store_(line.last_store.pc, line.last_store_ordinal);
  }
  uint32_t kept = line.cache_op_total < kept_cache_ops ? line.cache_op_total : kept_cache_ops;
  for (uint32_t i = 0; i < kept; ++i) {
    // After 5 operations with 3 kept, the slots are 2, 0, 1: oldest first.
    uint32_t slot = (line.cache_op_total - kept + i) % kept_cache_ops;
    result.last_cache_ops.push_back(line.cache_ops[slot]);
  }
  return result;
}

}  // namespace board
