// Runs module functions directly on a board, with the host build installed.
#ifndef TARVIK_TESTS_BOOT_H_
#define TARVIK_TESTS_BOOT_H_

#include "Board.h"
#include "BoardPlatform.h"

namespace tarvik::test {

// Installs `board` as the host platform for the lifetime of the object and
// resets the module's caches, so that a test can call module functions.
class OnBoard {
 public:
  explicit OnBoard(sim::Board& board);
  ~OnBoard();
  OnBoard(const OnBoard&) = delete;
  OnBoard& operator=(const OnBoard&) = delete;

 private:
  sim::BoardPlatform platform_;
};

}  // namespace tarvik::test

#endif  // TARVIK_TESTS_BOOT_H_
