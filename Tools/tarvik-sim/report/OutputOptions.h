// Which output a command writes (text, JSON Lines or one HTML page), how
// much of the access trace goes into it, and the text's colours: chosen on
// the command line, honoured by every command that reports a boot.
#ifndef TARVIK_CLI_REPORT_OUTPUT_OPTIONS_H_
#define TARVIK_CLI_REPORT_OUTPUT_OPTIONS_H_

#include "report/Annotate.h"
#include "report/TextStyle.h"

namespace tarvik::report {

struct OutputOptions {
  TraceDetail trace = TraceDetail::Full;
  bool json = false;
  bool html = false;  // one HTML page for the whole command, written at its end
  Style style;
};

}  // namespace tarvik::report

#endif  // TARVIK_CLI_REPORT_OUTPUT_OPTIONS_H_
