// The whole-boot scenarios on the host build.
#include <gtest/gtest.h>

#include "Scenarios.h"

namespace tarvik::test {
namespace {

class NativeScenario : public ::testing::TestWithParam<Scenario> {};

// Each scenario boots on a newly built board, so no trace or CMOS state carries over from another.
TEST_P(NativeScenario, Holds) {
  const Scenario& s = GetParam();
  sim::Board board(s.config, s.cmos);
  const sim::BootResult result = sim::make_native_executor()->boot(board, s.plan);
  check_every_boot(board, result);
  s.check(board, result);
}

// Scenario names become gtest parameter names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Boots, NativeScenario, ::testing::ValuesIn(whole_boot_scenarios()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarvik::test
