// The data behind the HTML report: what an LPC window decodes, which lane
// and phase an access belongs to, and a page that user text cannot break.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "report/HtmlReport.h"

namespace {

using tarvik::meaning::decoded_io_runs;
using Runs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(ReportDecodeMap, GenericIoWindowsDecodeByBaseAndMask) {
  const struct {
    std::uint32_t reg;
    Runs runs;
  } cases[] = {
      {0x001C0241, {{0x240, 0x25F}}},  // the module's 32 ports
      {0x001C0251, {{0x240, 0x25F}}},  // a base inside the block decodes the whole block
      {0x00000081, {{0x80, 0x83}}},    // no mask: four ports
      {0x00140241, {{0x240, 0x247}, {0x250, 0x257}}},  // mask bits 4 and 2: a hole at bit 3
      {0x00FC0301, {{0x300, 0x3FF}}},                  // the widest mask, still within 256 ports
  };
  for (const auto& c : cases) EXPECT_EQ(decoded_io_runs(c.reg), c.runs) << std::hex << c.reg;
}

TEST(ReportTimeline, ConfigCyclesGoToTheFunctionTheyAddress) {
  auto access = [](const char* device, std::uint32_t address, std::uint32_t value,
                   tarvik::sim::Dir dir) {
    tarvik::sim::Access a;
    a.space = address >= 0x10000 ? tarvik::sim::Space::Mem : tarvik::sim::Space::Io;
    a.device = device;
    a.address = address;
    a.value = value;
    a.dir = dir;
    return a;
  };
  using tarvik::report::Lane;
  using tarvik::sim::Dir;
  const tarvik::sim::Trace trace = {
      access("pci-cf8", 0xCF8, 0x8000FA40, Dir::Write),  // 00:1f.2
      access("pci-cf8", 0xCFC, 0x1801, Dir::Read),
      access("pci-cf8", 0xCF8, 0x8000F8A4, Dir::Write),  // 00:1f.0
      access("pci-cf8", 0xCFC, 0, Dir::Read),
      access("pci", 0xE00FA040, 0x1801, Dir::Read),
      access("pci", 0xE00F8084, 0, Dir::Read),
      access("pcr", 0xFDAE01A0, 0, Dir::Read),
      access("pcr", 0xFDEF2730, 0, Dir::Write),
      access("unclaimed", 0x300, 0xFF, Dir::Read),
  };
  const std::vector<Lane> expected = {Lane::PmBlock,   Lane::PmBlock, Lane::LpcBridge,
                                      Lane::LpcBridge, Lane::PmBlock, Lane::LpcBridge,
                                      Lane::Gpio,      Lane::DmiPcr,  Lane::Other};
  EXPECT_EQ(tarvik::report::access_lanes(trace), expected);
}

TEST(ReportPage, UserTextCannotEndTheDataScript) {
  tarvik::report::HtmlReport report("</script><script>alert(1)</script>");
  report.add_note("<!-- </script> & <b>");
  std::ostringstream page;
  report.write(page);
  const std::string html = page.str();
  std::size_t scripts = 0;
  for (auto at = html.find("</script>"); at != std::string::npos;
       at = html.find("</script>", at + 1))
    ++scripts;
  EXPECT_EQ(scripts, 2u) << "the data element and the drawing script, nothing else";
  EXPECT_EQ(html.find("<!--"), std::string::npos);
  EXPECT_NE(html.find("<title>&lt;/script>&lt;script>alert(1)&lt;/script></title>"),
            std::string::npos);
  EXPECT_EQ(html.find("http"), html.find("http-equiv"))  // no address to fetch from
      << "the page refers to nothing outside itself";
}

}  // namespace
