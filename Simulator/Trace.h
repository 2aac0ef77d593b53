// The board's one ordered record of everything the module did to it.
#ifndef TARVIK_SIM_TRACE_H_
#define TARVIK_SIM_TRACE_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::sim {

// The text of a trace entry's device or register. A boot names hundreds of
// cycles with a few dozen texts, so each distinct text is kept once for the
// life of the process and an entry refers to it: recording an entry copies a
// pointer, never a string. It reads, compares and converts like the
// std::string it stands for.
class Name {
 public:
  Name();
  Name(std::string_view text);  // NOLINT(google-explicit-constructor): reads like a string
  Name(const std::string& text) : Name(std::string_view(text)) {}  // NOLINT
  Name(const char* text) : Name(std::string_view(text)) {}         // NOLINT

  [[nodiscard]] const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }  // NOLINT
  operator std::string_view() const { return *text_; }    // NOLINT

  [[nodiscard]] bool empty() const { return text_->empty(); }
  [[nodiscard]] std::size_t size() const { return text_->size(); }
  [[nodiscard]] std::size_t length() const { return text_->size(); }
  [[nodiscard]] const char* c_str() const { return text_->c_str(); }
  [[nodiscard]] const char* data() const { return text_->data(); }
  [[nodiscard]] char operator[](std::size_t i) const { return (*text_)[i]; }
  [[nodiscard]] char front() const { return text_->front(); }
  [[nodiscard]] char back() const { return text_->back(); }
  [[nodiscard]] std::size_t find(std::string_view what, std::size_t from = 0) const {
    return text_->find(what, from);
  }
  [[nodiscard]] std::size_t find(char what, std::size_t from = 0) const {
    return text_->find(what, from);
  }
  [[nodiscard]] std::size_t rfind(std::string_view what,
                                  std::size_t from = std::string::npos) const {
    return text_->rfind(what, from);
  }
  [[nodiscard]] std::string substr(std::size_t from = 0,
                                   std::size_t count = std::string::npos) const {
    return text_->substr(from, count);
  }
  [[nodiscard]] bool starts_with(std::string_view prefix) const {
    return text_->starts_with(prefix);
  }
  [[nodiscard]] bool ends_with(std::string_view suffix) const { return text_->ends_with(suffix); }
  [[nodiscard]] int compare(std::string_view other) const { return text_->compare(other); }

  // Every text is kept once, so equal texts are one pointer.
  friend bool operator==(const Name& a, const Name& b) { return a.text_ == b.text_; }
  friend bool operator==(const Name& a, std::string_view b) { return *a.text_ == b; }
  friend bool operator==(const Name& a, const std::string& b) { return *a.text_ == b; }
  friend bool operator==(const Name& a, const char* b) { return *a.text_ == b; }
  friend auto operator<=>(const Name& a, const Name& b) { return *a.text_ <=> *b.text_; }
  friend auto operator<=>(const Name& a, std::string_view b) {
    return std::string_view(*a.text_) <=> b;
  }

  // Joined as std::string would join them; one overload per kind of
  // operand, so that none is ambiguous.
  friend std::string operator+(const Name& a, const Name& b) { return join(a, b); }
  friend std::string operator+(const Name& a, const std::string& b) { return join(a, b); }
  friend std::string operator+(const Name& a, std::string_view b) { return join(a, b); }
  friend std::string operator+(const Name& a, const char* b) { return join(a, b); }
  friend std::string operator+(const Name& a, char b) { return join(a, {&b, 1}); }
  friend std::string operator+(const std::string& a, const Name& b) { return join(a, b); }
  friend std::string operator+(std::string_view a, const Name& b) { return join(a, b); }
  friend std::string operator+(const char* a, const Name& b) { return join(a, b); }
  friend std::string operator+(char a, const Name& b) { return join({&a, 1}, b); }
  friend std::ostream& operator<<(std::ostream& out, const Name& name);
  // For JSON libraries that look for to_json beside the type.
  template <typename Json>
  friend void to_json(Json& json, const Name& name) {
    json = *name.text_;
  }

 private:
  static std::string join(std::string_view a, std::string_view b);
  const std::string* text_;
};

// Io and Mem are bus cycles. Cpu records the processor state the module
// touches (pushfd, cli, sti, sidt); Pei records calls into the PEI Foundation.
enum class Space : std::uint8_t { Io, Mem, Cpu, Pei };
enum class Dir : std::uint8_t { Read, Write, Event };

struct Access {
  std::uint64_t seq = 0;
  Space space = Space::Io;
  Dir dir = Dir::Read;
  std::uint8_t width = 0;  // bits: 8, 16 or 32; 0 for events
  std::uint32_t address = 0;
  std::uint32_t value = 0;
  Name device;           // which device took it ("unclaimed" when none did)
  Name reg;              // the register, or what the event was
  bool dropped = false;  // a write the board ignored after a power cut

  // Equal as the hardware saw it; the sequence number is not compared.
  [[nodiscard]] bool same_as(const Access& other) const;
};

using Trace = std::vector<Access>;

std::string_view to_string(Space space);

// "0x" and the value in upper-case hex, at least `digits` digits.
std::string hex(std::uint64_t value, int digits = 1);

// The bits a `width`-bit access carries.
constexpr std::uint32_t width_mask(unsigned width) {
  return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
}
std::string_view to_string(Dir dir);

// "#12 io  W8  0x0072 = 0xF8  rtc CMOS index" and the like.
std::string describe(const Access& access);

[[nodiscard]] inline bool is_bus(const Access& access) {
  return access.space == Space::Io || access.space == Space::Mem;
}

}  // namespace tarvik::sim

#endif  // TARVIK_SIM_TRACE_H_
