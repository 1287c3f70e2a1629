// Guest programs assembled by the test build, and a board run over one.
#ifndef TESTS_BOARD_GUEST_PROGRAMS_H
#define TESTS_BOARD_GUEST_PROGRAMS_H

#include <string>

#include "board/board.h"

inline board::board_options guest_options(const std::string& name) {
  board::board_options options;
  options.image_path = std::string(BOARD_GUEST_DIR) + "/" + name + ".elf";
  options.instruction_limit = 1'000'000;
  return options;
}

inline board::run_result run_guest(const board::board_options& options) {
  board::emulated_board board(options);
  return board.run();
}

#endif
