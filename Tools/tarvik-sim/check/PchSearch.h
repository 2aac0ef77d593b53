// The PCH's own state that a view may not reach but the module's path
// depends on: the PM registers' S3 state, whether CMOS holds its signature
// and defaults, and the CMOS request bit. An analyzer on the LPC bus sees
// none of them (the PM block and CMOS are inside the PCH); it sees only what
// they lead to, such as the EC's resume notice or the delay writes that pace
// each CMOS access. Where an option does not pin one, check tries both of
// its values, and skips the combinations whose runs cannot differ: a run
// that never read an input before it ended or parted from the capture is
// the same run with that input's other value.
#ifndef TARVIK_CHECK_PCH_SEARCH_H_
#define TARVIK_CHECK_PCH_SEARCH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Board.h"
#include "capture/Capture.h"
#include "models/CheckReport.h"

namespace tarvik::check {

// Which of the three are searched, and the boards and CMOS they choose from.
struct PchSearch {
  bool s3 = false;
  bool cmos = false;
  bool request = false;
  sim::BoardConfig not_s3;  // the board as its options give it
  sim::BoardConfig s3_board;
  sim::CmosContents given_cmos;  // as the options give it, when not searched
};

// The inputs each of `base` takes with the searched ones, in the order of
// preference for naming one: not S3, valid CMOS, request bit 0 first.
std::vector<models::NonBusInputs> with_pch_inputs(const std::vector<models::NonBusInputs>& base,
                                                  const PchSearch& search);

// The board and CMOS one combination boots on.
void apply_pch_inputs(const models::NonBusInputs& inputs, const PchSearch& search,
                      sim::BoardConfig& config, sim::CmosContents& cmos);

// Which searched inputs a run read before `until` (0: its whole trace): a
// PM status or control register, a CMOS cell that a blank and a valid CMOS
// hold differently, the request bit's cell, each before the run wrote it.
struct PchReads {
  bool s3 = false;
  bool cmos = false;
  bool request = false;
};
PchReads pch_reads(const sim::Trace& trace, std::uint64_t until, std::uint32_t acpi_base);

// Whether `a`, with only the inputs in `read` looked at, is the same run as
// `b`: every other input equal.
bool same_run(const models::NonBusInputs& a, const models::NonBusInputs& b, const PchReads& read);

// The searched inputs named, for the report ("the PM registers' S3 state").
std::vector<std::string> searched_names(const PchSearch& search);

// The module's time on the bus and its waits for the EC, from the first
// `count` of its captured accesses; none when the capture has no time.
std::optional<models::CheckReport::Timing> bus_timing(
    const std::vector<capture::CaptureAccess>& kept, std::size_t count);

// Which of the board's sections `view` shows and which the simulated board
// alone answered.
void board_sections(const capture::CaptureView& view, std::uint32_t acpi_base,
                    std::vector<std::string>& captured, std::vector<std::string>& simulated);

}  // namespace tarvik::check

#endif  // TARVIK_CHECK_PCH_SEARCH_H_
