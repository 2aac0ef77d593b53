// Trace entries' device and register names: they must read, compare and
// join exactly like the strings they stand for, whatever made them.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "Board.h"

namespace tarvik::sim {
namespace {

TEST(TraceName, EqualTextIsEqualWhereverItCameFrom) {
  Board board(BoardConfig::h_pch(), CmosContents::blank());
  board.io_write(0x72, 8, 0x78);
  const Access& recorded = board.trace().back();
  // Assembled at run time so that its characters lie apart from any literal's; equality must then
  // come from the text, not from a shared address.
  std::string built = "CMOS ";
  built += "index";
  const Name from_runtime_text(built);
  EXPECT_EQ(recorded.reg, from_runtime_text);
  EXPECT_EQ(recorded.reg, built);
  EXPECT_EQ(recorded.reg, "CMOS index");
  // One character short, so a comparison that stops at the shorter length would fail here.
  EXPECT_NE(recorded.reg, "CMOS inde");
  EXPECT_EQ(recorded.device, std::string_view("rtc"));
  EXPECT_EQ(Name(), "");
  EXPECT_TRUE(Access{}.reg.empty());
}

TEST(TraceName, ReadsOrdersAndJoinsLikeItsString) {
  const Name name("GPIO 0xAE SMI enable 0x1A0");
  const std::string& text = name;
  EXPECT_EQ(text, "GPIO 0xAE SMI enable 0x1A0");
  EXPECT_EQ(name.find("SMI"), text.find("SMI"));
  // The text has 26 characters, so this takes the five from offset 21.
  EXPECT_EQ(name.substr(name.size() - 5), "0x1A0");
  EXPECT_TRUE(name.starts_with("GPIO "));
  EXPECT_EQ(name + " <- " + name, text + " <- " + text);
  EXPECT_EQ("[" + name + ']', "[" + text + "]");
  // The names differ only at offset 8, where '0' sorts before '1'.
  EXPECT_LT(Name("CMOS[0x80]"), Name("CMOS[0x81]"));
  std::map<std::string, int> by_text{{text, 1}};
  // The map is keyed by std::string, so the lookup relies on the name converting to one.
  EXPECT_EQ(by_text.count(name), 1u);
  std::ostringstream out;
  out << name;
  EXPECT_EQ(out.str(), text);
}

}  // namespace
}  // namespace tarvik::sim
