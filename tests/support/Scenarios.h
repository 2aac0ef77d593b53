// The whole-boot scenarios, written once and run on every executor.
#ifndef TARVIK_TESTS_SCENARIOS_H_
#define TARVIK_TESTS_SCENARIOS_H_

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Board.h"
#include "Executor.h"

namespace tarvik::test {

struct Scenario {
  std::string name;
  sim::BoardConfig config;
  sim::CmosContents cmos;
  sim::BootPlan plan;
  // What this scenario must show, on top of what every boot must show
  // (check_every_boot). Uses gtest assertions.
  std::function<void(const sim::Board&, const sim::BootResult&)> check;
};

const std::vector<Scenario>& whole_boot_scenarios();

// gtest prints a parameter with this: the name, not the bytes.
inline void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

// In every scenario: the entry point and every callback return EFI_SUCCESS,
// the executor reports no fault, and the board no breach of any kind.
void check_every_boot(const sim::Board& board, const sim::BootResult& result);

// The trace entries before and after the entry point returned.
sim::Trace entry_part(const sim::Trace& trace);
sim::Trace callback_part(const sim::Trace& trace);

}  // namespace tarvik::test

#endif  // TARVIK_TESTS_SCENARIOS_H_
