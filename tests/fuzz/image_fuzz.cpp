// The image loader on arbitrary bytes, PE32 and TE alike: a refusal with a
// reason, or an image whose every part lies inside what was laid out.
//
// An accepted image is loaded at two addresses; where no two fixups
// overlap, the two layouts differ exactly by the distance at each fixup and
// nowhere else, which is what relocation means.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "ImageLoader.h"

namespace {

constexpr std::uint32_t kFlash = 0xFFF80000u;  // where the image executor puts it
constexpr std::uint32_t kOther = 0x00800000u;
// The largest layout the loader may make; a file cannot ask for more.
constexpr std::size_t kMaxImageBytes = 0x01000000;

std::uint32_t load32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Where RVA 0 lies in the layout: the stripped headers of a TE image are
// not there, its 40-byte header is.
std::int64_t layout_bias(const tarvik::sim::LoadedImage& image) {
  return image.te ? 40 - std::int64_t{image.stripped_size} : 0;
}

void check_accepted(const tarvik::sim::LoadedImage& image) {
  using tarvik::fuzz::require;
  require(image.bytes.size() <= kMaxImageBytes, "the layout stays within 16 MiB");
  const auto size = static_cast<std::int64_t>(image.bytes.size());
  for (const std::uint32_t rva : image.fixups) {
    const std::int64_t at = std::int64_t{rva} + layout_bias(image);
    require(at >= 0 && at + 4 <= size, "every fixup lies inside the layout");
  }
  const std::int64_t entry = std::int64_t{image.entry_rva} + layout_bias(image);
  require(entry >= 0 && entry < size, "the entry point lies inside the layout");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvik;
  const std::vector<std::uint8_t> file(data, data + size);
  sim::LoadedImage at_flash, at_other;
  std::string why_flash, why_other;
  const bool flash_ok = sim::load_image(file, kFlash, at_flash, why_flash);
  const bool other_ok = sim::load_image(file, kOther, at_other, why_other);
  if (!flash_ok) fuzz::require(!why_flash.empty(), "a refused image has a reason");
  if (!other_ok) fuzz::require(!why_other.empty(), "a refused image has a reason");
  if (!flash_ok || !other_ok) return 0;
  check_accepted(at_flash);
  check_accepted(at_other);

  fuzz::require(at_flash.bytes.size() == at_other.bytes.size(), "the layout does not move");
  fuzz::require(at_flash.fixups == at_other.fixups, "the fixups do not depend on the address");
  std::vector<std::uint32_t> sorted = at_flash.fixups;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i] - sorted[i - 1] < 4) return 0;  // overlapping fixups add carries
  }
  const std::int64_t bias = layout_bias(at_flash);
  const std::uint32_t distance = at_flash.rva_base() - at_other.rva_base();
  std::vector<bool> fixed(at_flash.bytes.size(), false);
  for (const std::uint32_t rva : sorted) {
    const auto at = static_cast<std::size_t>(std::int64_t{rva} + bias);
    if (load32(at_flash.bytes, at) - load32(at_other.bytes, at) != distance)
      fuzz::property_failed("a fixup did not move by the distance between the two addresses");
    std::fill(fixed.begin() + static_cast<std::ptrdiff_t>(at),
              fixed.begin() + static_cast<std::ptrdiff_t>(at + 4), true);
  }
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    if (!fixed[i] && at_flash.bytes[i] != at_other.bytes[i])
      fuzz::property_failed("a byte outside every fixup depends on the address");
  }
  return 0;
}
