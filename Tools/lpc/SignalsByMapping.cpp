// The signal finder the command line uses: the recording's channel names,
// or the user's mapping, through find_lpc_signals(). Apart from the decoder,
// so that a program giving the bits itself needs no channel lookup.
#include <utility>

#include "lpc/Decoder.h"

namespace tarvik::lpc {

SignalFinder signals_by_mapping(std::string mapping) {
  return [mapping = std::move(mapping)](const StreamInfo& info, LpcSignals& out,
                                        std::string& message) {
    return find_lpc_signals(info.channels, mapping, out, message);
  };
}

}  // namespace tarvik::lpc
