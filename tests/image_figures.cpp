// What the image executor reports of every whole-boot scenario, on both
// images and from each place the module runs, and of a run of random
// boards: guest instructions, peak stack, trace length, stores lost to
// flash and faults, one boot a line.
//
//   image_figures            compares them with tests/data/image_figures.tsv
//   image_figures --print    prints them
//
// The file was recorded while the executor still counted every instruction
// in a code hook and read ESP before each one; the figures must not move
// with the way they are measured.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "Executor.h"
#include "ImageCompare.h"
#include "RandomBoard.h"
#include "Scenarios.h"

namespace {

using tarvik::sim::RunsFrom;

constexpr std::uint64_t kFirstSeed = 0x5EED000000000000ull;
constexpr int kRandomBoards = 48;

std::string line(const std::string& name, const char* image, std::string_view from,
                 const tarvik::sim::Board& board, const tarvik::sim::BootResult& r) {
  std::ostringstream out;
  out << name << '\t' << image << '\t' << from << '\t' << r.instructions << '\t' << r.peak_stack
      << '\t' << board.trace().size() << '\t' << r.discarded_stores.size() << '\t'
      << r.faults.size() << '\n';
  return out.str();
}

std::string figures() {
  std::string all =
      "boot\timage\truns_from\tinstructions\tpeak_stack\ttrace\tlost_stores\tfaults\n";
  const std::pair<const char*, std::string> images[] = {{"efi", tarvik::test::image_path()},
                                                        {"te", tarvik::test::te_image_path()}};
  for (const auto& [image, path] : images) {
    tarvik::sim::ImageOptions options;
    options.path = path;
    auto executor = tarvik::sim::make_image_executor(options);
    for (const auto& s : tarvik::test::whole_boot_scenarios()) {
      for (const RunsFrom where : {RunsFrom::Flash, RunsFrom::Ram, RunsFrom::Moved}) {
        tarvik::sim::BootPlan plan = s.plan;
        plan.runs_from = where;
        tarvik::sim::Board board(s.config, s.cmos);
        const auto result = executor->boot(board, plan);
        all += line(s.name, image, tarvik::sim::to_string(where), board, result);
      }
    }
  }
  auto executor = tarvik::sim::make_image_executor();
  for (int i = 0; i < kRandomBoards; ++i) {
    const auto rb = tarvik::test::random_board(kFirstSeed + static_cast<std::uint64_t>(i));
    tarvik::sim::Board board(rb.config, rb.cmos);
    const auto result = executor->boot(board, rb.plan);
    all += line("random-" + std::to_string(i), "efi",
                tarvik::sim::to_string(rb.plan.runs_from.value_or(RunsFrom::Flash)), board, result);
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string now = figures();
  if (argc > 1 && std::strcmp(argv[1], "--print") == 0) {
    std::fputs(now.c_str(), stdout);
    return 0;
  }
  const std::string path = std::string(TARVIK_SOURCE_DIR) + "/tests/data/image_figures.tsv";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream recorded;
  recorded << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  if (recorded.str() == now) return 0;
  std::istringstream a(recorded.str()), b(now);
  std::string want, got;
  for (int n = 1;; ++n) {
    const bool more_recorded = static_cast<bool>(std::getline(a, want));
    const bool more_now = static_cast<bool>(std::getline(b, got));
    if (!more_recorded && !more_now) break;
    if (!more_recorded) want = "(no line)";
    if (!more_now) got = "(no line)";
    if (want != got) {
      std::fprintf(stderr, "line %d of %s:\n  recorded: %s\n  now:      %s\n", n, path.c_str(),
                   want.c_str(), got.c_str());
      return 1;
    }
  }
  return 1;
}
