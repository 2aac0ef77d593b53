/*
 * Reads and writes the 128 upper CMOS cells as a small TOML file. To read, a TomlReader parses the
 * text and cmos_from_table checks the header keys first and the rows after them, giving back
 * either a full set of cells or the reader's first error. To write, the cells are formatted as
 * text in the same layout and a finished temporary file is swapped into place. Both directions
 * share the format name, version and row constants, so changing one changes which files are
 * accepted as well as what is written.
 */
#include "Nvram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "TomlSupport.h"

namespace tarvik::cli {
namespace {

constexpr std::string_view kFormat = "tarvik-sim cmos";
constexpr std::int64_t kVersion = 1;
constexpr unsigned kFirstCell = 0x80;
constexpr unsigned kRowBytes = 8;

std::string row_key(unsigned cell) {
  char key[8];
  std::snprintf(key, sizeof key, "0x%02X", cell);
  return key;
}

std::string errno_text() { return std::strerror(errno); }

// Writes everything or reports why not; write() may take less than asked.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal can interrupt the call before it has written anything, so the same bytes are simply
    // offered again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too: a write that makes no progress would otherwise keep this loop
    // running.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The error_code overload does not throw; a path that cannot be examined, for lack of permission
// say, counts as absent.
bool cmos_file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

namespace {

CmosFile cmos_from_table(TomlReader& reader, const std::optional<toml::table>& table) {
  if (!table) return {std::nullopt, reader.error()};
  const toml::source_region whole{{1, 1}, {1, 1}, nullptr};

  std::optional<std::string> format;
  std::optional<std::uint64_t> version;
  sim::CmosContents cmos;
  // A missing format or version passes here, since the getters leave the optional empty. The
  // comparisons below then refuse it, because an empty optional equals no value.
  bool ok = reader.only_keys(*table, "", {"format", "version", "cells"}) &&
            reader.get_string(*table, "", "format", format) &&
            reader.get_uint(*table, "", "version", 0xFFFF, version);
  if (ok && format != kFormat) {
    ok = reader.fail(table->get("format") ? table->get("format")->source() : whole, "format",
                     "must be \"" + std::string(kFormat) + "\" (is this a tarvik-sim CMOS file?)");
  }
  if (ok && version != static_cast<std::uint64_t>(kVersion)) {
    ok = reader.fail(table->get("version") ? table->get("version")->source() : whole, "version",
                     "must be " + std::to_string(kVersion));
  }
  const toml::table* cells = ok ? table->get_as<toml::table>("cells") : nullptr;
  if (ok && cells == nullptr) ok = reader.fail(whole, "cells", "missing table of CMOS rows");
  // One flag per row of 8 cells, indexed by cell / 8: 0x80 is flag 16 and 0xF8 is flag 31. The
  // lower 16 flags stay unused.
  std::vector<bool> seen(256 / kRowBytes, false);
  if (ok) {
    for (const auto& [key, node] : *cells) {
      const std::string field = "cells." + std::string(key.str());
      std::uint64_t first = 0;
      if (!reader.key_number(key, field, 0xFF, first)) break;
      if (first < kFirstCell || first % kRowBytes != 0) {
        reader.fail(key.source(), field, "rows start at 0x80, 0x88, ... 0xF8");
        break;
      }
      // TOML itself refuses a repeated key, but two spellings of the same number are different
      // keys to it and meet only here.
      if (seen[first / kRowBytes]) {
        reader.fail(key.source(), field,
                    "row " + row_key(static_cast<unsigned>(first)) + " is given twice");
        break;
      }
      const toml::array* bytes = node.as_array();
      if (bytes == nullptr || bytes->size() != kRowBytes) {
        reader.fail(node.source(), field, "must be an array of 8 bytes");
        break;
      }
      for (unsigned i = 0; i < kRowBytes; ++i) {
        std::uint64_t value = 0;
        // A bad byte leaves only this inner loop. Later rows are still walked, but the reader
        // keeps its first error, so that is the one returned.
        if (!reader.as_uint(*bytes->get(i), field + "[" + std::to_string(i) + "]", 0xFF, value)) {
          break;
        }
        cmos.bytes[first + i] = static_cast<std::uint8_t>(value);
      }
      seen[first / kRowBytes] = true;
    }
    // Missing rows are looked for only while there is no error, and the first gap ends the search.
    for (unsigned cell = kFirstCell; cell < 0x100 && reader.error().message.empty();
         cell += kRowBytes) {
      if (!seen[cell / kRowBytes])
        reader.fail(cells->source(), "cells", "row " + row_key(cell) + " is missing");
    }
  }
  if (!reader.error().message.empty()) return {std::nullopt, reader.error()};
  return {cmos, {}};
}

}  // namespace

CmosFile read_cmos_file(const std::string& path) {
  TomlReader reader(path);
  return cmos_from_table(reader, reader.parse());
}

CmosFile read_cmos_text(std::string_view text, const std::string& file) {
  TomlReader reader(file);
  return cmos_from_table(reader, reader.parse_text(text));
}

std::string cmos_file_text(const sim::CmosContents& cmos) {
  std::string text =
      "# tarvik-sim NVRAM: the battery-backed upper CMOS bank, cells 0x80 to 0xFF.\n"
      "# Rewritten whole after every boot that uses it.\n";
  text += "format = \"" + std::string(kFormat) + "\"\n";
  text += "version = " + std::to_string(kVersion) + "\n\n[cells]\n";
  for (unsigned row = kFirstCell; row < 0x100; row += kRowBytes) {
    text += row_key(row) + " = [";
    for (unsigned i = 0; i < kRowBytes; ++i) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "%s0x%02X", i == 0 ? "" : ", ", cmos.bytes[row + i]);
      text += byte;
    }
    text += "]\n";
  }
  return text;
}

// Returns an empty string on success, otherwise the reason. Until the rename, the old file at the
// path is untouched, so a failed or interrupted write leaves it whole.
std::string write_cmos_file_atomically(const std::string& path, const sim::CmosContents& cmos) {
  const std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  // The temporary file must share the target's directory, because rename cannot cross file
  // systems. A bare file name has no parent path, hence ".".
  if (dir.empty()) dir = ".";
  std::string temp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');

  const int fd = ::mkstemp(name.data());
  if (fd < 0) return "cannot create a temporary file in " + dir.string() + ": " + errno_text();
  temp = name.data();
  std::string why;
  // mkstemp makes the file readable by its owner alone; the mode is widened before the contents go
  // in.
  if (::fchmod(fd, 0644) != 0 || !write_all(fd, cmos_file_text(cmos))) {
    why = "cannot write " + temp + ": " + errno_text();
  } else if (::fsync(fd) != 0) {
    why = "cannot flush " + temp + ": " + errno_text();
  }
  // The descriptor is closed on every path, but an earlier reason is kept over a failure to close.
  if (::close(fd) != 0 && why.empty()) why = "cannot close " + temp + ": " + errno_text();
  if (why.empty() && ::rename(temp.c_str(), path.c_str()) != 0) {
    why = "cannot replace " + path + ": " + errno_text();
  }
  if (!why.empty()) {
    ::unlink(temp.c_str());
    return why;
  }
  // The rename itself lives in the directory; flush that too.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace tarvik::cli
