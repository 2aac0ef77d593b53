// A list of LPC cycles as text, one a line, for the waveform writer:
//
//   io write 0x2E 0x55
//   io read 0x3FD 0x60 waits=3 long
//   memory read 0xFFBC0000 0xBF
//   firmware read 0xFFF7000 0xEA,0x5B idsel=0
//   dma write 2 0x12           (the channel, then the data bytes)
//   other 0x5                  (a START value alone)
//
// After the data, any of: waits=N, long (the waits are long ones),
// sync=ready|ready-more|error|reserved|none, idle=N (idle clocks before
// START), lframe=N (clocks of LFRAME# low), abort=N (the host aborts after
// N clocks of the cycle). '#' starts a comment.
#ifndef TARVIK_LPC_CYCLELIST_H_
#define TARVIK_LPC_CYCLELIST_H_

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "lpc/Waveform.h"

namespace tarvik::lpc {

// One line; `is_cycle` false for a blank or comment line. False with
// `error` saying what is wrong in it.
bool parse_cycle_line(std::string_view line, WaveItem& out, bool& is_cycle, std::string& error);
// A cycle as one such line, which parse_cycle_line reads back.
std::string describe(const Cycle& cycle);
// Every line of `in`; the error names the line, from 1.
bool read_cycle_list(std::istream& in, std::vector<WaveItem>& out, std::string& error);

}  // namespace tarvik::lpc

#endif  // TARVIK_LPC_CYCLELIST_H_
