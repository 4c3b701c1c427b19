// The statistics area: schema first, then the span upkeep and the routes.
#include "statistics/statistics.hpp"

namespace orv::statistics {
namespace {

void register_statistics(svc::Area& a) {
    a.after("accounts");
    a.after("trading");
    a.after("stores");
    a.after("pricing");
    register_schema(a);
    register_holdings(a);
    register_report(a);
    register_sales_detail(a);
    register_daily_holdings(a);
    register_exports(a);
    register_analysis(a);
}

}  // namespace
}  // namespace orv::statistics

ORV_REGISTER_AREA(statistics, orv::statistics::register_statistics);
