// The dashboard's figures from the tenant's own rows: the daily flows of sales,
// recoveries and refunds (with their game, store and staff), the live stock
// snapshot, the live listings per store, and the versions an answer is kept under.
#pragma once

#include "core/context.hpp"
#include "statistics/engine.hpp"
#include "workbench/period.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orv::workbench {

// The store key of sales made through a selection-page code.
inline constexpr const char* kSelectionStore = "selection";

// The figures of a set of days: the engine's flows plus the few parts the dashboard adds.
struct PeriodFigures {
    statistics::DayFlows d;
    long long gross_price = 0;         // Σ price of the sales with a gross profit (the rate's base)
    long long compensation_count = 0;  // handled compensation orders
    std::set<std::string> staff;       // distinct recoverers of the recoveries
    // Refunds and compensation, counted when they happened.
    long long refund_cents() const { return d.refund_cents + d.compensation_cents; }
    long long refund_count() const { return d.refund_count + compensation_count; }
    long long net_profit() const { return d.net_cents - refund_cents(); }
    long long cashflow() const { return d.cashflow_cents(); }
    long long net_pending() const { return d.sales_count - d.net_count; }
};

struct StaffFlow {
    long long sold_count = 0, sold_cents = 0;        // as seller
    long long main_gross = 0, main_gross_n = 0;      // gross profit of own sales
    long long assist_gross = 0, assist_gross_n = 0;  // gross profit of sales of accounts they bought in
    long long recovery_count = 0, recovery_cost = 0;
};

struct GroupFlow {
    long long sales_count = 0, sales_cents = 0, gross_cents = 0, recovery_count = 0;
};

class Figures {
public:
    statistics::Flows flows;
    statistics::Breakdown parts;
    // Call once after reading.
    void index();
    PeriodFigures total(Day from, Day to) const;
    std::map<std::string, StaffFlow> staff(Day from, Day to) const;
    std::map<std::string, GroupFlow> games(Day from, Day to) const;
    std::map<std::string, GroupFlow> stores(Day from, Day to) const;

private:
    struct Extra {
        long long gross_price = 0;
        std::set<std::string> staff;
    };
    std::map<Day, Extra> extra_;
};

// The figures of the business days lo … hi, optionally of one game.
Figures read_figures(svc::Tx& tx, const std::string& tenant, const std::string& game_id, Day lo, Day hi);

struct StatusStock {
    long long count = 0, cost = 0;
};
struct GameStock {
    long long count = 0, cost = 0;
};
struct Snapshot {
    long long stock_count = 0, problem_count = 0, cost = 0, cost_known = 0, listed_count = 0, listed_value = 0;
    long long expected_counted = 0, expected_profit = 0, in_transit_count = 0, in_transit_cost = 0;
    long long normal = 0, covered = 0, aged = 0, aged_cost = 0, age_seconds = 0;
    std::map<std::string, StatusStock> statuses;  // "出售中", "已上架", "待上架", "问题号"
    std::map<std::string, GameStock> games;
};

Snapshot read_snapshot(svc::Tx& tx, const std::string& tenant, const std::string& game_id);
boost::json::object snapshot_json(const Snapshot& s);
// Live listings ("在售": store listings not withdrawn and not refused) per store.
std::map<std::string, long long> live_listings(svc::Tx& tx, const std::string& tenant, const std::string& game_id);

struct Versions {
    long long facts = 0, stock = 0;
};
Versions read_versions(svc::Tx& tx, const std::string& tenant);
// The facts version and the triggers that raise it.
void register_figure_versions(svc::Area& a);

}  // namespace orv::workbench
