// The bus at a divergence as a picture: LCLK, LFRAME# and LAD[3:0] clock by
// clock for the diverging cycle and the cycles just before it, each cycle's
// fields (START, CYCTYPE, ADDR, TAR, SYNC, DATA, ...) labelled above its
// clocks, as one inline SVG.
#ifndef TARVIK_REPORT_BUS_WAVE_H_
#define TARVIK_REPORT_BUS_WAVE_H_

#include <string>
#include <vector>

#include "capture/RecordingCapture.h"

namespace tarvik::report {

// "" for no cycles.
std::string bus_wave_svg(const std::vector<capture::CycleWires>& cycles);

}  // namespace tarvik::report

#endif  // TARVIK_REPORT_BUS_WAVE_H_
