// Colour and line wrapping for the text outputs.
#include "report/TextStyle.h"

namespace tarvik::report {

// The reset at the end clears every style, so text painted inside painted text also ends the outer
// colour.
std::string paint(const models::Style& style, const char* code, const std::string& text) {
  return style.colour ? code + text + ansi::kReset : text;
}

std::vector<std::string> wrap(const std::string& text, std::size_t first_width, std::size_t columns,
                              std::size_t indent) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t room = first_width;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = text.find(' ', pos);
    if (next == std::string::npos) next = text.size();
    std::size_t word_end = next;
    // Keep runs of spaces (column gaps) with the word before them.
    while (next < text.size() && text[next] == ' ') ++next;
    const std::string word = text.substr(pos, word_end - pos);
    const std::string gap = text.substr(word_end, next - word_end);
    // The gap after a word is not counted, since it is trimmed at a break. "ab cd ef" with widths
    // 5 and 6 and indent 2 gives "ab cd" and "  ef". A word longer than the room is never split.
    if (!current.empty() && current.size() + word.size() > room) {
      while (!current.empty() && current.back() == ' ') current.pop_back();
      lines.push_back(current);
      current.clear();
      room = columns - indent;
    }
    current += word + gap;
    pos = next;
  }
  while (!current.empty() && current.back() == ' ') current.pop_back();
  // Pushed even when empty, so callers get at least one line for empty text.
  lines.push_back(current);
  for (std::size_t i = 1; i < lines.size(); ++i) lines[i] = std::string(indent, ' ') + lines[i];
  return lines;
}

}  // namespace tarvik::report
