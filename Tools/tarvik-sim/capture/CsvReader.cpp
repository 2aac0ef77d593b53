// A bus analyzer's CSV export as a capture: a header row
// space,dir,width,address,value, then one access a row.
#include <string>
#include <string_view>

#include "capture/Capture.h"
#include "capture/ReaderShared.h"

namespace tarvik::capture {

namespace readers {

// Looks at the first cell alone, which is enough to pick the format; parse_csv checks the other
// column names.
bool starts_csv_header(std::string_view line) {
  const auto comma = line.find(',');
  return comma != std::string_view::npos && iequals(trim(line.substr(0, comma)), "space");
}

}  // namespace readers

bool CaptureReader::parse_csv(std::string_view line, CaptureAccess& out, bool& is_access) {
  using readers::trim;
  std::string_view cells[5];
  std::string_view rest = line;
  for (int i = 0; i < 5; ++i) {
    if (rest.data() == nullptr) return fail("expected 5 columns: space,dir,width,address,value");
    const auto comma = rest.find(',');
    cells[i] = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (rest.data() != nullptr) {
    std::size_t columns = 6;
    for (char c : rest) columns += c == ',' ? 1 : 0;
    return fail("expected 5 columns: space,dir,width,address,value; the row has " +
                std::to_string(columns));
  }
  if (!seen_header_) {
    static constexpr std::string_view kHeader[] = {"space", "dir", "width", "address", "value"};
    for (int i = 0; i < 5; ++i) {
      if (!readers::iequals(cells[i], kHeader[i]))
        return fail("the first row must be the header space,dir,width,address,value");
    }
    seen_header_ = true;
    return true;
  }
  if (cells[0] == "io") {
    out.space = sim::Space::Io;
  } else if (cells[0] == "mem") {
    out.space = sim::Space::Mem;
  } else {
    return fail("space '" + std::string(cells[0]) + "' is not io or mem");
  }
  if (cells[1] == "read") {
    out.dir = sim::Dir::Read;
  } else if (cells[1] == "write") {
    out.dir = sim::Dir::Write;
  } else {
    return fail("dir '" + std::string(cells[1]) + "' is not read or write");
  }
  const auto width = readers::number(cells[2]);
  const auto address = readers::number(cells[3]);
  const auto value = readers::number(cells[4]);
  if (!width || !address || !value) {
    static constexpr std::string_view kNames[] = {"width", "address", "value"};
    for (int i = 0; i < 3; ++i) {
      const std::string why = readers::too_wide(kNames[i], cells[2 + i]);
      if (!why.empty()) return fail(why);
    }
    return fail("width, address and value must be numbers (decimal, or hex with 0x)");
  }
  const std::string why = readers::take_access(out, *width, *address, *value);
  if (!why.empty()) return fail(why);
  is_access = true;
  return true;
}

}  // namespace tarvik::capture
