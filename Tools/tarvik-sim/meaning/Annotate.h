// What each access in the trace means: built from the device and register
// that took it, its value, and what came before it (an EC command's data
// bytes, the read half of a read-modify-write).
#ifndef TARVIK_MEANING_ANNOTATE_H_
#define TARVIK_MEANING_ANNOTATE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Board.h"

namespace tarvik::meaning {

// full: every access. summary: without the bookkeeping cycles (delay port,
// index and address latches), whose meaning the next line already carries.
// none: no trace at all.
enum class TraceDetail { Full, Summary, None };

struct TraceLine {
  // The access the line shows: a folded wait shows its first status read.
  const sim::Access* access = nullptr;
  std::uint64_t first_seq = 0;  // the first access it covers
  std::uint64_t last_seq = 0;   // the last access it covers
  std::uint64_t polls = 0;      // >0: a folded run of EC status polls, with its delay writes
  std::string meaning;          // "CMOS[0xF8] <- 0xA5  signature"
  std::vector<const sim::Breach*> breaches;
  std::vector<const sim::BoardEvent*> events;
  bool cut_follows = false;  // the power went after this line
};

// The lanes of the timeline, top to bottom: the parts of the board a
// statement can be about.
enum class Lane : std::uint8_t {
  LpcBridge,
  DmiPcr,
  PmBlock,
  Cmos,
  Delay,
  Ec,
  BoardCtl,
  Gpio,
  Cpu,
  Pei,
  Other,  // none of the module's registers
};
inline constexpr unsigned kLaneCount = 11;
const char* lane_name(Lane lane);

// The lane of every access of the trace, in trace order. An access lies in
// the lane of the register the module addresses there, whether or not
// anything on this board took it; a 0xCFC data cycle belongs to the
// function that the last 0xCF8 write selected.
std::vector<Lane> access_lanes(const sim::Trace& trace);

// Where what is said about each part of the board comes from. A boot's
// board is all its own. Naming a capture, a part is the capture's where it
// holds the module's accesses to it; elsewhere the simulated board stood in,
// because the view does not see that part or because the capture had parted
// from the module before, and every statement about it says so.
struct Sources {
  enum class From : std::uint8_t { Board, Capture, OutsideView, PastDivergence };
  bool capture = false;  // naming a capture at all
  std::array<From, kLaneCount> lanes{};
  std::uint64_t divergence_line = 0;  // the capture's line where it parted, 0: none
  std::uint64_t diverged_seq = 0;     // the module's access there, 0: none
  std::function<bool(const sim::Access&)> in_view;

  // From the module's trace as the replay ran it: a part is the capture's
  // when every access the module made to it before the divergence lies in
  // the view, and the module made none after it.
  static Sources of_capture(const sim::Trace& module,
                            std::function<bool(const sim::Access&)> in_view,
                            std::uint64_t diverged_seq, std::uint64_t divergence_line);

  [[nodiscard]] From of(Lane lane) const { return lanes[static_cast<unsigned>(lane)]; }
  [[nodiscard]] bool simulated(Lane lane) const {
    return of(lane) == From::OutsideView || of(lane) == From::PastDivergence;
  }
  // "" for a statement that is the board's own or the capture's, else why
  // the simulated board made it: "simulated: outside the view".
  [[nodiscard]] std::string mark(Lane lane) const;
  // The same for one of the module's bus accesses: a read outside the view
  // or past the divergence was answered by the simulated board, and a write
  // there reached a register of the simulated board, not one compared.
  [[nodiscard]] std::string mark(const sim::Access& a) const;
  // What decides whether something decodes a port: the board itself, or in
  // a check the simulated board, since a capture shows values, not decoders.
  [[nodiscard]] std::string decoder() const {
    return capture ? "the simulated board" : "this board";
  }

 private:
  [[nodiscard]] std::string past() const;
};

// Runs of at least this many EC status polls fold into one line.
inline constexpr std::uint64_t kFoldPolls = 4;

// Meanings for every access, in trace order, one per access (no folding).
std::vector<std::string> annotate_accesses(const sim::Board& board, const Sources& sources = {});

// The lines to show: filtered for the detail level, polls folded.
std::vector<TraceLine> trace_lines(const sim::Board& board, TraceDetail detail,
                                   const Sources& sources = {});

// True for the accesses that `summary` leaves out.
bool is_bookkeeping(const sim::Access& access);

// The absolute GPIO pad behind a community's SMI enable or status bit, or
// -1 when the register is not one the PCH variant has.
int gpio_pad_number(std::uint16_t device_id, std::uint8_t community, std::uint16_t offset,
                    unsigned bit);

// Ports [first, last] that a generic I/O decode register's base and mask
// select, as the board decodes them (sim::gen_io_matches), enable bit aside.
// A mask with holes gives several runs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> decoded_io_runs(std::uint32_t reg);
std::string decode_gen_io(std::uint32_t value);
std::string decode_gen_mem(std::uint32_t value);
using sim::hex;

}  // namespace tarvik::meaning

#endif  // TARVIK_MEANING_ANNOTATE_H_
