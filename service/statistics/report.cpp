// GET "/statistics/report": the operating report by day, week or month.
#include "statistics/report.hpp"

#include "core/contract.gen.hpp"
#include "statistics/cache.hpp"
#include "statistics/engine.hpp"
#include "statistics/statistics.hpp"
#include "stores/stores.hpp"

#include <set>

namespace orv::statistics {

namespace {

void put_money(json::object& o, const char* key, long long cents) { o[key] = money_text(cents); }
// Without an average the key is left out, so a missing key means that there is nothing to average,
// which is different from an average of 0.
void put_avg(json::object& o, const char* key, long long cents, long long n) {
    if (auto v = average_cents(cents, n)) o[key] = money_text(*v);
}
// Leaves the key out in the same way when rate gives no value.
void put_rate(json::object& o, const char* key, long long num, long long den) {
    if (auto v = rate(num, den)) o[key] = *v;
}

// Builds a period's row and the total row alike. Averages and the rate divide by the count or
// amount their sum is based on, not by the general one: the recovery average uses
// recovery_cost_known rather than recovery_count, and the sale average uses priced_count. A null h
// leaves out the four stock keys.
json::object row_of(const std::string& key, const std::string& label, const DayFlows& d, const Holding* h) {
    json::object o;
    o["key"] = key;
    o["label"] = label;
    o["recoveryCount"] = d.recovery_count;
    put_money(o, "recoveryCost", d.recovery_cost_cents);
    put_avg(o, "avgRecoveryCost", d.recovery_cost_cents, d.recovery_cost_known);
    o["salesCount"] = d.sales_count;
    put_money(o, "salesAmount", d.sales_cents);
    put_avg(o, "avgSale", d.sales_cents, d.priced_count);
    put_money(o, "grossProfit", d.gross_cents);
    put_money(o, "profit", d.net_cents);
    o["profitPendingCount"] = d.profit_pending_count;
    put_avg(o, "avgProfit", d.net_cents, d.net_count);
    put_rate(o, "profitRate", d.net_cents, d.net_price_cents);
    o["lossCount"] = d.loss_count;
    put_money(o, "cashflow", d.cashflow_cents());
    put_money(o, "refundAmount", d.refund_cents);
    o["refundCount"] = d.refund_count;
    put_money(o, "compensationAmount", d.compensation_cents);
    if (h) {
        o["stockCount"] = h->stock_count;
        put_money(o, "stockCost", h->stock_cost_cents);
        o["inTransitCount"] = h->transit_count;
        put_money(o, "inTransitCost", h->transit_cost_cents);
    }
    // Stores that sum to zero are left out, by the same test that compute_report uses to collect
    // the store list.
    json::object stores;
    for (const auto& [id, cents] : d.store_sales_cents)
        if (cents != 0) stores[id] = money_text(cents);
    o["storeSales"] = std::move(stores);
    return o;
}

Reply get_report(Ctx& c) {
    auto q = read_query(c, {.granularity = true});
    return Reply::json_text(200, report_text(c, q));
}

}  // namespace

// Adds the selection page, which is not one of the tenant's listed stores, under its fixed id.
std::map<std::string, std::string> store_names(svc::Tx& tx, const std::string& tenant_id) {
    std::map<std::string, std::string> out;
    for (const auto& s : stores::list_stores(tx, tenant_id)) out[s.id] = s.title();
    out[kSelectionStoreId] = kSelectionStoreName;
    return out;
}

// Reads the flows of the whole range once and sums them for each period and for the total. Stock
// is a state at an instant, not a sum, so it is read separately for the period ends.
json::value compute_report(svc::Tx& tx, const std::string& tenant_id, const StatisticsQuery& q) {
    const Filter f = make_filter(tx, tenant_id, q);
    const Flows fl = flows(tx, f, q.from_day, q.to_day);
    const auto ps = periods(q, q.granularity);
    // Taken once, so every period is compared with the same instant, which is also the answer's
    // updatedAt.
    const auto now = svc::Clock::now();
    const std::string now_iso = svc::iso_utc(now);

    // Stock at each period's end; a period ending after now has now's, one starting after now none.
    std::vector<std::string> instants;
    // Maps each period to its place in instants; -1 stands for a period without stock values.
    std::vector<int> instant_of(ps.size(), -1);
    for (std::size_t i = 0; i < ps.size(); ++i) {
        const std::string begin = day_start_iso(ps[i].first_day);
        if (begin > now_iso) continue;
        std::string end = day_start_iso(ps[i].last_day + 1);
        if (end > now_iso) end = now_iso;
        // Periods that come to the same instant share one entry, as when one ends exactly now and
        // the next begins now.
        if (instants.empty() || instants.back() != end) instants.push_back(end);
        instant_of[i] = static_cast<int>(instants.size()) - 1;
    }
    const auto held = holdings_at(tx, f, instants);

    json::array rows;
    std::set<std::string> seen_stores;
    for (std::size_t i = 0; i < ps.size(); ++i) {
        const DayFlows d = fl.sum(ps[i].first_day, ps[i].last_day);
        for (const auto& [id, cents] : d.store_sales_cents)
            if (cents != 0) seen_stores.insert(id);
        rows.push_back(row_of(ps[i].key, ps[i].label, d, instant_of[i] >= 0 ? &held[instant_of[i]] : nullptr));
    }
    const DayFlows all = fl.sum(q.from_day, q.to_day);
    // The total shows the stock of the last period. If that period has not begun yet, the total
    // has no stock values, even if earlier rows do.
    const Holding* last = !ps.empty() && instant_of.back() >= 0 ? &held[instant_of.back()] : nullptr;
    json::object total = row_of("total", "合计", all, last);

    // The stores that appear, in the tenant's store order, the selection page last.
    json::array stores;
    // erase both tests whether the store appears and removes it, so seen_stores then holds only
    // ids that are not in the tenant's list.
    for (const auto& s : stores::list_stores(tx, tenant_id))
        if (seen_stores.erase(s.id)) stores.push_back(json::object{{"id", s.id}, {"name", s.title()}});
    // Taken out before the loop below, which would otherwise name the selection page as a deleted
    // store. With A, X and the selection page seen and only A and B listed, the result is A, X as
    // deleted, then the selection page.
    const bool selection = seen_stores.erase(kSelectionStoreId) > 0;
    for (const auto& id : seen_stores) stores.push_back(json::object{{"id", id}, {"name", "已删除店铺"}});
    if (selection) stores.push_back(json::object{{"id", kSelectionStoreId}, {"name", kSelectionStoreName}});

    return json::object{
        {"rows", std::move(rows)}, {"total", std::move(total)}, {"stores", std::move(stores)}, {"updatedAt", now_iso}};
}

std::string report_text(Ctx& c, const StatisticsQuery& q) {
    const std::string& tenant = c.tenant();
    const bool has_cost = c.can("account.cost");
    svc::Tx& tx = c.tx();
    snapshot_reads(tx);
    // True while the range ends after now. The last stock values may then be as of now, so the
    // answer depends on the time as well as on the query.
    const bool clock = q.end > svc::now_iso();
    return cached_answer(tx, {"report", tenant, q.key(), has_cost, clock},
                         [&](svc::Tx& t) { return compute_report(t, tenant, q); });
}

// Goes through report_text, so callers inside the program get the same cached answer as the route,
// parsed back into values.
json::value report_for(Ctx& c, const StatisticsQuery& q) { return json::parse(report_text(c, q)); }

void register_report(svc::Area& a) { a.get("/statistics/report", get_report).perm("statistics.view").tenant(); }

}  // namespace orv::statistics
