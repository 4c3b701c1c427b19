// The statistics area: the operating report, the sales detail, the analysis tabs and
// their workbooks, all computed by one metrics engine (engine.hpp) over the inventory,
// sales, after-sale and pricing records. Each file registers its part of the area
// (see statistics.cpp).
#pragma once

#include "core/context.hpp"

namespace orv::statistics {

namespace json = boost::json;
using svc::Ctx;
using svc::Reply;

void register_schema(svc::Area& a);
void register_holdings(svc::Area& a);
void register_report(svc::Area& a);
void register_sales_detail(svc::Area& a);
void register_daily_holdings(svc::Area& a);
void register_exports(svc::Area& a);
void register_analysis(svc::Area& a);

}  // namespace orv::statistics
