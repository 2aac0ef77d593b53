// What each access in the trace means: built from the device and register
// that took it, its value, and what came before it (an EC command's data
// bytes, the read half of a read-modify-write).
#ifndef TARVIK_MEANING_ANNOTATE_H_
#define TARVIK_MEANING_ANNOTATE_H_

#include <cstdint>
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

// Runs of at least this many EC status polls fold into one line.
inline constexpr std::uint64_t kFoldPolls = 4;

// Meanings for every access, in trace order, one per access (no folding).
std::vector<std::string> annotate_accesses(const sim::Board& board);

// The lines to show: filtered for the detail level, polls folded.
std::vector<TraceLine> trace_lines(const sim::Board& board, TraceDetail detail);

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
