// lpc-wave: draws LPC cycles as a logic analyzer's recording, for tests and
// the bench. The cycles come from a text list (lpc/CycleList.h) or from a
// boot's capture (`tarvik-sim boot --format json`), whose LPC accesses it
// draws as the PCH puts them on the bus.
//
//   lpc-wave (--cycles FILE | --boot FILE) -o OUT.sr|OUT.vcd|OUT.bin [options]
//
// Exit status 0 when written; 2 for bad options or input, or a file that
// cannot be written.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "BootCycles.h"
#include "lpc/CycleList.h"
#include "lpc/Waveform.h"

namespace {

using tarvik::lpc::WaveItem;
using tarvik::lpc::WaveOptions;

int fail(const std::string& message) {
  std::fprintf(stderr, "lpc-wave: %s\n", message.c_str());
  return 2;
}

// "33333333", "24M", "1G", "200k".
bool parse_hz(std::string text, double& out) {
  double scale = 1;
  if (!text.empty()) {
    const char last = text.back();
    if (last == 'k' || last == 'K') scale = 1e3;
    if (last == 'M') scale = 1e6;
    if (last == 'G') scale = 1e9;
    if (scale != 1) text.pop_back();
  }
  try {
    std::size_t used = 0;
    out = std::stod(text, &used) * scale;
    return used == text.size() && out > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// "lclk=1.5,lad2=-2": a value a signal, by the signals' names.
bool parse_per_signal(const std::string& text, const char* what,
                      const std::function<bool(unsigned, const std::string&)>& set,
                      std::string& error) {
  static const char* kNames[] = {"lclk", "lframe", "lad0", "lad1", "lad2", "lad3"};
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    const std::size_t eq = part.find('=');
    unsigned signal = 6;
    for (unsigned i = 0; i < 6 && eq != std::string::npos; ++i)
      if (part.substr(0, eq) == kNames[i]) signal = i;
    if (signal == 6 || !set(signal, part.substr(eq + 1))) {
      error = std::string(what) + ": '" + part +
              "' is not SIGNAL=VALUE with SIGNAL one of lclk, lframe, lad0-lad3";
      return false;
    }
    at = comma + 1;
  }
  return true;
}

int run(int argc, char** argv) {
  CLI::App app{"lpc-wave: draw LPC cycles as a logic analyzer's recording"};
  std::string cycles_path, boot_path, out_path, format, truth_path;
  std::string samplerate = "1G", lclk = "33333333", skew, bits, names;
  WaveOptions o;
  unsigned waits = 0, others = 0, repeat = 1;
  bool long_waits = false, lad_vector = false;
  std::optional<double> cut;
  std::uint64_t timescale = 1;
  auto* input = app.add_option_group("input");
  input->add_option("--cycles", cycles_path, "a text list of cycles, one a line");
  input->add_option("--boot", boot_path, "a boot's capture: draws its LPC accesses");
  input->require_option(1);
  app.add_option("-o,--output", out_path, "the file to write ('-': raw samples to stdout)")
      ->required();
  app.add_option("--format", format, "sr, vcd or raw (default: from the file's extension)")
      ->check(CLI::IsMember({"sr", "vcd", "raw"}));
  app.add_option("--samplerate", samplerate, "the analyzer's rate in Hz (24M, 1G, ...)");
  app.add_option("--lclk", lclk, "LCLK's frequency in Hz");
  app.add_option("--drive", o.drive_ns, "ns after a rising edge the agents drive the next value");
  app.add_option("--skew", skew, "per-probe delay in ns, e.g. lclk=1.5,lad2=-2");
  app.add_option("--jitter", o.jitter_ns, "each rising edge moved by up to this many ns");
  app.add_option("--seed", o.seed, "the jitter's seed");
  app.add_option("--idle", o.idle_clocks, "idle clocks before each cycle");
  app.add_option("--tail", o.tail_clocks, "idle clocks at the end");
  app.add_option("--lframe-clocks", o.lframe_clocks, "clocks of LFRAME# low at START")
      ->check(CLI::Range(1, 2));
  app.add_option("--waits", waits, "SYNC wait clocks for cycles that do not give theirs");
  app.add_flag("--long-waits", long_waits, "those waits are long (0110)");
  app.add_option("--others", others, "another agent's cycle after every N cycles");
  app.add_option("--repeat", repeat, "the whole list drawn this many times over")
      ->check(CLI::Range(1u, 1'000'000u));
  app.add_option("--cut", cut, "the recording stops after this many ns");
  app.add_option("--unitsize", o.unitsize, "bytes a sample")->check(CLI::Range(1, 8));
  app.add_option("--channels", bits, "the signals' bits, e.g. lclk=4,lframe=5,lad0=0");
  app.add_option("--names", names, "the channels' names by bit, comma-separated");
  app.add_option("--timescale", timescale, "a VCD's time unit in ps (1, 10, 100, 1000, ...)");
  app.add_flag("--lad-vector", lad_vector, "a VCD's LAD as one 4-bit vector");
  app.add_option("--truth", truth_path, "also write the cycles drawn, one a line");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  double hz = 0;
  if (!parse_hz(samplerate, hz)) return fail("--samplerate: '" + samplerate + "' is not a rate");
  o.samplerate_hz = static_cast<std::uint64_t>(std::llround(hz));
  if (!parse_hz(lclk, o.lclk_hz)) return fail("--lclk: '" + lclk + "' is not a frequency");
  std::string error;
  if (!skew.empty() && !parse_per_signal(
                           skew, "--skew",
                           [&](unsigned s, const std::string& v) {
                             try {
                               std::size_t used = 0;
                               o.skew_ns[s] = std::stod(v, &used);
                               return used == v.size();
                             } catch (const std::exception&) {
                               return false;
                             }
                           },
                           error))
    return fail(error);
  if (!bits.empty() &&
      !parse_per_signal(
          bits, "--channels",
          [&](unsigned s, const std::string& v) {
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 2)
              return false;
            const unsigned b = static_cast<unsigned>(std::stoul(v));
            if (s == 0) o.bits.lclk = b;
            if (s == 1) o.bits.lframe = b;
            if (s >= 2) o.bits.lad[s - 2] = b;
            return true;
          },
          error))
    return fail(error);
  for (std::size_t at = 0; !names.empty() && at <= names.size();) {
    const std::size_t comma = std::min(names.find(',', at), names.size());
    o.channel_names.push_back(names.substr(at, comma - at));
    at = comma + 1;
  }
  if (o.channel_names.empty()) {
    // The names the usual mapping finds, at their bits.
    o.channel_names.resize(o.unitsize * 8);
    for (std::size_t i = 0; i < o.channel_names.size(); ++i) o.channel_names[i] = std::to_string(i);
    auto name = [&](unsigned bit, const char* n) {
      if (bit < o.channel_names.size()) o.channel_names[bit] = n;
    };
    name(o.bits.lclk, "lclk");
    name(o.bits.lframe, "lframe");
    for (unsigned i = 0; i < 4; ++i) name(o.bits.lad[i], ("lad" + std::to_string(i)).c_str());
  }
  o.cut_ns = cut;

  std::vector<WaveItem> items;
  if (!cycles_path.empty()) {
    std::ifstream in(cycles_path);
    if (!in) return fail(cycles_path + ": cannot be read");
    if (!tarvik::lpc::read_cycle_list(in, items, error)) return fail(cycles_path + ": " + error);
  } else if (!tarvik::lpcwave::read_boot_cycles(boot_path, items, error)) {
    return fail(error);
  }
  for (WaveItem& item : items) {
    if (item.cycle.waits == 0 && waits > 0) {
      item.cycle.waits = waits;
      item.cycle.long_wait = long_waits;
    }
  }
  if (repeat > 1) {
    const std::vector<WaveItem> once = items;
    items.reserve(once.size() * repeat);
    for (unsigned r = 1; r < repeat; ++r) items.insert(items.end(), once.begin(), once.end());
  }
  items = tarvik::lpc::with_other_agents(items, others);
  auto wave = tarvik::lpc::Waveform::make(items, o, error);
  if (!wave) return fail(error);

  if (format.empty()) {
    const auto dot = out_path.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : out_path.substr(dot + 1);
    format = ext == "sr" ? "sr" : ext == "vcd" ? "vcd" : "raw";
  }
  bool ok = false;
  if (format == "sr") {
    ok = tarvik::lpc::write_session(*wave, out_path, error);
  } else if (format == "vcd") {
    ok = tarvik::lpc::write_vcd(*wave, out_path, {timescale, lad_vector}, error);
  } else {
    ok = tarvik::lpc::write_raw(*wave, out_path, error);
  }
  if (!ok) return fail(error);

  if (!truth_path.empty()) {
    std::ofstream truth(truth_path);
    for (std::size_t i = 0; i < items.size(); ++i) {
      truth << tarvik::lpc::describe(items[i].cycle)
            << " start_sample=" << wave->sample_at(wave->rise_ps(wave->start_clock(i))) << "\n";
    }
    if (!truth) return fail(truth_path + ": cannot be written");
  }
  std::fprintf(stderr, "lpc-wave: %zu cycles, %zu clocks, %llu samples at %llu Hz\n", items.size(),
               wave->clock_count(), static_cast<unsigned long long>(wave->sample_count()),
               static_cast<unsigned long long>(o.samplerate_hz));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
