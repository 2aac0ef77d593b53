// The trace's texts and how an entry prints: each distinct text kept once
// for the process, and the one-line description of an access.
#include "Trace.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <unordered_set>

namespace tarvik::sim {
namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// Every text a Name has held. Its nodes never move, and it is never
// destroyed, so a Name stays valid even in objects that outlive main.
struct Texts {
  std::mutex lock;
  std::unordered_set<std::string, TextHash, std::equal_to<>> set;
};

Texts& texts() {
  static Texts* const all = new Texts;
  return *all;
}

const std::string* keep(std::string_view text) {
  Texts& t = texts();
  const std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.set.find(text);
  if (it == t.set.end()) it = t.set.emplace(text).first;
  return &*it;
}

}  // namespace

Name::Name() {
  static const std::string* const empty = keep({});
  text_ = empty;
}

Name::Name(std::string_view text) : text_(keep(text)) {}

std::string Name::join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Name& name) { return out << name.str(); }

bool Access::same_as(const Access& other) const {
  return space == other.space && dir == other.dir && width == other.width &&
         address == other.address && value == other.value && device == other.device &&
         reg == other.reg && dropped == other.dropped;
}

// Register names are built from it on every access, so it avoids printf.
std::string hex(std::uint64_t value, int digits) {
  digits = digits < 1 ? 1 : digits > 16 ? 16 : digits;
  int length = 1;
  while (length < 16 && (value >> (4 * length)) != 0) ++length;
  length = std::max(length, digits);
  std::string text(static_cast<std::size_t>(length) + 2, '0');
  text[1] = 'x';
  for (int i = length + 1; i >= 2; --i, value >>= 4) text[i] = "0123456789ABCDEF"[value & 0xF];
  return text;
}

std::string_view to_string(Space space) {
  switch (space) {
    case Space::Io:
      return "io";
    case Space::Mem:
      return "mem";
    case Space::Cpu:
      return "cpu";
    case Space::Pei:
      return "pei";
  }
  return "?";
}

std::string_view to_string(Dir dir) {
  switch (dir) {
    case Dir::Read:
      return "R";
    case Dir::Write:
      return "W";
    case Dir::Event:
      return "E";
  }
  return "?";
}

std::string describe(const Access& access) {
  char head[96];
  if (is_bus(access)) {
    const int digits = access.width / 4;
    std::snprintf(head, sizeof head, "#%llu %-3s %s%-2u 0x%0*X = 0x%0*X",
                  static_cast<unsigned long long>(access.seq), to_string(access.space).data(),
                  to_string(access.dir).data(), access.width, access.space == Space::Io ? 4 : 8,
                  access.address, digits, access.value);
  } else {
    std::snprintf(head, sizeof head, "#%llu %-3s %-28s 0x%08X",
                  static_cast<unsigned long long>(access.seq), to_string(access.space).data(),
                  access.reg.c_str(), access.value);
    return std::string(head);
  }
  std::string line(head);
  line += "  ";
  line += access.device;
  if (!access.reg.empty()) {
    line += ' ';
    line += access.reg;
  }
  if (access.dropped) line += "  (dropped: power cut)";
  return line;
}

}  // namespace tarvik::sim
