// The outputs of tarvik-sim check: the verdict and the divergence as text,
// as JSON, and as an HTML page beside the module's boot.
#ifndef TARVIK_REPORT_CHECK_OUTPUT_H_
#define TARVIK_REPORT_CHECK_OUTPUT_H_

#include <ostream>

#include "inputs/BootSettings.h"
#include "models/CheckReport.h"
#include "models/Summary.h"
#include "report/HtmlReport.h"
#include "report/TextStyle.h"

namespace tarvik::report {

void print_check_text(std::ostream& out, const models::CheckReport& report,
                      const models::Style& style);
void print_check_json(std::ostream& out, const models::CheckReport& report);
// The page: the module's accesses and the capture's on two timelines, the
// verdict, the inputs that match and the board the capture shows.
void print_check_html(std::ostream& out, const models::CheckReport& report,
                      const inputs::BoardSettings& settings);
// What the page shows of the comparison, from the report alone.
CheckView check_view(const models::CheckReport& report);

}  // namespace tarvik::report

#endif  // TARVIK_REPORT_CHECK_OUTPUT_H_
