// The names of a cycle's kinds, SYNC values and problems, as every output of
// the decoder prints them.
#include "lpc/Cycle.h"

namespace tarvik::lpc {

std::string_view to_string(CycleKind kind) {
  switch (kind) {
    case CycleKind::Io:
      return "io";
    case CycleKind::Memory:
      return "memory";
    case CycleKind::Dma:
      return "dma";
    case CycleKind::BusMaster:
      return "bus-master";
    case CycleKind::Firmware:
      return "firmware";
    case CycleKind::Other:
      return "other";
  }
  return "other";
}

std::string_view to_string(Sync sync) {
  switch (sync) {
    case Sync::Ready:
      return "ready";
    case Sync::ReadyMore:
      return "ready-more";
    case Sync::Error:
      return "error";
    case Sync::Reserved:
      return "reserved";
    case Sync::None:
      return "none";
  }
  return "none";
}

}  // namespace tarvik::lpc
