// The boot as JSON objects, one a line in the JSON output and the same
// objects inside the HTML page's data: the boot's header, an access, and
// the summary.
#ifndef TARVIK_REPORT_SUMMARY_JSON_H_
#define TARVIK_REPORT_SUMMARY_JSON_H_

#include <nlohmann/json.hpp>
#include <string>

#include "inputs/BootSettings.h"
#include "models/Summary.h"

namespace tarvik::report {

// Keys in the order they are set, so that the output reads in a fixed order.
using Json = nlohmann::ordered_json;

Json boot_header_json(const models::BootInput& input, const inputs::BoardSettings& board);
Json access_json(const sim::Access& access, const std::string& meaning);
Json summary_json(const models::Summary& summary);

}  // namespace tarvik::report

#endif  // TARVIK_REPORT_SUMMARY_JSON_H_
