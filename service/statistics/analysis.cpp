// The analysis tabs: GET "/statistics/analysis" and its per-table export.
#include "statistics/statistics.hpp"

namespace orv::statistics {

void register_analysis(svc::Area&) {}

}  // namespace orv::statistics
