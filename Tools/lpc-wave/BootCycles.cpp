// A boot's accesses as the LPC bus carries them.
#include "BootCycles.h"

namespace tarvik::lpcwave {

std::vector<lpc::Cycle> lpc_cycles(const capture::CaptureAccess& access) {
  static const capture::CaptureView kLpc = capture::CaptureView::lpc_bus();
  std::vector<lpc::Cycle> out;
  if (access.space != sim::Space::Io && access.space != sim::Space::Mem) return out;
  if (access.dir != sim::Dir::Read && access.dir != sim::Dir::Write) return out;
  // A 64-bit access keeps only its low 32 bits in a capture.
  const unsigned bytes = std::min<unsigned>(access.width, 32) / 8;
  for (unsigned i = 0; i < bytes; ++i) {
    const std::uint32_t address = access.address + i;
    if (!kLpc.sees(access.space, address)) continue;
    lpc::Cycle c;
    c.kind = access.space == sim::Space::Io ? lpc::CycleKind::Io : lpc::CycleKind::Memory;
    c.dir = access.dir == sim::Dir::Write ? lpc::Direction::Write : lpc::Direction::Read;
    c.address = access.space == sim::Space::Io ? (address & 0xFFFF) : address;
    // A write QEMU logged without its value still went out; its data is
    // unknown, and drawn as 0.
    c.data = {static_cast<std::uint8_t>(access.value_known ? access.value >> (8 * i) : 0)};
    c.sync = lpc::Sync::Ready;
    out.push_back(std::move(c));
  }
  return out;
}

bool read_boot_cycles(const std::string& path, std::vector<lpc::WaveItem>& out,
                      std::string& error) {
  inputs::InputError open_error;
  auto reader = capture::CaptureReader::open(path, std::nullopt, open_error);
  if (!reader) {
    error = open_error.format();
    return false;
  }
  capture::CaptureAccess access;
  while (reader->next(access)) {
    for (lpc::Cycle& c : lpc_cycles(access)) {
      lpc::WaveItem item;
      item.cycle = std::move(c);
      out.push_back(std::move(item));
    }
  }
  if (reader->failed()) {
    error = reader->error().format();
    return false;
  }
  return true;
}

}  // namespace tarvik::lpcwave
