/*
 * Turns the statistics engine's rows into the dashboard's sums and keeps the version that tells
 * when they are outdated. `read_figures` loads the flows and their breakdown for one range of days
 * and indexes them, after which the `Figures` methods answer any window inside that range from
 * memory. The stock side is separate: `read_snapshot` folds the engine's stock groups into one set
 * of totals and `snapshot_json` renders it. Database triggers raise a per-tenant version on each
 * write to sales or after-sale orders, and `read_versions` returns it with the account data
 * version for use in a cache key.
 */
#include "workbench/figures.hpp"

#include "core/contract.gen.hpp"
#include "workbench/stock.hpp"

#include <cmath>

namespace orv::workbench {

using svc::Tx;
namespace json = boost::json;

namespace {

// An empty game id leaves the filter's game unset, which selects all games instead of looking for
// a game with an empty id.
statistics::Filter filter_of(const std::string& tenant, const std::string& game_id) {
    statistics::Filter f;
    f.tenant_id = tenant;
    if (!game_id.empty()) f.game_id = game_id;
    return f;
}

// The workbench's stock (decision of the snapshot): stocked, not void, not returned to its
// owner, waiting, listed or reserved; accounts in after-sale are left out.
bool in_stock(const statistics::StockGroup& g) {
    return g.stocked && (g.status == "待上架" || g.status == "已上架" || g.status == "出售中") &&
           (g.account_status == "正常" || g.account_status == "问题号") && g.recovery_status != "已退还";
}

}  // namespace

// Prepares the per-day extras that `total` reads, so it must run after `parts` is filled and again
// if `parts` changes. Clearing first keeps a second call from doubling the prices.
void Figures::index() {
    extra_.clear();
    for (const auto& l : parts.sales) extra_[l.day].gross_price += l.gross_price_cents;
    // Recoveries without a recoverer are left out, so the staff count covers recorded people only.
    // `Figures::staff` does keep them, under the empty id.
    for (const auto& r : parts.recoveries)
        if (!r.recoverer_id.empty()) extra_[r.day].staff.insert(r.recoverer_id);
}

// Sums the days from `from` to `to`, both included. The day-keyed maps are entered at the first
// day not before `from`, so days without an entry cost nothing and add nothing.
PeriodFigures Figures::total(Day from, Day to) const {
    PeriodFigures p;
    p.d = flows.sum(from, to);
    for (auto it = extra_.lower_bound(from); it != extra_.end() && it->first <= to; ++it) {
        p.gross_price += it->second.gross_price;
        // People are merged as a set, so the head count cannot be had by adding up days: A on
        // Monday and A with B on Tuesday make 2, not 3.
        p.staff.insert(it->second.staff.begin(), it->second.staff.end());
    }
    for (auto it = parts.compensation_counts.lower_bound(from);
         it != parts.compensation_counts.end() && it->first <= to; ++it)
        p.compensation_count += it->second;
    return p;
}

// Credits each sale to its seller and, when it has a gross profit, also to the person who bought
// the account in. A missing seller or recoverer collects under the empty id.
std::map<std::string, StaffFlow> Figures::staff(Day from, Day to) const {
    std::map<std::string, StaffFlow> out;
    for (const auto& l : parts.sales) {
        if (l.day < from || l.day > to) continue;
        auto& seller = out[l.seller_id];
        seller.sold_count += l.sales_count;
        seller.sold_cents += l.sales_cents;
        // Lines without a gross profit must not touch the recoverer, or people with nothing to
        // show would get an entry.
        if (l.gross_count) {
            seller.main_gross += l.gross_cents;
            seller.main_gross_n += l.gross_count;
            // The full profit goes to both sides and is not split: a line of 50.00 adds 50.00 to
            // the seller's main gross and 50.00 to the recoverer's assist gross, even if they are
            // the same person. Inserting here leaves the `seller` reference valid, because
            // `std::map` does not move its elements.
            auto& rec = out[l.recoverer_id];
            rec.assist_gross += l.gross_cents;
            rec.assist_gross_n += l.gross_count;
        }
    }
    for (const auto& r : parts.recoveries) {
        if (r.day < from || r.day > to) continue;
        auto& rec = out[r.recoverer_id];
        rec.recovery_count += r.count;
        rec.recovery_cost += r.cost_cents;
    }
    return out;
}

// Sales and recoveries create entries independently, so a game with recoveries only still appears,
// with zero sales.
std::map<std::string, GroupFlow> Figures::games(Day from, Day to) const {
    std::map<std::string, GroupFlow> out;
    for (const auto& l : parts.sales)
        if (l.day >= from && l.day <= to) {
            auto& g = out[l.game_id];
            g.sales_count += l.sales_count;
            g.sales_cents += l.sales_cents;
            g.gross_cents += l.gross_cents;
        }
    for (const auto& r : parts.recoveries)
        if (r.day >= from && r.day <= to) out[r.game_id].recovery_count += r.count;
    return out;
}

// Only sales are grouped by store, so `recovery_count` stays 0 in these entries.
std::map<std::string, GroupFlow> Figures::stores(Day from, Day to) const {
    std::map<std::string, GroupFlow> out;
    for (const auto& l : parts.sales)
        if (l.day >= from && l.day <= to) {
            auto& g = out[l.store_id];
            g.sales_count += l.sales_count;
            g.sales_cents += l.sales_cents;
            g.gross_cents += l.gross_cents;
        }
    return out;
}

// Both reads must use the same filter and days, since `total` combines them. A window reaching
// outside `lo` to `hi` would silently miss the days that were not read.
Figures read_figures(Tx& tx, const std::string& tenant, const std::string& game_id, Day lo, Day hi) {
    Figures f;
    const auto filter = filter_of(tenant, game_id);
    f.flows = statistics::flows(tx, filter, lo, hi);
    f.parts = statistics::breakdown(tx, filter, lo, hi);
    f.index();
    return f;
}

Snapshot read_snapshot(Tx& tx, const std::string& tenant, const std::string& game_id) {
    Snapshot s;
    // Indexing creates a zero entry for each label. `snapshot_json` relies on this, as its `at`
    // would throw for a status without stock.
    for (const auto& w : contract::kWorkbenchStockLabel) s.statuses[std::string(w.value)];
    // Each row is a group of accounts, not a single one, so everything below adds the group's
    // counts and sums.
    for (const auto& g :
         statistics::stock_snapshot(tx, filter_of(tenant, game_id), svc::Clock::now(), aged_before_seconds())) {
        if (!in_stock(g)) continue;
        const bool problem = g.account_status == "问题号";
        s.stock_count += g.count;
        if (problem) s.problem_count += g.count;
        s.cost += g.cost_cents;
        s.cost_known += g.cost_known;
        s.listed_value += g.quote_cents;
        s.listed_count += g.quoted;
        s.expected_profit += g.expected_cents;
        s.expected_counted += g.expected_counted;
        s.age_seconds += g.age_seconds;
        // This counts problem accounts too, while the status breakdown files them under their own
        // label, so the in-transit count can exceed the count shown for "出售中".
        if (g.status == "出售中") {
            s.in_transit_count += g.count;
            s.in_transit_cost += g.cost_cents;
        }
        // Coverage looks at normal accounts only, above and below the line, so a problem account
        // neither raises nor lowers it.
        if (!problem) {
            s.normal += g.count;
            if (g.status == "已上架" || g.status == "出售中") s.covered += g.count;
        }
        s.aged += g.aged_count;
        s.aged_cost += g.aged_cost_cents;
        // A problem account goes under "问题号" whatever its sales status, so each account counts
        // once and the status counts add up to `stock_count`.
        auto& st = s.statuses[problem ? std::string("问题号") : g.status];
        st.count += g.count;
        st.cost += g.cost_cents;
        auto& gs = s.games[g.game_id];
        gs.count += g.count;
        gs.cost += g.cost_cents;
    }
    return s;
}

json::object snapshot_json(const Snapshot& s) {
    auto money = [](long long c) { return svc::Money::from_cents(c).str(); };
    // The coverage rate is a fraction: 6 of 8 normal accounts listed or being sold give 0.75.
    // Without normal accounts it is 0.0, which avoids a division by zero.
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
    // Average age in days, rounded to one decimal: 1,000,000 seconds over 4 accounts is 250,000
    // each, about 2.89 days, giving 2.9. With no stock the key is left out.
    if (s.stock_count > 0)
        o["avgAge"] =
            std::round(static_cast<double>(s.age_seconds) / static_cast<double>(s.stock_count) / 86400.0 * 10.0) / 10.0;
    json::array statuses;
    // Walking the contract's list fixes the order of the statuses, which the map would otherwise
    // sort by its keys.
    for (const auto& w : contract::kWorkbenchStockLabel) {
        const auto& st = s.statuses.at(std::string(w.value));
        statuses.push_back(json::object{{"label", w.value}, {"count", st.count}, {"stockCost", money(st.cost)}});
    }
    o["statuses"] = std::move(statuses);
    return o;
}

// Counts listings and not accounts, so an account listed in two stores counts in both. Stores
// without a live listing are missing from the result, and the caller has to read that as 0.
std::map<std::string, long long> live_listings(Tx& tx, const std::string& tenant, const std::string& game_id) {
    std::map<std::string, long long> out;
    std::string sql =
        "SELECT l.store_id, COUNT(*) FROM account_listings l WHERE l.tenant_id = ? AND l.kind = 'store' AND "
        "l.withdrawn_at IS NULL AND l.review_result <> '审核被拒' AND l.store_id <> ''";
    std::vector<svc::Param> params{tenant};
    if (!game_id.empty()) {
        // The parameters are bound by position, so the tenant is added a second time for the
        // subquery, ahead of the game.
        sql += " AND l.account_id IN (SELECT a.id FROM game_accounts a WHERE a.tenant_id = ? AND a.game_id = ?)";
        params.emplace_back(tenant);
        params.emplace_back(game_id);
    }
    sql += " GROUP BY l.store_id";
    for (const auto& r : tx.query(sql, params)) out[r.str(0)] = r.i64(1);
    return out;
}

// A tenant without a row reads as version 0. The first raise writes 1, so even that first change
// is visible as a different version.
Versions read_versions(Tx& tx, const std::string& tenant) {
    Versions v;
    if (auto r = tx.query_one("SELECT facts_version FROM wb_versions WHERE tenant_id = ?", {tenant}))
        v.facts = r->i64(0);
    if (auto r = tx.query_one("SELECT version FROM account_data_versions WHERE tenant_id = ?", {tenant}))
        v.stock = r->i64(0);
    return v;
}

namespace {

// The account data version (accounts area) covers accounts and listings; sales and after-sale
// orders raise the workbench's facts version in the same transaction, whichever code writes them.
constexpr const char* kFactTables[] = {"account_sales", "after_sale_orders"};

// A SQLite trigger handles one kind of event, so 2 tables and 3 events make 6 triggers. Deletes
// take the tenant from OLD because there is no NEW row. They fire per row, so inserting three
// sales raises the version by 3; only the fact that it differs matters.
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

// The function notes the tenant it raised in a setting local to the transaction, so further rows
// of that tenant return early and a bulk write does not update the version row each time. The
// setting is empty again in the next transaction. The column in the update is qualified with its
// table because PostgreSQL treats the bare name as ambiguous there.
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
    // PostgreSQL allows deferral only for constraint triggers, and those must be AFTER and FOR
    // EACH ROW. Running at commit, they lock the tenant's version row only at the end of the
    // transaction.
    for (const char* table : kFactTables)
        sql += std::string("CREATE CONSTRAINT TRIGGER ") + table + "_wb_facts AFTER INSERT OR UPDATE OR DELETE ON " +
               table + " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION wb_facts_version_raise();\n";
    return sql;
}

}  // namespace

void register_figure_versions(svc::Area& a) {
    // The triggers refer to `account_sales` and `after_sale_orders`, so those tables must exist
    // before this migration runs.
    a.migration("workbench-0003-versions", sqlite_versions(), pg_versions());
    // The period reads of recoveries by acquisition time.
    a.migration("workbench-0004-figure-indexes", R"SQL(
CREATE INDEX game_accounts_acquired ON game_accounts (tenant_id, acquired_at);
)SQL");
}

}  // namespace orv::workbench
