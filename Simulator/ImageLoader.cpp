// Reads the PE32 or TE headers of the IA32 image with bounds checks on
// every field, places its sections and applies its HIGHLOW relocations.
#include "ImageLoader.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Trace.h"

namespace tarvik::sim {
namespace {

constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kPe32Magic = 0x010B;
constexpr std::uint16_t kRelocsStripped = 0x0001;
constexpr std::size_t kTeHeaderSize = 40;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr unsigned kRelocAbsolute = 0;  // padding entry
constexpr unsigned kRelocHighLow = 3;   // 32-bit fixup
// The most a layout may take: far beyond any PEIM, well inside memory.
constexpr std::int64_t kMaxImageBytes = 0x01000000;

// EFI application, boot service driver, runtime driver.
bool efi_subsystem(std::uint16_t subsystem) { return subsystem >= 10 && subsystem <= 12; }

// Little-endian view of a byte vector it does not own, so the vector must outlive it. The u8, u16
// and u32 readers do no checking: the caller must first have covered the bytes with has().
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& data) : data_(data) {}
  [[nodiscard]] bool has(std::size_t offset, std::size_t size) const {
    // The size is compared with what is left after the offset, since offset + size could wrap for
    // values taken from the file. With 100 bytes of data, offset 96 and size 8 fail because 8 > 4;
    // offset 100 with size 0 passes.
    return offset <= data_.size() && size <= data_.size() - offset;
  }
  [[nodiscard]] std::uint32_t u8(std::size_t offset) const { return data_[offset]; }
  [[nodiscard]] std::uint32_t u16(std::size_t offset) const {
    // The high byte is widened to unsigned before the shift. The result is 32 bits wide for the
    // same reason: u32() shifts it left by 16 and must not overflow a signed int.
    return data_[offset] | std::uint32_t{data_[offset + 1]} << 8;
  }
  [[nodiscard]] std::uint32_t u32(std::size_t offset) const {
    return u16(offset) | u16(offset + 2) << 16;
  }

 private:
  const std::vector<std::uint8_t>& data_;
};

// Appends one ImageSection for each header in the table. The one check up front covers the whole
// table, so the reads in the loop need none. The values are stored as found; lay_out judges
// whether they fit.
bool read_sections(const Reader& in, std::size_t table, unsigned count, LoadedImage& image,
                   std::string& error) {
  if (!in.has(table, count * kSectionHeaderSize)) {
    error = "section table runs past the end of the file";
    return false;
  }
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t h = table + i * kSectionHeaderSize;
    ImageSection s;
    // A name that uses all 8 bytes has no terminating zero, so the loop stops at 8 as well as at a
    // zero.
    for (std::size_t c = 0; c < 8 && in.u8(h + c) != 0; ++c)
      s.name += static_cast<char>(in.u8(h + c));
    s.virtual_size = in.u32(h + 8);
    s.rva = in.u32(h + 12);
    s.raw_size = in.u32(h + 16);
    s.raw_offset = in.u32(h + 20);
    s.characteristics = in.u32(h + 36);
    image.sections.push_back(s);
  }
  return true;
}

// Walks the relocation blocks found at `reloc_rva` in the laid-out image.
bool read_fixups(const std::vector<std::uint8_t>& laid_out, std::int64_t bias,
                 std::uint32_t reloc_rva, std::uint32_t reloc_size, LoadedImage& image,
                 std::string& error) {
  // Both callers pass image.bytes here, and the walk appends only to image.fixups, so the bytes
  // under the reader stay unchanged. The fields are patched later, by apply_fixups.
  const Reader in(laid_out);
  const std::int64_t start = std::int64_t{reloc_rva} + bias;
  // No relocation data is not an error yet: apply_fixups rejects it only when the image has to
  // move.
  if (reloc_size == 0) return true;
  if (start < 0 || !in.has(static_cast<std::size_t>(start), reloc_size)) {
    error = "base relocations lie outside the image";
    return false;
  }
  std::size_t at = static_cast<std::size_t>(start);
  const std::size_t end = at + reloc_size;
  while (at + 8 <= end) {
    const std::uint32_t page = in.u32(at);
    const std::uint32_t block = in.u32(at + 4);
    // The block size counts its own 8-byte header. A smaller value, above all 0, would keep the
    // walk from advancing properly or at all; a larger one than what remains would read past the
    // checked range.
    if (block < 8 || block > end - at) {
      error = "malformed base relocation block at RVA " + hex(page);
      return false;
    }
    for (std::size_t e = at + 8; e + 2 <= at + block; e += 2) {
      const std::uint32_t entry = in.u16(e);
      // The top 4 bits are the type and the low 12 the offset in the page. Entry 0x3A10 in the
      // block for page 0x2000 has type 3 and yields RVA 0x2A10.
      const unsigned type = entry >> 12;
      if (type == kRelocAbsolute) continue;
      if (type != kRelocHighLow) {
        error = "unsupported base relocation type " + std::to_string(type);
        return false;
      }
      image.fixups.push_back(page + (entry & 0xFFF));
    }
    at += block;
  }
  return true;
}

// Adds the distance between linked and actual placement to each 32-bit field listed in
// image.fixups. It must run after lay_out has filled image.bytes, and only once, as a second pass
// would add the distance again.
bool apply_fixups(LoadedImage& image, std::int64_t bias, std::string& error) {
  // Unsigned wraparound makes a move to a lower address work too: from link base 0x3000 to 0x1000
  // the delta is 0xFFFFE000, and a field holding 0x3010 becomes 0x1010.
  const std::uint32_t delta = image.rva_base() - image.link_base;
  if (delta != 0 && image.fixups.empty()) {
    error = "no base relocations: the image cannot be placed at " + hex(image.address);
    return false;
  }
  for (const std::uint32_t rva : image.fixups) {
    const std::int64_t at = std::int64_t{rva} + bias;
    // The fixups hold RVAs, so the bias is applied before indexing the bytes. All 4 bytes of the
    // field must fit, not just the first.
    if (at < 0 || static_cast<std::size_t>(at) + 4 > image.bytes.size()) {
      error = "base relocation at RVA " + hex(rva) + " lies outside the image";
      return false;
    }
    std::uint8_t* p = image.bytes.data() + at;
    std::uint32_t value = 0;
    // A field may lie at any byte offset, so it is copied out and back instead of being accessed
    // through a 32-bit pointer.
    std::memcpy(&value, p, 4);
    value += delta;
    std::memcpy(p, &value, 4);
  }
  return true;
}

// Copies each section's file bytes to its place in `out`, where RVA r sits
// at r + bias and file offset f of a section's data at f + file_bias.
bool lay_out(const std::vector<std::uint8_t>& file, std::int64_t bias, std::int64_t file_bias,
             std::size_t header_bytes, LoadedImage& image, std::string& error) {
  std::size_t size = header_bytes;
  for (const ImageSection& s : image.sections) {
    // Computed in 64 bits so that a huge RVA or size cannot wrap and pass the limit. The larger of
    // the two sizes reserves room for the section both in memory and as stored.
    const std::int64_t end = std::int64_t{s.rva} + std::max(s.virtual_size, s.raw_size) + bias;
    if (std::int64_t{s.rva} + bias < std::int64_t(header_bytes) || end > kMaxImageBytes) {
      error = "section " + s.name + " overlaps the headers or is too large";
      return false;
    }
    size = std::max(size, static_cast<std::size_t>(end));
  }
  // The zero fill supplies the part of a section beyond its file data. The size was limited above,
  // before this allocation. The header copy below relies on the callers having checked that
  // header_bytes lie within the file.
  image.bytes.assign(size, 0);
  if (header_bytes != 0) std::memcpy(image.bytes.data(), file.data(), header_bytes);
  for (const ImageSection& s : image.sections) {
    // With raw size 0x200 and virtual size 0x180, only 0x180 bytes are copied and the file padding
    // is dropped; with the sizes swapped, the last 0x80 bytes stay zero. A section with nothing to
    // copy is skipped before its file offset is checked.
    const std::uint32_t count = std::min(s.raw_size, s.virtual_size);
    const std::int64_t from = std::int64_t{s.raw_offset} + file_bias;
    if (count == 0) continue;
    if (from < 0 || !Reader(file).has(static_cast<std::size_t>(from), count)) {
      error = "section " + s.name + " runs past the end of the file";
      return false;
    }
    std::memcpy(image.bytes.data() + s.rva + bias, file.data() + from, count);
  }
  return true;
}

// The range is half open: a section at RVA 0x1000 with virtual size 0x200 accepts 0x1000 to
// 0x11FF. The virtual size counts, so an entry in the zero-filled tail passes as well.
bool check_entry(const LoadedImage& image, std::string& error) {
  for (const ImageSection& s : image.sections) {
    if (s.executable() && image.entry_rva >= s.rva && image.entry_rva < s.rva + s.virtual_size)
      return true;
  }
  error = "entry point RVA " + hex(image.entry_rva) + " is not in an executable section";
  return false;
}

bool load_pe32(const std::vector<std::uint8_t>& file, LoadedImage& image, std::string& error) {
  const Reader in(file);
  if (!in.has(0, 0x40)) {
    error = "file too short for a DOS header";
    return false;
  }
  const std::size_t pe = in.u32(0x3C);
  // 24 bytes cover the 4-byte signature and the 20-byte COFF header, which is all that is read
  // before the next check.
  if (!in.has(pe, 24) || in.u32(pe) != 0x00004550u) {
    error = "no PE signature";
    return false;
  }
  const std::size_t coff = pe + 4;
  image.machine = static_cast<std::uint16_t>(in.u16(coff));
  const unsigned sections = in.u16(coff + 2);
  const std::size_t opt_size = in.u16(coff + 16);
  const std::uint32_t characteristics = in.u16(coff + 18);
  const std::size_t opt = coff + 20;
  // 96 bytes are the fixed fields of a PE32 optional header; the data directories follow and may
  // be cut short. The length tests come first so that the magic is read only when it is present.
  if (!in.has(opt, opt_size) || opt_size < 96 || in.u16(opt) != kPe32Magic) {
    error = "not a PE32 optional header";
    return false;
  }
  image.entry_rva = in.u32(opt + 16);
  image.link_base = in.u32(opt + 28);
  const std::uint32_t size_of_image = in.u32(opt + 56);
  const std::uint32_t size_of_headers = in.u32(opt + 60);
  image.subsystem = static_cast<std::uint16_t>(in.u16(opt + 68));
  const std::uint32_t dirs = in.u32(opt + 92);
  auto directory = [&](unsigned index, std::uint32_t& rva, std::uint32_t& size) {
    rva = size = 0;
    // A directory must be within the declared count and also within the optional header; otherwise
    // it reads as RVA 0 and size 0. Index 5 needs 96 + 8 * 6 = 144 bytes.
    if (index < dirs && 96 + 8 * (index + 1) <= opt_size) {
      rva = in.u32(opt + 96 + 8 * index);
      size = in.u32(opt + 100 + 8 * index);
    }
  };
  std::uint32_t import_rva = 0;
  directory(1, import_rva, image.import_directory_size);
  std::uint32_t reloc_rva = 0;
  std::uint32_t reloc_size = 0;
  directory(5, reloc_rva, reloc_size);
  if (size_of_image > kMaxImageBytes) {
    error = "SizeOfImage " + hex(size_of_image) + " is larger than 16 MiB";
    return false;
  }
  if (!in.has(0, size_of_headers)) {
    error = "headers run past the end of the file";
    return false;
  }
  // The section table starts where the optional header's stated size ends. With the PE signature
  // at 0x80 and an optional header of 0xE0 bytes, that is 0x80 + 24 + 0xE0 = 0x178.
  if (!read_sections(in, opt + opt_size, sections, image, error)) return false;
  if (!lay_out(file, 0, 0, size_of_headers, image, error)) return false;
  // Only ever grows the image, and does so before the fixups, whose bounds are checked against the
  // final size.
  if (image.bytes.size() < size_of_image) image.bytes.resize(size_of_image, 0);
  if ((characteristics & kRelocsStripped) != 0 && image.address != image.link_base) {
    error = "relocations stripped: the image cannot be placed at " + hex(image.address);
    return false;
  }
  return read_fixups(image.bytes, 0, reloc_rva, reloc_size, image, error) &&
         apply_fixups(image, 0, error);
}

bool load_te(const std::vector<std::uint8_t>& file, LoadedImage& image, std::string& error) {
  const Reader in(file);
  if (!in.has(0, kTeHeaderSize)) {
    error = "file too short for a TE header";
    return false;
  }
  image.te = true;
  image.machine = static_cast<std::uint16_t>(in.u16(2));
  const unsigned sections = in.u8(4);
  image.subsystem = static_cast<std::uint16_t>(in.u8(5));
  image.stripped_size = static_cast<std::uint16_t>(in.u16(6));
  image.entry_rva = in.u32(8);
  image.link_base = in.u32(16);
  // The TE image base is a 64-bit field; this is its upper half.
  if (in.u32(20) != 0) {
    error = "TE image base above 4 GiB";
    return false;
  }
  const std::uint32_t reloc_rva = in.u32(24);
  const std::uint32_t reloc_size = in.u32(28);
  // The stripped PE headers are gone, so RVA r lies at r - StrippedSize + 40
  // in the file, both for the section data and for the fixups.
  const std::int64_t bias = std::int64_t{kTeHeaderSize} - image.stripped_size;
  const std::size_t headers = kTeHeaderSize + sections * kSectionHeaderSize;
  if (!read_sections(in, kTeHeaderSize, sections, image, error)) return false;
  if (!lay_out(file, bias, bias, headers, image, error)) return false;
  return read_fixups(image.bytes, bias, reloc_rva, reloc_size, image, error) &&
         apply_fixups(image, bias, error);
}

// A firmware file system file: its 24-bit size (bytes 20-22, header
// included) is the file's length and its State byte says valid, in either
// erase polarity.
bool ffs_file(const std::vector<std::uint8_t>& file) {
  // A match only selects a more helpful error message in load_image; such a file is not unpacked.
  // Size bytes 00 10 00 give 0x1000, the lowest byte coming first.
  constexpr std::size_t kHeader = 24;
  if (file.size() < kHeader) return false;
  const std::size_t size = file[20] | file[21] << 8 | file[22] << 16;
  return size == file.size() && (file[23] == 0xF8 || file[23] == 0x07);
}

}  // namespace

// Picks the loader by the first two bytes, then checks machine, subsystem and entry point, which
// the loader has filled in by then. The image is reset first, so nothing survives from an earlier
// load; after a failure it may be partly filled and must not be used.
bool load_image(const std::vector<std::uint8_t>& file, std::uint32_t address, LoadedImage& image,
                std::string& error) {
  image = LoadedImage{};
  image.address = address;
  if (file.size() < 2) {
    error = "file too short";
    return false;
  }
  bool loaded = false;
  if (file[0] == 'M' && file[1] == 'Z') {
    loaded = load_pe32(file, image, error);
  } else if (file[0] == 'V' && file[1] == 'Z') {
    loaded = load_te(file, image, error);
  } else if (ffs_file(file)) {
    error =
        "an FFS file (a firmware file with the image in one of its sections), not an image; "
        "give the PE32 or TE image itself, e.g. build/image/TarvikPeim.efi or TarvikPeim.te";
  } else {
    error = "neither a PE32 (MZ) nor a TE (VZ) image";
  }
  if (!loaded) return false;
  if (image.machine != kMachineI386) {
    error = "machine " + hex(image.machine) + " is not i386";
    return false;
  }
  if (!efi_subsystem(image.subsystem)) {
    error = "subsystem " + std::to_string(image.subsystem) + " is not an EFI subsystem";
    return false;
  }
  return check_entry(image, error);
}

bool load_image_file(const std::string& path, std::uint32_t address, LoadedImage& image,
                     std::string& error) {
  // Binary mode and the stream buffer iterators below deliver the bytes untouched, with no newline
  // translation or skipped whitespace. An empty file gives an empty vector, which load_image
  // reports as too short.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  if (!load_image(file, address, image, error)) {
    // load_image knows no file name, so the path is put in front of its message here.
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace tarvik::sim
