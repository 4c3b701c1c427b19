// The analysis tabs of the statistics page: what one tab's answer is made of
// (cards compared with the previous period, tables, the heat map and the daily
// holdings) and the facts the tabs aggregate. Each tab lives in its own file
// (analysis_<tab>.cpp); analysis.cpp reads the call and answers through the
// statistics cache, which strips the cost figures.
#pragma once

#include "core/db.hpp"
#include "statistics/engine.hpp"

#include <boost/json.hpp>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orv::statistics::analysis {

namespace json = boost::json;

// ---- the call

// A period: its business days and the instants [start, end) as stored UTC texts.
struct Window {
    std::string from, to;    // "YYYY-MM-DD"
    std::string start, end;  // ISO instants
};

struct Input {
    svc::Tx& tx;
    std::string tenant;
    const StatisticsQuery& q;  // the period, its filter, bands and observation days
    StatisticsQuery prev_q;    // the previous period of equal length
    Window cur, prev;
    Filter filter;                 // the engine's filter of the query
    std::vector<long long> bands;  // band limits in cents, ascending, at least one
    int days = 7;                  // observation days of the pricing tab
    std::string now;               // ISO instant of the computation
};

// ---- the answer's parts

// Kinds of figures: "count", "days", "money", "rate" and "text".
struct Figure {
    json::value v;  // null when absent (a zero denominator)
};
Figure count(long long n);
Figure money(long long cents);
Figure money_avg(long long sum_cents, long long n);  // absent when n is 0
Figure rate(long long part, long long whole);        // absent when whole is 0
Figure rate_of(double value);
Figure days_avg(double sum_days, long long n);  // one decimal; absent when n is 0
Figure text(std::string s);

struct Card {
    std::string key, label, help, kind;
    Figure value, previous;
    bool snapshot = false, inverse = false;
};
json::object card_json(const Card& c);

struct Column {
    std::string key, label, kind, help;
};

struct Table {
    std::string key, title, group, group_title, name_label;
    std::vector<Column> columns;
    std::vector<json::object> rows;  // {id, name, one value per column key}
    std::string default_sort;
    bool ranked = false, list = false;
    bool cost_dimension = false;  // removed whole for a caller without the cost permission
};
// Sorts rows by the default sort descending (absent last, ties by id) unless the table is a list.
json::object table_json(Table t);
// A row: {id, name} plus the figures (absent ones left out).
json::object row(const std::string& id, const std::string& name,
                 std::initializer_list<std::pair<const char*, Figure>> values);
void put(json::object& o, const char* key, const Figure& f);

// One tab's answer before stripping: cards, tables, and the optional heat map and snapshots.
struct Result {
    std::vector<Card> cards;
    std::vector<Table> tables;
    std::optional<std::array<std::array<long long, 24>, 7>> heatmap;
    std::optional<json::array> snapshots;
};

// ---- bands (their limits are the query's, see parse_bands)
// The band of an amount: its index in [0, bands.size()], or bands.size() + 1 for "未填".
std::size_t band_of(const std::vector<long long>& bands, std::optional<long long> cents);
// Labels of the bands and the last "未填": "500 以下", "500–1000", "1000 及以上", "未填".
std::vector<std::string> band_labels(const std::vector<long long>& bands);

// ---- facts (engine_analysis.cpp)

// A completed sale ("已完成" or "已退款") of the window with what the figures need.
struct SaleFact {
    std::string id, account_id, game_id, store_id, channel_id, operator_id, operator_name, listing_id;
    std::optional<long long> price;  // known and not "待确认"
    bool price_known = false;
    std::optional<long long> cost;                                       // the account's current cost
    long long platform_fee = 0, consignment_fee = 0, insurance_fee = 0;  // insurance: borne by the seller
    bool determined = false;  // price and cost known and an insured sale has its payer
    std::string completed_at, stock_start, listing_start;
    // Gross profit: price − cost when both are known.
    std::optional<long long> gross() const;
    // Net profit of the report: gross − the seller's fees, when the amounts are determined.
    std::optional<long long> net() const;
};
std::vector<SaleFact> completed_sales(svc::Tx& tx, const std::string& tenant, const Window& w, const Filter& f);

// The sales figures of a set of completed sales.
struct SalesAgg {
    long long count = 0, amount = 0, priced = 0;       // amount over the priced sales
    long long gross = 0, gross_base = 0, gross_n = 0;  // base: Σ price of the sales with a gross profit
    long long net = 0, net_n = 0;
    long long platform_fees = 0, consignment_fees = 0, insurance_fees = 0, cost = 0;  // cost of the gross sales
    double turnover = 0;
    long long turnover_n = 0;
    void add(const SaleFact& s);
    // The figure of a column key: salesCount, salesAmount, avgSale, grossProfit, grossProfitRate,
    // avgTurnoverDays, platformFees.
    Figure figure(const std::string& key) const;
};

// The engine's flows summed over a period (the figures the report shows for it).
DayFlows period_flows(const Input& in, const StatisticsQuery& q);
// A figure the report shares, from the flows: salesCount, salesAmount, avgSale, grossProfit,
// recoveryCount, recoveryCost, avgRecoveryCost, costKnownRate, refundAmount, compensationAmount,
// netProfit, cashflow; nothing for another key.
std::optional<Figure> flow_figure(const DayFlows& d, const std::string& key);

// An account acquired in the window (void ones included, flagged).
struct RecoveryFact {
    std::string account_id, game_id, channel_id, employee_id;
    std::optional<long long> cost;
    bool voided = false;
};
std::vector<RecoveryFact> recoveries(svc::Tx& tx, const std::string& tenant, const Window& w, const Filter& f);

// Where the filter narrows accounts (alias `a`): the game, the vendor's games and, when
// `employee` is set, the recovery employee. Appends " AND …" to `sql` and its parameters.
void account_filter(const Filter& f, bool employee, std::string& sql, std::vector<svc::Param>& params);
// The salesperson condition on the sale alias `s` (nothing without an employee filter).
void seller_filter(const Filter& f, std::string& sql, std::vector<svc::Param>& params);
// Whether an acting id is the filtered employee as a salesperson (always true without the filter).
bool is_seller(const Filter& f, const std::string& actor_id);

// Names: games, stores (with their platform), employees, dictionary labels.
struct Names {
    std::map<std::string, std::string> games, employees, stores, store_platforms, channels;
    std::vector<std::string> store_order;
    std::string game(const std::string& id) const;
    std::string employee(const std::string& id, const std::string& fallback = "") const;
};
Names load_names(svc::Tx& tx, const std::string& tenant);

// Whole business days between two instants (ISO texts), at least 0; nothing when either is missing.
std::optional<long long> whole_days(const std::string& from_iso, const std::string& to_iso);

// The store a sale counts for: its store id, or "selection" for a selection-page sale.
std::string store_key(const SaleFact& s);
inline constexpr const char* kSelection = "selection";
inline constexpr const char* kSelectionName = "选号页";
inline constexpr const char* kUnfilled = "未填";

// ---- the tabs
Result sales_tab(const Input& in, const Names& names);
Result recovery_tab(const Input& in, const Names& names);
Result stock_tab(const Input& in, const Names& names);
Result stores_tab(const Input& in, const Names& names);
Result pricing_tab(const Input& in, const Names& names);
Result staff_tab(const Input& in, const Names& names);
Result after_sale_tab(const Input& in, const Names& names);

// The name of a tab key ("销售", …).
std::string tab_name(const std::string& key);

}  // namespace orv::statistics::analysis
