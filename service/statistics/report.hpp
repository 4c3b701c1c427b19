// The operating report and the sales detail, shared by their routes and their workbooks.
#pragma once

#include "core/context.hpp"
#include "statistics/query.hpp"

#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace orv::statistics {

// The report answer {rows, total, stores, updatedAt} with every figure (cost included).
boost::json::value compute_report(svc::Tx& tx, const std::string& tenant_id, const StatisticsQuery& q);

// The caller's report answer (cached, cost stripped for callers without account.cost).
boost::json::value report_for(svc::Ctx& c, const StatisticsQuery& q);
std::string report_text(svc::Ctx& c, const StatisticsQuery& q);

// The sales detail: only an administrator holding statistics.view gets it.
void require_sales_detail(svc::Ctx& c);

// The sales counted in salesCount for the range, newest deal first: SQL and its parameters
// (columns named as sale_row() reads them).
struct SalesSelect {
    std::string sql;
    std::vector<svc::Param> params;
};
SalesSelect sales_select(svc::Tx& tx, const std::string& tenant_id, const StatisticsQuery& q);
// One SaleRow of a row of that select (cost fields included; the caller strips).
boost::json::object sale_row(const svc::Row& r, const std::map<std::string, std::string>& store_names);
// Store id -> name of the tenant ("selection" -> "选号页").
std::map<std::string, std::string> store_names(svc::Tx& tx, const std::string& tenant_id);

}  // namespace orv::statistics
