// Which output a command writes (text, JSON Lines or one HTML page), how
// much of the access trace goes into it, and the text's colours: chosen on
// the command line, honoured by every command that reports a boot.
#ifndef TARVIK_MODELS_OUTPUT_OPTIONS_H_
#define TARVIK_MODELS_OUTPUT_OPTIONS_H_

#include "meaning/Annotate.h"

namespace tarvik::models {

// How the text looks on a terminal: colour or none, and the width to wrap at.
struct Style {
  bool colour = false;
  unsigned columns = 80;
};

struct OutputOptions {
  meaning::TraceDetail trace = meaning::TraceDetail::Full;
  bool json = false;
  bool html = false;  // one HTML page for the whole command, written at its end
  Style style;
};

}  // namespace tarvik::models

#endif  // TARVIK_MODELS_OUTPUT_OPTIONS_H_
