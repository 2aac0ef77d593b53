// The channel mapping on arbitrary text: the first line is the --channels
// value, the lines after it the recording's channel names.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "lpc/Recording.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarvik::fuzz::require;
  const std::string_view text = tarvik::fuzz::as_text(data, size);
  const auto nl = text.find('\n');
  // With no newline in the input, nl is npos and substr takes the whole text as the mapping,
  // leaving the list of channel names empty.
  const std::string_view mapping = text.substr(0, nl);
  std::vector<std::string> channels;
  std::string_view rest = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  // A blank line between names counts as a channel with an empty name, so "a\n\nb" gives three,
  // but a final newline adds none because rest is then empty.
  while (!rest.empty() && channels.size() < 64) {
    const auto end = rest.find('\n');
    channels.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
  }
  tarvik::lpc::LpcSignals lpc;
  std::string message;
  if (tarvik::lpc::find_lpc_signals(channels, mapping, lpc, message)) {
    // The set drops duplicates and sorts: two signals sharing a channel leave five entries, and
    // its last element is the highest channel used.
    const std::set<unsigned> bits = {lpc.lclk,   lpc.lframe, lpc.lad[0],
                                     lpc.lad[1], lpc.lad[2], lpc.lad[3]};
    require(bits.size() == 6, "the six signals are on six channels");
    require(*bits.rbegin() < channels.size(), "every signal is one of the channels");
  } else {
    require(!message.empty(), "a refusal says why");
  }
  return 0;
}
