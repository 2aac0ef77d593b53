// The LPC cycles of a boot: which of the CPU's accesses the PCH sends out on
// the LPC bus, and as which 8-bit cycles. It reads what `tarvik-sim boot
// --format json` writes (or any capture tarvik-sim reads) and knows the
// module's board, so it stays outside the LPC room.
#ifndef TARVIK_LPC_WAVE_BOOTCYCLES_H_
#define TARVIK_LPC_WAVE_BOOTCYCLES_H_

#include <string>
#include <vector>

#include "capture/Capture.h"
#include "lpc/Waveform.h"

namespace tarvik::lpcwave {

// The cycles `access` makes on LPC: none for what the PCH keeps (CMOS, the
// PM block, PCI configuration, anything outside the LPC windows), one 8-bit
// cycle a byte otherwise, at consecutive addresses, low byte first.
std::vector<lpc::Cycle> lpc_cycles(const capture::CaptureAccess& access);

// Every LPC cycle of the capture at `path`, in bus order. False with
// `error` naming the file and line.
bool read_boot_cycles(const std::string& path, std::vector<lpc::WaveItem>& out, std::string& error);

}  // namespace tarvik::lpcwave

#endif  // TARVIK_LPC_WAVE_BOOTCYCLES_H_
