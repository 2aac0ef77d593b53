// Every whole-boot scenario on the shipped IA32 image, against the host build.
//
// Writable (shadowed in RAM): the caches take their stores, so the image must
// do exactly what the host build does, access for access. Read-only (in place
// from flash, the real case): cache stores are lost and lookups repeat, so
// the trace must be the host build's with only the repeated lookups added,
// the outcome the same and the only lost stores those to the caches.
#include <gtest/gtest.h>

#include <filesystem>

#include "ImageCompare.h"
#include "Scenarios.h"

namespace tarvik::test {
namespace {

struct Variant {
  const char* name;
  bool te;
  bool writable;
};

void PrintTo(const Variant& variant, std::ostream* os) { *os << variant.name; }

constexpr Variant kVariants[] = {
    {"Pe32Ram", false, true},
    {"Pe32Flash", false, false},
    {"TeRam", true, true},
    {"TeFlash", true, false},
};

class ImageScenario : public ::testing::TestWithParam<std::tuple<Scenario, Variant>> {};

TEST_P(ImageScenario, AsHost) {
  const auto& [scenario, variant] = GetParam();
  sim::ImageOptions options;
  options.path = variant.te ? te_image_path() : image_path();
  options.writable = variant.writable;
  // A missing image is a build fault, never a reason to pass.
  ASSERT_TRUE(std::filesystem::exists(options.path)) << options.path << " was not built";

  sim::Board native(scenario.config, scenario.cmos);
  const sim::BootResult native_result = sim::make_native_executor()->boot(native, scenario.plan);
  sim::Board image(scenario.config, scenario.cmos);
  const sim::BootResult image_result =
      sim::make_image_executor(options)->boot(image, scenario.plan);

  check_every_boot(image, image_result);
  if (scenario.check) scenario.check(image, image_result);
  expect_same_statuses(native_result, image_result);
  expect_same_outcome(native, image);
  if (variant.writable) {
    EXPECT_TRUE(same_trace(native.trace(), image.trace()));
    EXPECT_TRUE(image_result.discarded_stores.empty());
  } else {
    EXPECT_TRUE(only_cache_stores(image_result, options));
    EXPECT_TRUE(
        same_trace_but_refills(native.trace(), image.trace(),
                               static_cast<std::uint16_t>(scenario.config.acpi_base_reg & 0xFFF8)));
  }
}

INSTANTIATE_TEST_SUITE_P(All, ImageScenario,
                         ::testing::Combine(::testing::ValuesIn(whole_boot_scenarios()),
                                            ::testing::ValuesIn(kVariants)),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace tarvik::test
