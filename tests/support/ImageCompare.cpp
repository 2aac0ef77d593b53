/*
 * Compares two boots by their access traces and by the state they leave on their boards. The
 * strict trace check wants equal entries, while the lenient ones walk both traces side by side and
 * let one of them repeat the device-ID or ACPI-base lookup, as happens when a store to a cache
 * variable is lost. The linker map supplies the addresses of those variables, so that discarded
 * stores can be checked to have hit nothing else.
 */
#include "ImageCompare.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include "ImageLoader.h"
#include "Library/PchSupportLib.h"

namespace tarvik::test {

using sim::Access;
using sim::Board;
using sim::Space;
using sim::Trace;

// TARVIK_IMAGE_DIR must be a string literal, since it is joined to the file name at compile time.
std::string image_path() { return TARVIK_IMAGE_DIR "/TarvikPeim.efi"; }
std::string te_image_path() { return TARVIK_IMAGE_DIR "/TarvikPeim.te"; }
std::string image_map_path() { return TARVIK_IMAGE_DIR "/TarvikPeim.map"; }

// Reads the linker map line by line and returns the symbol's address minus the preferred load
// address. With a load address of 0, an entry at 0x438 gives 0x438. The load-address line has to
// come before the symbol, because the function returns at the first match and takes a base not yet
// seen as 0.
std::optional<std::uint32_t> image_symbol_rva(const std::string& symbol) {
  std::ifstream map(image_map_path());
  std::string text;
  std::optional<std::uint64_t> image_base;
  while (std::getline(map, text)) {
    std::istringstream line(text);
    // Splits on whitespace, so the column widths of the map do not matter.
    std::vector<std::string> fields{std::istream_iterator<std::string>(line),
                                    std::istream_iterator<std::string>()};
    // " Preferred load address is 0000000000000000"
    if (fields.size() == 5 && fields[0] == "Preferred" && fields[3] == "is")
      image_base = std::stoull(fields[4], nullptr, 16);
    // " 0001:00000238  _TarvikPeimEntry  0000000000000438  object"
    if (fields.size() >= 3 && fields[1] == symbol && fields[0].find(':') != std::string::npos)
      return static_cast<std::uint32_t>(std::stoull(fields[2], nullptr, 16) -
                                        image_base.value_or(0));
  }
  // Reached when the symbol is not listed and also when the map cannot be opened, because the loop
  // then never runs.
  return std::nullopt;
}

// Symbols carry the leading underscore of 32-bit C names. The sizes come from the host build's
// variables, so the types must have the same size in both builds. A symbol that the map does not
// list is left out without an error.
std::vector<CacheField> image_caches(std::uint32_t rva_base) {
  const std::pair<const char*, unsigned> fields[] = {{"_mPchSeries", sizeof mPchSeries},
                                                     {"_mPchGeneration", sizeof mPchGeneration},
                                                     {"_mAcpiBase", sizeof mAcpiBase}};
  std::vector<CacheField> out;
  for (const auto& [symbol, bytes] : fields) {
    if (const auto rva = image_symbol_rva(symbol)) out.push_back({symbol, rva_base + *rva, bytes});
  }
  return out;
}

::testing::AssertionResult same_trace(const Trace& expected, const Trace& actual) {
  const std::size_t common = std::min(expected.size(), actual.size());
  std::size_t at = 0;
  while (at < common && expected[at].same_as(actual[at])) ++at;
  // When one trace is a prefix of the other, the loop stops at the common length, and only the
  // size check tells them apart.
  if (at == common && expected.size() == actual.size()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  failure << "traces differ at entry " << at << " (" << expected.size() << " vs " << actual.size()
          << " entries)\n";
  // The indices are unsigned, so the start is clamped to 0 instead of wrapping when the difference
  // lies in the first three entries.
  const std::size_t from = at >= 3 ? at - 3 : 0;
  // Runs up to the longer trace, so the extra entries are shown next to "(end)" on the shorter
  // side.
  for (std::size_t i = from; i < std::min(at + 3, std::max(expected.size(), actual.size())); ++i) {
    failure << (i == at ? "> " : "  ") << "expected "
            << (i < expected.size() ? sim::describe(expected[i]) : "(end)") << "\n"
            << (i == at ? "> " : "  ") << "actual   "
            << (i < actual.size() ? sim::describe(actual[i]) : "(end)") << "\n";
  }
  return failure;
}

namespace {

// Leaves the value out. A caller that cares about it, as with the address written to 0xCF8, checks
// it separately.
bool is_bus_access(const Access& a, Space space, sim::Dir dir, unsigned width,
                   std::uint32_t address) {
  return a.space == space && a.dir == dir && a.width == width && a.address == address;
}

// The length of the lookup that starts at `at`, or 0 when none does.
std::size_t lookup_at(const Trace& trace, std::size_t at) {
  // The caller must pass an index inside the trace. The device-ID read at 0xE00F8002 is one entry
  // long. The ACPI-base lookup is two, and counts only if the 0xCFC read follows at once.
  const Access& a = trace[at];
  if (is_bus_access(a, Space::Mem, sim::Dir::Read, 16, 0xE00F8002u)) return 1;
  if (is_bus_access(a, Space::Io, sim::Dir::Write, 32, 0xCF8) && a.value == 0x8000FA40u &&
      at + 1 < trace.size() && is_bus_access(trace[at + 1], Space::Io, sim::Dir::Read, 32, 0xCFC))
    return 2;
  return 0;
}

::testing::AssertionResult differ_at(const Trace& writable, std::size_t w, const Trace& in_place,
                                     std::size_t i, const char* what) {
  // Prints up to three entries before the mismatch and three from it on, but just one entry of the
  // writable run, where the walk stopped.
  auto failure = ::testing::AssertionFailure();
  failure << what << " at in-place entry " << i << ", writable entry " << w << "\n";
  for (std::size_t k = i >= 3 ? i - 3 : 0; k < std::min(i + 3, in_place.size()); ++k)
    failure << (k == i ? "> " : "  ") << "in place " << sim::describe(in_place[k]) << "\n";
  failure << "  writable " << (w < writable.size() ? sim::describe(writable[w]) : "(end)") << "\n";
  return failure;
}

}  // namespace

::testing::AssertionResult same_trace_but_refills(const Trace& writable, const Trace& in_place,
                                                  std::uint16_t acpi_base) {
  // Walks both traces with one index each. Equal entries advance both, and an extra lookup
  // advances only the in-place side, by one or two entries. Any other difference ends the
  // comparison.
  std::size_t w = 0;
  std::size_t i = 0;
  while (i < in_place.size()) {
    // Equality is tried first, so a lookup that both runs make is consumed on both sides. Trying
    // the refill first would skip it in one trace only and leave the two out of step.
    if (w < writable.size() && in_place[i].same_as(writable[w])) {
      ++i;
      ++w;
    } else if (const std::size_t refill = lookup_at(in_place, i)) {
      i += refill;
    } else {
      return differ_at(writable, w, in_place, i, "not a lookup's refill");
    }
  }
  // The in-place trace is used up here, so any writable entry left over is an access the in-place
  // run never made.
  if (w != writable.size()) return differ_at(writable, w, in_place, i, "writable run goes on");

  // A second pass requires a full ACPI-base lookup right before each 32-bit access to this port,
  // reads and writes alike. For base 0x1800 the port is 0x1830. The first pass cannot show this,
  // because it permits refills without demanding them.
  const std::uint32_t smi_en = std::uint32_t{acpi_base} + 0x30;
  for (std::size_t k = 0; k < in_place.size(); ++k) {
    const Access& a = in_place[k];
    if (a.space != Space::Io || a.width != 32 || a.address != smi_en) continue;
    // The lookup takes two entries, so it must start at k - 2. The test for k < 2 comes first to
    // keep that index from wrapping.
    if (k < 2 || lookup_at(in_place, k - 2) != 2)
      return differ_at(writable, w, in_place, k, "SMI-enable access without its own lookup");
  }
  return ::testing::AssertionSuccess();
}

namespace {

bool is_memory_installed(const Access& a) {
  return a.space == Space::Pei && a.reg == "permanent memory installed";
}

// Where the first installation of memory is recorded; the trace's end when
// the boot never got there.
std::size_t memory_installed_at(const Trace& trace) {
  const auto at = std::find_if(trace.begin(), trace.end(), is_memory_installed);
  return static_cast<std::size_t>(at - trace.begin());
}

// A lookup, by the first access it makes.
using LookupKind = std::pair<Space, std::uint32_t>;
// The first address is enough to tell the two kinds apart: memory 0xE00F8002 for the device ID,
// port 0xCF8 for the ACPI base.
LookupKind lookup_kind(const Access& a) { return {a.space, a.address}; }

// The lookups that go to the bus after memory is installed.
std::set<LookupKind> lookups_after_memory(const Trace& trace) {
  std::set<LookupKind> out;
  // Each lookup is counted by its first access only, since lookup_at returns 0 for the 0xCFC read
  // of a pair. The set is empty when memory was never installed.
  for (std::size_t i = memory_installed_at(trace); i < trace.size(); ++i) {
    if (lookup_at(trace, i) != 0) out.insert(lookup_kind(trace[i]));
  }
  return out;
}

}  // namespace

::testing::AssertionResult same_trace_in_place_until_memory(const Trace& in_place,
                                                            const Trace& moved) {
  // Keeps everything up to and including the memory entry. If there is none, the index equals the
  // size, and the clamp keeps the whole trace.
  const auto until = [](const Trace& trace) {
    const std::size_t at = memory_installed_at(trace);
    return Trace(trace.begin(),
                 trace.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1, trace.size())));
  };
  return same_trace(until(in_place), until(moved));
}

::testing::AssertionResult same_trace_but_refills_once_moved(const Trace& writable,
                                                             const Trace& in_place,
                                                             const Trace& moved) {
  const std::size_t moved_at = memory_installed_at(moved);
  // The kinds already refilled after the move. Refills before it are not recorded and may repeat
  // freely.
  std::set<LookupKind> refilled;
  std::size_t w = 0;
  std::size_t i = 0;
  while (i < moved.size()) {
    if (w < writable.size() && moved[i].same_as(writable[w])) {
      ++i;
      ++w;
    } else if (const std::size_t refill = lookup_at(moved, i)) {
      // insert reports false for a kind already in the set, which makes a second refill after the
      // move an error: by then the copy should have kept the first result. The position test comes
      // first, so that earlier refills do not enter the set.
      if (i > moved_at && !refilled.insert(lookup_kind(moved[i])).second)
        return differ_at(writable, w, moved, i, "a second refill after the move");
      i += refill;
    } else {
      return differ_at(writable, w, moved, i, "not a lookup's refill");
    }
  }
  if (w != writable.size()) return differ_at(writable, w, moved, i, "writable run goes on");
  // Whatever the callbacks look up in place, the copy has to look up on the
  // bus once: none of the entry point's stores reached it.
  const std::set<LookupKind> moved_lookups = lookups_after_memory(moved);
  // Only one direction is checked: the moved run may look up more kinds than the in-place run, but
  // not fewer.
  for (const LookupKind& kind : lookups_after_memory(in_place)) {
    if (!moved_lookups.contains(kind)) {
      return ::testing::AssertionFailure()
             << "after the move no lookup starting at " << sim::to_string(kind.first) << " "
             << sim::hex(kind.second) << " goes to the bus, as it does in place";
    }
  }
  return ::testing::AssertionSuccess();
}

namespace {

std::set<std::uint32_t> pcr_addresses(const Trace& trace) {
  std::set<std::uint32_t> out;
  for (const Access& a : trace) {
    // Rounds down to the 32-bit register, so narrow accesses to different bytes give one entry:
    // 0xFDEF0016 becomes 0xFDEF0014.
    if (a.space == Space::Mem && a.address >= 0xFD000000u && a.address < 0xFE000000u)
      out.insert(a.address & ~3u);
  }
  return out;
}

// Keeps the order and repeats of the breaches but drops their detail text, so two boards match
// when the same kinds occur in the same sequence.
std::vector<std::string> breach_kinds(const Board& board) {
  std::vector<std::string> out;
  for (const sim::Breach& b : board.breaches()) out.push_back(b.kind);
  return out;
}

}  // namespace

// Most checks let the function go on, so one call can report several differences. The size checks
// return at once, because the loops after them index both lists by the native length.
void expect_same_outcome(const Board& native, const Board& image) {
  EXPECT_EQ(native.cmos(), image.cmos()) << "CMOS";
  const sim::EcState& n = native.ec();
  const sim::EcState& i = image.ec();
  EXPECT_EQ(n.ram, i.ram) << "EC RAM";
  EXPECT_EQ(n.resume_notices, i.resume_notices);
  ASSERT_EQ(n.commands.size(), i.commands.size()) << "EC commands";
  for (std::size_t k = 0; k < n.commands.size(); ++k) {
    EXPECT_EQ(n.commands[k].command, i.commands[k].command);
    EXPECT_EQ(n.commands[k].data, i.commands[k].data);
    EXPECT_EQ(n.commands[k].complete, i.commands[k].complete);
  }
  ASSERT_EQ(n.ram_write_bytes.size(), i.ram_write_bytes.size());
  for (std::size_t k = 0; k < n.ram_write_bytes.size(); ++k) {
    EXPECT_EQ(n.ram_write_bytes[k].byte, i.ram_write_bytes[k].byte);
    EXPECT_EQ(n.ram_write_bytes[k].interrupts_on, i.ram_write_bytes[k].interrupts_on);
    EXPECT_EQ(n.ram_write_bytes[k].global_smi_on, i.ram_write_bytes[k].global_smi_on);
  }
  EXPECT_EQ(native.board_ctl_selected_device(), image.board_ctl_selected_device());
  for (unsigned reg = 0; reg < 256; ++reg) {
    EXPECT_EQ(native.board_ctl_reg(0x0F, static_cast<std::uint8_t>(reg)),
              image.board_ctl_reg(0x0F, static_cast<std::uint8_t>(reg)))
        << "board controller register 0x" << std::hex << reg;
  }
  for (unsigned function : {0u, 2u}) {
    for (unsigned reg = 0; reg < 0x100; reg += 4) {
      EXPECT_EQ(native.pci_config32(function, reg), image.pci_config32(function, reg))
          << "PCI function " << function << " register 0x" << std::hex << reg;
    }
  }
  // Takes the registers touched in either run, so one that only a single side accessed is compared
  // as well.
  std::set<std::uint32_t> pcr = pcr_addresses(native.trace());
  pcr.merge(pcr_addresses(image.trace()));
  for (const std::uint32_t address : pcr) {
    EXPECT_EQ(native.pcr32(address), image.pcr32(address)) << "PCR 0x" << std::hex << address;
  }
  // Compares whether there were such reads, not how many.
  EXPECT_EQ(native.pcr_trailing_reads() > 0, image.pcr_trailing_reads() > 0);
  EXPECT_EQ(native.smi_en(), image.smi_en()) << "SMI_EN";
  EXPECT_EQ(native.interrupt_flag(), image.interrupt_flag()) << "interrupt flag";
  ASSERT_EQ(native.registrations().size(), image.registrations().size());
  for (std::size_t k = 0; k < native.registrations().size(); ++k) {
    EXPECT_EQ(native.registrations()[k].flags, image.registrations()[k].flags);
    EXPECT_EQ(native.registrations()[k].guid, image.registrations()[k].guid);
  }
  EXPECT_EQ(breach_kinds(native), breach_kinds(image));
}

void expect_same_statuses(const sim::BootResult& native, const sim::BootResult& image) {
  // The conditional avoids calling front on an empty list, as the message may be built when no
  // fault was recorded.
  EXPECT_TRUE(image.ok()) << (image.faults.empty() ? "" : image.faults.front());
  EXPECT_EQ(native.entry_status, image.entry_status) << "entry status";
  EXPECT_EQ(native.callback_statuses, image.callback_statuses) << "callback statuses";
}

// If the image cannot be loaded, the flash base stands in for the RVA base, and the error text is
// dropped.
std::uint32_t image_rva_base(const sim::ImageOptions& options) {
  sim::LoadedImage image;
  std::string error;
  if (!sim::load_image_file(options.path, options.flash_base, image, error))
    return options.flash_base;
  return image.rva_base();
}

::testing::AssertionResult only_cache_stores(const sim::BootResult& result,
                                             const sim::ImageOptions& options) {
  const std::vector<CacheField> caches = image_caches(image_rva_base(options));
  for (const auto& store : result.discarded_stores) {
    const bool in_cache = std::any_of(caches.begin(), caches.end(), [&](const CacheField& c) {
      // The width is in bits, hence the division. The whole store must fit inside one cache, so a
      // 32-bit store at the start of a two-byte cache is rejected. If the map yields no caches,
      // any discarded store fails.
      return store.address >= c.address && store.address + store.width / 8 <= c.address + c.bytes;
    });
    if (!in_cache) {
      return ::testing::AssertionFailure()
             << "store of 0x" << std::hex << store.value << " (" << std::dec << store.width
             << " bits) to 0x" << std::hex << store.address << " by the instruction at 0x"
             << store.eip << " is not to a cache";
    }
  }
  return ::testing::AssertionSuccess();
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// vector, not an error.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tarvik::test
