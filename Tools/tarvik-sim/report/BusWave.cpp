// Drawing the sampled wires as SVG, a column a clock.
#include "report/BusWave.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace tarvik::report {

namespace {

constexpr int kLabelWidth = 64;  // the signal names on the left
constexpr int kClock = 22;       // one LCLK period
constexpr int kGap = 18;         // between cycles that are not back to back
constexpr int kRow = 22;
constexpr int kTitleY = 14;
// Names too wide for their field's box go above it, on two rows in turn.
constexpr int kCalloutY[] = {28, 40};
constexpr int kFieldY = 44;                 // the fields' boxes
constexpr int kLclkY = kFieldY + kRow + 4;  // top of LCLK's row
constexpr int kFrameY = kLclkY + kRow;
constexpr int kLadY = kFrameY + kRow;
constexpr int kHeight = kLadY + kRow + 6;

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string time_text(std::uint64_t ps) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f us", static_cast<double>(ps) / 1e6);
  return text;
}

}  // namespace

std::string bus_wave_svg(const std::vector<capture::CycleWires>& cycles) {
  if (cycles.empty()) return "";
  int width = kLabelWidth;
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    if (i > 0) width += cycles[i].line == cycles[i - 1].line + 1 ? 0 : kGap;
    width += static_cast<int>(cycles[i].clocks.lines.size()) * kClock;
  }
  std::ostringstream svg;
  svg << "<svg class=\"bus-wave\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width + 8
      << "\" height=\"" << kHeight << "\" font-family=\"monospace\" font-size=\"11\">";
  const char* names[] = {"LCLK", "LFRAME#", "LAD[3:0]"};
  const int rows[] = {kLclkY, kFrameY, kLadY};
  for (int r = 0; r < 3; ++r) {
    svg << "<text class=\"signal\" x=\"2\" y=\"" << rows[r] + 15 << "\">" << escaped(names[r])
        << "</text>";
  }
  int x = kLabelWidth;
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    const capture::CycleWires& c = cycles[i];
    if (i > 0 && c.line != cycles[i - 1].line + 1) {
      svg << "<text class=\"gap\" x=\"" << x + 3 << "\" y=\"" << kLadY + 15 << "\">...</text>";
      x += kGap;
    }
    const int left = x;
    const int w = static_cast<int>(c.clocks.lines.size()) * kClock;
    svg << "<g class=\"cycle" << (c.diverging ? " diverging" : "") << "\" data-line=\"" << c.line
        << "\">";
    if (c.diverging) {
      svg << "<rect class=\"mark\" x=\"" << left + static_cast<int>(c.clocks.lead) * kClock
          << "\" y=\"2\" width=\"" << w - static_cast<int>(c.clocks.lead) * kClock << "\" height=\""
          << kHeight - 4 << "\" fill=\"#fdecea\" stroke=\"#c62828\"/>";
    }
    std::string title = "cycle " + std::to_string(c.line) + "  " + c.title;
    if (c.t_ps) title += "  at " + time_text(*c.t_ps);
    svg << "<text class=\"title\" x=\"" << left + static_cast<int>(c.clocks.lead) * kClock + 2
        << "\" y=\"" << kTitleY << "\">" << escaped(title) << "</text>";
    // The fields over their clocks, from START on.
    int fx = left + static_cast<int>(c.clocks.lead) * kClock;
    const int end = left + w;
    int callout = 0;
    for (const auto& [name, clocks] : c.fields) {
      if (fx >= end) break;
      const int fw = std::min(static_cast<int>(clocks) * kClock, end - fx);
      svg << "<rect class=\"field\" x=\"" << fx << "\" y=\"" << kFieldY << "\" width=\"" << fw
          << "\" height=\"" << kRow - 4 << "\" fill=\"#e8eef7\" stroke=\"#7a8aa6\"/>";
      // About 6.6 pixels a character of 11-pixel monospace.
      const bool fits = static_cast<int>(name.size()) * 7 + 4 <= fw;
      const int ty = fits ? kFieldY + 13 : kCalloutY[callout];
      if (fits) {
        callout = 0;
      } else {
        callout ^= 1;
      }
      svg << "<text class=\"field-name\" x=\"" << fx + 2 << "\" y=\"" << ty << "\">"
          << escaped(name) << "</text>";
      fx += fw;
    }
    // LCLK high in the first half of each period, its rising edge at the
    // left; LFRAME# and LAD as the decoder sampled them for that edge.
    // Path data built in streams: GCC 12 at -O3 misreads the concatenation
    // of short strings as an overlapping copy (-Wrestrict).
    std::ostringstream clk, frame;
    clk << "M" << left << " " << kLclkY + kRow - 4;
    for (std::size_t k = 0; k < c.clocks.lines.size(); ++k) {
      const int cx = left + static_cast<int>(k) * kClock;
      const int hi = kLclkY + 4, lo = kLclkY + kRow - 4;
      clk << " L" << cx << " " << hi << " L" << cx + kClock / 2 << " " << hi << " L"
          << cx + kClock / 2 << " " << lo << " L" << cx + kClock << " " << lo;
      const bool high = (c.clocks.lines[k] & 0x10) != 0;
      const int fy = high ? kFrameY + 4 : kFrameY + kRow - 4;
      frame << (k == 0 ? "M" : " L") << cx << " " << fy << " L" << cx + kClock << " " << fy;
      // LAD as a bus: a hexagon a clock with its nibble.
      svg << "<path class=\"lad\" d=\"M" << cx << " " << kLadY + kRow / 2 - 2 << " L" << cx + 3
          << " " << kLadY + 4 << " L" << cx + kClock - 3 << " " << kLadY + 4 << " L" << cx + kClock
          << " " << kLadY + kRow / 2 - 2 << " L" << cx + kClock - 3 << " " << kLadY + kRow - 8
          << " L" << cx + 3 << " " << kLadY + kRow - 8 << " Z\" fill=\"none\" stroke=\"#2e7d32\"/>";
      char nibble[4];
      std::snprintf(nibble, sizeof nibble, "%X", c.clocks.lines[k] & 0x0F);
      svg << "<text class=\"lad-value\" x=\"" << cx + kClock / 2 - 3 << "\" y=\""
          << kLadY + kRow / 2 + 2 << "\">" << nibble << "</text>";
    }
    svg << "<path class=\"lclk\" d=\"" << clk.str() << "\" fill=\"none\" stroke=\"#1565c0\"/>";
    svg << "<path class=\"lframe\" d=\"" << frame.str() << "\" fill=\"none\" stroke=\"#6a1b9a\"/>";
    svg << "</g>";
    x += w;
  }
  svg << "</svg>";
  return svg.str();
}

}  // namespace tarvik::report
