// The dashboard's figures from the tenant's own rows: the daily flows of sales,
// recoveries and refunds (with their game, store and staff), the live stock
// snapshot, the live listings per store, and the versions an answer is kept under.
#pragma once

#include "core/context.hpp"
#include "workbench/period.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orv::workbench {

// The store key of sales made through a selection-page code.
inline constexpr const char* kSelectionStore = "selection";

// Sums of a set of days.
struct Flow {
    long long sales_count = 0;   // completed sales ("已完成", "已退款") by completion day
    long long priced_count = 0;  // ... whose price is known and not "待确认"
    long long sales_cents = 0;   // Σ those prices
    long long gross_count = 0;   // priced sales with a known cost
    long long gross_base = 0;    // Σ their prices
    long long gross_cents = 0;   // Σ (price − cost)
    long long loss_count = 0;    // those with a negative margin
    long long net_count = 0;     // sales whose net is determined
    long long net_cents = 0;     // Σ (price − cost − platform fee − consignment fee − seller-borne insurance)
    long long net_pending = 0;   // sales left out of the net
    long long recovery_count = 0;  // accounts stocked (not void) by their acquisition day
    long long recovery_cost = 0;   // Σ known costs
    long long recovery_cost_n = 0;
    long long refund_count = 0;  // handled sales after-sale orders with a refund or compensation
    long long refund_cents = 0;
    std::set<std::string> staff;  // distinct recoverers
    void add(const Flow& o);
};

struct StaffFlow {
    long long sold_count = 0, sold_cents = 0;  // as seller
    long long main_gross = 0, main_gross_n = 0;      // gross profit of own sales
    long long assist_gross = 0, assist_gross_n = 0;  // gross profit of sales of accounts they bought in
    long long recovery_count = 0, recovery_cost = 0;
};

struct StoreFlow {
    long long sales_count = 0, sales_cents = 0, gross_cents = 0;
};

struct SaleFact {
    Day day = 0;
    std::string game, store, seller, recoverer;
    bool priced = false;
    long long price = 0;
    std::optional<long long> cost;
    bool net_known = false;
    long long net = 0;
};
struct RecoveryFact {
    Day day = 0;
    std::string game, recoverer;
    std::optional<long long> cost;
};
struct RefundFact {
    Day day = 0;
    std::string game;
    long long cents = 0;
};

class Flows {
public:
    std::vector<SaleFact> sales;
    std::vector<RecoveryFact> recoveries;
    std::vector<RefundFact> refunds;
    // Call once after the facts are read.
    void index();
    Flow total(Day from, Day to) const;
    std::map<std::string, StaffFlow> staff(Day from, Day to) const;
    std::map<std::string, Flow> games(Day from, Day to) const;
    std::map<std::string, StoreFlow> stores(Day from, Day to) const;

private:
    std::map<Day, Flow> daily_;
};

// The flows of the business days lo … hi, optionally of one game.
Flows read_flows(svc::Tx& tx, const std::string& tenant, const std::string& game_id, Day lo, Day hi);

struct StatusStock {
    long long count = 0, cost = 0;
};
struct GameStock {
    long long count = 0, cost = 0;
};
struct Snapshot {
    long long stock_count = 0, problem_count = 0, cost = 0, cost_known = 0, listed_count = 0, listed_value = 0;
    long long expected_counted = 0, expected_profit = 0, in_transit_count = 0, in_transit_cost = 0;
    long long normal = 0, covered = 0, aged = 0, since_sum = 0;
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
