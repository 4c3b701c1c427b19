// The one metrics engine: every figure of the operating report, the analysis tabs,
// the workbench and the report variables is read through these functions, so that two
// pages never disagree on a figure they share.
//
//   Filter f = make_filter(tx, tenant, q);          // game, vendor, employee
//   Flows fl = flows(tx, f, q.from_day, q.to_day);  // per business day
//   auto h = holdings_at(tx, f, {instant1, instant2});
//   auto s = stock_snapshot(tx, f, now);
//
// Money is in integer cents throughout; averages and rates are the callers' (from the
// summed parts, see the helpers at the end).
#pragma once

#include "core/db.hpp"
#include "core/util.hpp"
#include "statistics/query.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orv::statistics {

// ---- words the figures depend on
inline constexpr const char* kSaleDone = "已完成";
inline constexpr const char* kSaleRefunded = "已退款";
inline constexpr const char* kPricePending = "待确认";
inline constexpr const char* kVoid = "作废号";
inline constexpr const char* kSold = "已售出";
inline constexpr const char* kOnSale = "出售中";
inline constexpr const char* kSelectionStoreId = "selection";
inline constexpr const char* kSelectionStoreName = "选号页";

// The filter of one computation. Recovery and stock figures filter on the account's
// recovery employee, sales, refunds and compensation on the sale's salesperson.
struct Filter {
    std::string tenant_id;
    std::optional<std::string> game_id;
    // Games of the vendor filter (set when a vendor is chosen; empty: matches nothing).
    std::optional<std::vector<std::string>> vendor_game_ids;
    std::optional<std::string> employee_id;
    // The employee's acting ids as a salesperson (`account_sales.operator_id`).
    std::vector<std::string> seller_ids;

    // SQL condition on the account alias `a` (game, vendor and, with `by_recoverer`, the
    // recovery employee) and its parameters; the tenant condition is the caller's.
    std::string account_sql(std::vector<svc::Param>& params, bool by_recoverer) const;
    // The sale's salesperson condition on alias `s` ("" without an employee filter).
    std::string seller_sql(std::vector<svc::Param>& params) const;
};
Filter make_filter(svc::Tx& tx, const std::string& tenant_id, const StatisticsQuery& q);

// ---- flows of a period, per business day
struct DayFlows {
    // recovery: accounts acquired that day and not void now
    long long recovery_count = 0;
    long long recovery_cost_known = 0;  // of those, with a known cost
    long long recovery_cost_cents = 0;
    // completed sales ("已完成", "已退款") by completion
    long long sales_count = 0;
    long long priced_count = 0;  // price known and not "待确认"
    long long sales_cents = 0;
    long long gross_count = 0;  // price and cost known
    long long gross_cents = 0;
    long long loss_count = 0;
    long long profit_pending_count = 0;  // lacking a known price or cost
    long long net_count = 0;             // amounts all determined
    long long net_cents = 0;
    long long net_price_cents = 0;  // Σ price of those (the rate's denominator)
    // refunds by refund time, compensation by handling time
    long long refund_count = 0;
    long long refund_cents = 0;
    long long compensation_cents = 0;
    // Σ price of priced completed sales per store id ("selection" for the selection page)
    std::map<std::string, long long> store_sales_cents;

    DayFlows& operator+=(const DayFlows& o);
    long long cashflow_cents() const { return sales_cents - recovery_cost_cents - refund_cents - compensation_cents; }
};

struct Flows {
    std::int64_t first_day = 0;
    std::vector<DayFlows> days;  // index = day number - first_day, one per day of the range
    // The sum over days [from_day, to_day] (clipped to the range).
    DayFlows sum(std::int64_t from_day, std::int64_t to_day) const;
};
// Every flow of the business days from_day..to_day (inclusive) under the filter.
Flows flows(svc::Tx& tx, const Filter& f, std::int64_t from_day, std::int64_t to_day);

// ---- holdings at instants (from stat_spans)
struct Holding {
    long long stock_count = 0;
    long long stock_cost_known = 0;
    long long stock_cost_cents = 0;
    long long transit_count = 0;  // "出售中"
    long long transit_cost_cents = 0;
};
// The holdings at each instant (ascending ISO UTC texts), one per instant, in that order.
// Three indexed aggregates per span kind whatever the number of instants.
std::vector<Holding> holdings_at(svc::Tx& tx, const Filter& f, const std::vector<std::string>& instants);

// ---- the current stock, grouped
// One group of accounts that are neither void nor sold, by game, recovery employee and the
// three status words; callers pick their own subset (the inventory's effective stock is
// every group; the workbench's snapshot drops after-sale and returned ones).
struct StockGroup {
    std::string game_id, recovery_employee_id;
    std::string status, account_status, recovery_status;
    bool stocked = false;  // stocked_at set
    long long count = 0;
    long long cost_known = 0, cost_cents = 0;
    long long quoted = 0, quote_cents = 0;               // selling_cents known
    long long expected_counted = 0, expected_cents = 0;  // Σ (quote - cost) where both known
    long long age_seconds = 0;                           // Σ (now - stock_since)
    long long aged_count = 0, aged_cost_cents = 0;       // stock_since before the aged cut-off
};
// `aged_before`: Unix seconds; accounts whose stock start lies before count as aged
// (by default 30 days before now).
std::vector<StockGroup> stock_snapshot(svc::Tx& tx, const Filter& f, svc::Clock::time_point now,
                                       std::optional<long long> aged_before = std::nullopt);

// ---- answer helpers
// Average of money: cents / n rounded half away from zero (nullopt when n is 0).
std::optional<long long> average_cents(long long cents, long long n);
// A ratio answered as a number with at most 6 decimals (nullopt when the denominator is 0).
std::optional<double> rate(long long num, long long den);
std::string money_text(long long cents);  // "1280.00", "-12.50"


// ---- the workbench's breakdowns (engine_workbench.cpp)
// The completed sales and recoveries of business days from..to under the flows' own
// conditions, split by who and where, for the dashboard's per-game, per-store and staff
// tables. The recoverer of an account is its recovery employee, else its creator.
struct SaleLine {
    std::int64_t day = 0;
    std::string game_id, store_id, seller_id, recoverer_id;  // store "selection" for the selection page
    long long sales_count = 0, priced_count = 0, sales_cents = 0;
    long long gross_count = 0, gross_price_cents = 0, gross_cents = 0, loss_count = 0;
    long long net_count = 0, net_cents = 0;
};
struct RecoveryLine {
    std::int64_t day = 0;
    std::string game_id, recoverer_id;
    long long count = 0, cost_known = 0, cost_cents = 0;
};
struct Breakdown {
    std::vector<SaleLine> sales;
    std::vector<RecoveryLine> recoveries;
    std::map<std::int64_t, long long> compensation_counts;  // handled compensation orders per day
};
Breakdown breakdown(svc::Tx& tx, const Filter& f, std::int64_t from_day, std::int64_t to_day);

}  // namespace orv::statistics
