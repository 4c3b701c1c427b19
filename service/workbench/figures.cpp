#include "workbench/figures.hpp"

#include "core/contract.gen.hpp"
#include "workbench/stock.hpp"

#include <cmath>

namespace orv::workbench {

using svc::Tx;
namespace json = boost::json;

void Flow::add(const Flow& o) {
    sales_count += o.sales_count;
    priced_count += o.priced_count;
    sales_cents += o.sales_cents;
    gross_count += o.gross_count;
    gross_base += o.gross_base;
    gross_cents += o.gross_cents;
    loss_count += o.loss_count;
    net_count += o.net_count;
    net_cents += o.net_cents;
    net_pending += o.net_pending;
    recovery_count += o.recovery_count;
    recovery_cost += o.recovery_cost;
    recovery_cost_n += o.recovery_cost_n;
    refund_count += o.refund_count;
    refund_cents += o.refund_cents;
    staff.insert(o.staff.begin(), o.staff.end());
}

namespace {

void add_sale(Flow& f, const SaleFact& s) {
    ++f.sales_count;
    if (s.priced) {
        ++f.priced_count;
        f.sales_cents += s.price;
        if (s.cost) {
            const long long g = s.price - *s.cost;
            ++f.gross_count;
            f.gross_base += s.price;
            f.gross_cents += g;
            if (g < 0) ++f.loss_count;
        }
    }
    if (s.net_known) {
        ++f.net_count;
        f.net_cents += s.net;
    } else {
        ++f.net_pending;
    }
}

void add_recovery(Flow& f, const RecoveryFact& r) {
    ++f.recovery_count;
    if (r.cost) {
        f.recovery_cost += *r.cost;
        ++f.recovery_cost_n;
    }
    if (!r.recoverer.empty()) f.staff.insert(r.recoverer);
}

void add_refund(Flow& f, const RefundFact& r) {
    ++f.refund_count;
    f.refund_cents += r.cents;
}

Day day_of(const std::string& iso) {
    auto t = svc::parse_iso(iso);
    return t ? svc::business_day_number(svc::unix_seconds(*t)) : 0;
}

std::optional<long long> opt(const svc::Row& r, int i) {
    if (r.null(i)) return std::nullopt;
    return r.i64(i);
}

std::string day_start_iso(Day d) {
    return svc::iso_utc(svc::Clock::time_point(std::chrono::seconds(svc::business_day_start_seconds(d))));
}

}  // namespace

void Flows::index() {
    daily_.clear();
    for (const auto& s : sales) add_sale(daily_[s.day], s);
    for (const auto& r : recoveries) add_recovery(daily_[r.day], r);
    for (const auto& r : refunds) add_refund(daily_[r.day], r);
}

Flow Flows::total(Day from, Day to) const {
    Flow f;
    for (auto it = daily_.lower_bound(from); it != daily_.end() && it->first <= to; ++it) f.add(it->second);
    return f;
}

std::map<std::string, StaffFlow> Flows::staff(Day from, Day to) const {
    std::map<std::string, StaffFlow> out;
    for (const auto& s : sales) {
        if (s.day < from || s.day > to) continue;
        auto& seller = out[s.seller];
        ++seller.sold_count;
        if (s.priced) seller.sold_cents += s.price;
        if (s.priced && s.cost) {
            seller.main_gross += s.price - *s.cost;
            ++seller.main_gross_n;
            auto& rec = out[s.recoverer];
            rec.assist_gross += s.price - *s.cost;
            ++rec.assist_gross_n;
        }
    }
    for (const auto& r : recoveries) {
        if (r.day < from || r.day > to) continue;
        auto& rec = out[r.recoverer];
        ++rec.recovery_count;
        if (r.cost) rec.recovery_cost += *r.cost;
    }
    return out;
}

std::map<std::string, Flow> Flows::games(Day from, Day to) const {
    std::map<std::string, Flow> out;
    for (const auto& s : sales)
        if (s.day >= from && s.day <= to) add_sale(out[s.game], s);
    for (const auto& r : recoveries)
        if (r.day >= from && r.day <= to) add_recovery(out[r.game], r);
    for (const auto& r : refunds)
        if (r.day >= from && r.day <= to) add_refund(out[r.game], r);
    return out;
}

std::map<std::string, StoreFlow> Flows::stores(Day from, Day to) const {
    std::map<std::string, StoreFlow> out;
    for (const auto& s : sales) {
        if (s.day < from || s.day > to) continue;
        auto& st = out[s.store];
        ++st.sales_count;
        if (s.priced) st.sales_cents += s.price;
        if (s.priced && s.cost) st.gross_cents += s.price - *s.cost;
    }
    return out;
}

Flows read_flows(Tx& tx, const std::string& tenant, const std::string& game_id, Day lo, Day hi) {
    Flows f;
    const std::string start = day_start_iso(lo), end = day_start_iso(hi + 1);
    std::vector<svc::Param> params{tenant, start, end};
    const std::string game_filter = game_id.empty() ? "" : " AND a.game_id = ?";
    if (!game_id.empty()) params.emplace_back(game_id);

    // A sale counts on the business day it was completed, while it is completed or refunded.
    for (const auto& r : tx.query(
             "SELECT s.completed_at, s.sale_cents, s.price_status, a.cost_cents, s.platform_fee_cents, "
             "s.consignment_fee_cents, s.insured, s.insurance_payer, s.insurance_fee_cents, s.store_id, s.channel_id, "
             "s.operator_id, a.recovery_employee_id, a.created_by, a.game_id FROM account_sales s JOIN game_accounts a "
             "ON a.id = s.account_id WHERE s.tenant_id = ? AND s.status IN ('已完成', '已退款') AND s.completed_at >= ? "
             "AND s.completed_at < ?" +
                 game_filter,
             params)) {
        SaleFact s;
        s.day = day_of(r.str(0));
        auto price = opt(r, 1);
        s.priced = price.has_value() && r.str(2) != "待确认";
        s.price = price.value_or(0);
        s.cost = opt(r, 3);
        const bool insured = r.i64(6) != 0;
        const std::string payer = r.str(7);
        s.net_known = s.priced && s.cost && (!insured || !payer.empty());
        if (s.net_known)
            s.net = s.price - *s.cost - opt(r, 4).value_or(0) - opt(r, 5).value_or(0) -
                    (insured && payer == "卖家" ? opt(r, 8).value_or(0) : 0);
        s.store = r.str(10) == "selection" ? std::string(kSelectionStore) : r.str(9);
        s.seller = r.str(11);
        s.recoverer = r.str(12).empty() ? r.str(13) : r.str(12);
        s.game = r.str(14);
        f.sales.push_back(std::move(s));
    }
    // A recovery counts on its real stock day: acquisition, else stocking; void accounts never.
    for (const auto& r : tx.query(
             "SELECT COALESCE(a.acquired_at, a.stocked_at), a.cost_cents, a.recovery_employee_id, a.created_by, "
             "a.game_id FROM game_accounts a WHERE a.tenant_id = ? AND a.stocked_at IS NOT NULL AND a.account_status "
             "<> '作废号' AND COALESCE(a.acquired_at, a.stocked_at) >= ? AND COALESCE(a.acquired_at, a.stocked_at) < ?" +
                 game_filter,
             params)) {
        f.recoveries.push_back({day_of(r.str(0)), r.str(4), r.str(2).empty() ? r.str(3) : r.str(2), opt(r, 1)});
    }
    // Refunds and compensation count when the after-sale order was handled.
    for (const auto& r : tx.query(
             "SELECT o.handled_at, COALESCE(o.refund_cents, 0) + COALESCE(o.compensation_cents, 0), a.game_id FROM "
             "after_sale_orders o JOIN game_accounts a ON a.id = o.account_id WHERE o.tenant_id = ? AND o.type = "
             "'销售售后' AND o.status = '已处理' AND o.plan IN ('退款退号', '部分赔偿') AND o.handled_at >= ? AND "
             "o.handled_at < ?" +
                 game_filter,
             params)) {
        f.refunds.push_back({day_of(r.str(0)), r.str(2), r.i64(1)});
    }
    f.index();
    return f;
}

Snapshot read_snapshot(Tx& tx, const std::string& tenant, const std::string& game_id) {
    Snapshot s;
    std::vector<svc::Param> params{aged_before_seconds(), tenant};
    std::string sql =
        "SELECT a.game_id, a.status, a.account_status, CASE WHEN a.stock_since < ? THEN 1 ELSE 0 END, COUNT(*), "
        "CAST(COALESCE(SUM(a.cost_cents), 0) AS BIGINT), COUNT(a.cost_cents), "
        "CAST(COALESCE(SUM(a.selling_cents), 0) AS BIGINT), COUNT(a.selling_cents), "
        "CAST(COALESCE(SUM(a.selling_cents - a.cost_cents), 0) AS BIGINT), "
        "COUNT(a.selling_cents - a.cost_cents), CAST(COALESCE(SUM(a.stock_since), 0) AS BIGINT) "
        "FROM game_accounts a WHERE a.tenant_id = ? AND " +
        std::string(kInStock);
    if (!game_id.empty()) {
        sql += " AND a.game_id = ?";
        params.emplace_back(game_id);
    }
    sql += " GROUP BY 1, 2, 3, 4";
    for (const auto& w : contract::kWorkbenchStockLabel) s.statuses[std::string(w.value)];
    for (const auto& r : tx.query(sql, params)) {
        const std::string status = r.str(1);
        const bool problem = r.str(2) == "问题号";
        const long long n = r.i64(4), cost = r.i64(5);
        s.stock_count += n;
        if (problem) s.problem_count += n;
        s.cost += cost;
        s.cost_known += r.i64(6);
        s.listed_value += r.i64(7);
        s.listed_count += r.i64(8);
        s.expected_profit += r.i64(9);
        s.expected_counted += r.i64(10);
        s.since_sum += r.i64(11);
        if (status == "出售中") {
            s.in_transit_count += n;
            s.in_transit_cost += cost;
        }
        if (!problem) {
            s.normal += n;
            if (status == "已上架" || status == "出售中") s.covered += n;
        }
        if (r.i64(3)) s.aged += n;
        auto& st = s.statuses[problem ? std::string("问题号") : status];
        st.count += n;
        st.cost += cost;
        auto& g = s.games[r.str(0)];
        g.count += n;
        g.cost += cost;
    }
    return s;
}

json::object snapshot_json(const Snapshot& s) {
    auto money = [](long long c) { return svc::Money::from_cents(c).str(); };
    json::object o{{"stockCount", s.stock_count},
                   {"problemCount", s.problem_count},
                   {"stockCost", money(s.cost)},
                   {"stockCostKnown", s.cost_known},
                   {"listedCount", s.listed_count},
                   {"listedValue", money(s.listed_value)},
                   {"expectedCounted", s.expected_counted},
                   {"expectedProfit", money(s.expected_profit)},
                   {"inTransitCount", s.in_transit_count},
                   {"inTransitCost", money(s.in_transit_cost)},
                   {"coverageRate", s.normal ? static_cast<double>(s.covered) / static_cast<double>(s.normal) : 0.0},
                   {"agedCount", s.aged}};
    if (s.stock_count > 0) {
        const double now = static_cast<double>(svc::unix_seconds(svc::Clock::now()));
        const double avg_since = static_cast<double>(s.since_sum) / static_cast<double>(s.stock_count);
        o["avgAge"] = std::round((now - avg_since) / 86400.0 * 10.0) / 10.0;
    }
    json::array statuses;
    for (const auto& w : contract::kWorkbenchStockLabel) {
        const auto& st = s.statuses.at(std::string(w.value));
        statuses.push_back(json::object{{"label", w.value}, {"count", st.count}, {"stockCost", money(st.cost)}});
    }
    o["statuses"] = std::move(statuses);
    return o;
}

std::map<std::string, long long> live_listings(Tx& tx, const std::string& tenant, const std::string& game_id) {
    std::map<std::string, long long> out;
    std::string sql =
        "SELECT l.store_id, COUNT(*) FROM account_listings l WHERE l.tenant_id = ? AND l.kind = 'store' AND "
        "l.withdrawn_at IS NULL AND l.review_result <> '审核被拒' AND l.store_id <> ''";
    std::vector<svc::Param> params{tenant};
    if (!game_id.empty()) {
        sql += " AND l.account_id IN (SELECT a.id FROM game_accounts a WHERE a.tenant_id = ? AND a.game_id = ?)";
        params.emplace_back(tenant);
        params.emplace_back(game_id);
    }
    sql += " GROUP BY l.store_id";
    for (const auto& r : tx.query(sql, params)) out[r.str(0)] = r.i64(1);
    return out;
}

Versions read_versions(Tx& tx, const std::string& tenant) {
    Versions v;
    if (auto r = tx.query_one("SELECT facts_version FROM wb_versions WHERE tenant_id = ?", {tenant})) v.facts = r->i64(0);
    if (auto r = tx.query_one("SELECT version FROM account_data_versions WHERE tenant_id = ?", {tenant}))
        v.stock = r->i64(0);
    return v;
}

namespace {

// The account data version (accounts area) covers accounts and listings; sales and after-sale
// orders raise the workbench's facts version in the same transaction, whichever code writes them.
constexpr const char* kFactTables[] = {"account_sales", "after_sale_orders"};

std::string sqlite_versions() {
    std::string sql =
        "CREATE TABLE wb_versions (tenant_id TEXT PRIMARY KEY, facts_version BIGINT NOT NULL DEFAULT 0, "
        "stock_version BIGINT NOT NULL DEFAULT 0);\n";
    for (const char* table : kFactTables)
        for (const auto& [event, row] : {std::pair{"INSERT", "NEW"}, {"UPDATE", "NEW"}, {"DELETE", "OLD"}})
            sql += std::string("CREATE TRIGGER ") + table + "_wb_facts_" + event + " AFTER " + event + " ON " + table +
                   " BEGIN INSERT INTO wb_versions (tenant_id, facts_version) VALUES (" + row +
                   ".tenant_id, 1) ON CONFLICT (tenant_id) DO UPDATE SET facts_version = facts_version + 1; END;\n";
    return sql;
}

std::string pg_versions() {
    // Raised once per transaction and tenant, at commit (deferred), as the account data version is.
    std::string sql =
        "CREATE TABLE wb_versions (tenant_id TEXT PRIMARY KEY, facts_version BIGINT NOT NULL DEFAULT 0, "
        "stock_version BIGINT NOT NULL DEFAULT 0);\n"
        "CREATE FUNCTION wb_facts_version_raise() RETURNS trigger LANGUAGE plpgsql AS $$\n"
        "DECLARE\n"
        "  t TEXT := CASE WHEN TG_OP = 'DELETE' THEN OLD.tenant_id ELSE NEW.tenant_id END;\n"
        "BEGIN\n"
        "  IF COALESCE(current_setting('orv.wb_facts_raised', true), '') = t THEN RETURN NULL; END IF;\n"
        "  INSERT INTO wb_versions (tenant_id, facts_version) VALUES (t, 1)\n"
        "    ON CONFLICT (tenant_id) DO UPDATE SET facts_version = wb_versions.facts_version + 1;\n"
        "  PERFORM set_config('orv.wb_facts_raised', t, true);\n"
        "  RETURN NULL;\n"
        "END $$;\n";
    for (const char* table : kFactTables)
        sql += std::string("CREATE CONSTRAINT TRIGGER ") + table + "_wb_facts AFTER INSERT OR UPDATE OR DELETE ON " +
               table + " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION wb_facts_version_raise();\n";
    return sql;
}

}  // namespace

void register_figure_versions(svc::Area& a) {
    a.migration("workbench-0003-versions", sqlite_versions(), pg_versions());
    // The period reads: recoveries by their real stock day, refunds by their handling time.
    a.migration("workbench-0004-figure-indexes", R"SQL(
CREATE INDEX game_accounts_stock_day ON game_accounts (tenant_id, (COALESCE(acquired_at, stocked_at)));
CREATE INDEX after_sale_orders_handled ON after_sale_orders (tenant_id, handled_at);
)SQL");
}

}  // namespace orv::workbench
