// The report variables of a scope and period. The tenant figures are read from the inventory
// (game_accounts, account_listings, account_issues) and the sales records (account_sales,
// after_sale_orders); the platform's are the sums over enabled tenants of the same figures.
#include "core/contract.gen.hpp"
#include "reports/reports.hpp"

#include <fmt/format.h>

namespace orv::reports {

namespace {

// Holds only counts and amounts in cents, which can be added across tenants. Ratios such as cost
// completeness are worked out from the totals later, since percentages can't be summed.
struct Figures {
    long long new_accounts = 0, new_cost = 0, listings = 0, new_sales = 0, confirmed_sales = 0, sales_cents = 0,
              profit_cents = 0, coverage = 0, refunds = 0, refund_cents = 0, in_stock = 0, stock_cost = 0, problem = 0,
              cost_missing = 0, unknown_acquired = 0, pending = 0;
    // Must name every field. The platform total starts at zero and is filled only through this
    // method, so a new field left out here would stay 0 for the platform while tenant reports show
    // it correctly.
    void add(const Figures& o) {
        new_accounts += o.new_accounts;
        new_cost += o.new_cost;
        listings += o.listings;
        new_sales += o.new_sales;
        confirmed_sales += o.confirmed_sales;
        sales_cents += o.sales_cents;
        profit_cents += o.profit_cents;
        coverage += o.coverage;
        refunds += o.refunds;
        refund_cents += o.refund_cents;
        in_stock += o.in_stock;
        stock_cost += o.stock_cost;
        problem += o.problem;
        cost_missing += o.cost_missing;
        unknown_acquired += o.unknown_acquired;
        pending += o.pending;
    }
};

// Stock means one of three sale statuses and an account not marked void. It is pasted into the SQL
// text, so it has to remain a constant without parameters.
constexpr const char* kInStock = "status IN ('待上架', '已上架', '出售中') AND account_status <> '作废号'";

// One tenant's figures for [from, to) and its stock now.
Figures tenant_figures(svc::Tx& tx, const std::string& tenant, const std::string& from, const std::string& to) {
    // The bounds are half-open: a row stamped exactly at the end belongs to the next period, so
    // consecutive periods neither overlap nor leave a gap. Each sum is wrapped in COALESCE because
    // SUM over no rows gives NULL.
    Figures f;
    if (auto r =
            tx.query_one("SELECT COUNT(*), COALESCE(SUM(cost_cents), 0) FROM game_accounts "
                         "WHERE tenant_id = ? AND created_at >= ? AND created_at < ? AND account_status <> '作废号'",
                         {tenant, from, to})) {
        // Counts accounts created in the period whatever their sale status now, so one already
        // sold is still included. Accounts without a cost are counted but add nothing to the cost.
        f.new_accounts = r->i64(0);
        f.new_cost = r->i64(1);
    }
    // sales recorded in the period and not cancelled
    if (auto r = tx.query_one("SELECT COUNT(*) FROM account_sales WHERE tenant_id = ? AND sold_at >= ? AND sold_at < ? "
                              "AND status <> '已取消'",
                              {tenant, from, to}))
        f.new_sales = r->i64(0);
    // sales confirmed sold in the period; gross profit where both the price and the cost are known
    if (auto r = tx.query_one(
            "SELECT COUNT(*), COALESCE(SUM(s.sale_cents), 0), "
            "COALESCE(SUM(CASE WHEN s.sale_cents IS NOT NULL AND a.cost_cents IS NOT NULL "
            "THEN s.sale_cents - a.cost_cents ELSE 0 END), 0), "
            "COALESCE(SUM(CASE WHEN s.sale_cents IS NOT NULL AND a.cost_cents IS NOT NULL THEN 1 ELSE 0 END), 0) "
            "FROM account_sales s LEFT JOIN game_accounts a ON a.id = s.account_id AND a.tenant_id = s.tenant_id "
            "WHERE s.tenant_id = ? AND s.completed_at >= ? AND s.completed_at < ? AND s.status IN ('已完成', '已退款')",
            {tenant, from, to})) {
        // Completion time decides the period here, while new_sales goes by sold_at, so one sale
        // can fall in different periods for the two figures. The left join keeps sales whose
        // account row is gone. Example: a sale of 10000 with cost 7000 and one of 5000 with
        // unknown cost give count 2, amount 15000, profit 3000 and coverage 1. Refunded sales stay
        // in; refunds are reported separately and not subtracted.
        f.confirmed_sales = r->i64(0);
        f.sales_cents = r->i64(1);
        f.profit_cents = r->i64(2);
        f.coverage = r->i64(3);
    }
    // refunds paid out by after-sale orders handled in the period
    if (auto r =
            tx.query_one("SELECT COUNT(*), COALESCE(SUM(refund_cents), 0) FROM after_sale_orders WHERE tenant_id = ? "
                         "AND refund_cents > 0 AND handled_at >= ? AND handled_at < ?",
                         {tenant, from, to})) {
        // Placed by the time of handling, not of the sale, so a refund may belong to a later
        // period than the sale it concerns.
        f.refunds = r->i64(0);
        f.refund_cents = r->i64(1);
    }
    if (auto r = tx.query_one("SELECT COUNT(*) FROM account_listings WHERE tenant_id = ? AND created_at >= ? AND "
                              "created_at < ?",
                              {tenant, from, to}))
        f.listings = r->i64(0);
    // No date bounds: these are the figures at the moment of the query, even when the period is
    // long past. The missing-cost and unknown-date counts use the same filter as the stock count,
    // so neither can exceed it.
    if (auto r = tx.query_one(std::string("SELECT COUNT(*), COALESCE(SUM(cost_cents), 0), "
                                          "COALESCE(SUM(CASE WHEN cost_cents IS NULL THEN 1 ELSE 0 END), 0), "
                                          "COALESCE(SUM(CASE WHEN acquired_at IS NULL THEN 1 ELSE 0 END), 0) "
                                          "FROM game_accounts WHERE tenant_id = ? AND ") +
                                  kInStock,
                              {tenant})) {
        f.in_stock = r->i64(0);
        f.stock_cost = r->i64(1);
        f.cost_missing = r->i64(2);
        f.unknown_acquired = r->i64(3);
    }
    // Uses the same three statuses as the stock filter, so problem accounts are a subset of the
    // stock count and not an addition to it.
    if (auto r = tx.query_one(std::string("SELECT COUNT(*) FROM game_accounts WHERE tenant_id = ? AND "
                                          "account_status = '问题号' AND status IN ('待上架', '已上架', '出售中')"),
                              {tenant}))
        f.problem = r->i64(0);
    // Counts open issue rows, not accounts, again without regard to the period.
    if (auto r = tx.query_one("SELECT COUNT(*) FROM account_issues WHERE tenant_id = ? AND status = 'open'", {tenant}))
        f.pending = r->i64(0);
    return f;
}

// Turns the period's epoch seconds into the UTC text bound as query parameters.
std::string iso_of(std::int64_t t) { return svc::iso_utc(svc::Clock::time_point(std::chrono::seconds(t))); }

}  // namespace

// Any scope other than "platform" is judged by the tenant flag. A key missing from the contract
// list is refused in both.
bool variable_allowed(std::string_view scope, std::string_view key) {
    for (const auto& v : contract::kReportVariables)
        if (v.key == key) return scope == "platform" ? v.platform : v.tenant;
    return false;
}

// Returns false for unknown keys too, so false alone does not prove that the key exists.
bool cost_variable(std::string_view key) {
    for (const auto& v : contract::kReportVariables)
        if (v.key == key) return v.cost;
    return false;
}

// Works on the magnitude and writes the sign separately, because dividing a negative number would
// lose the sign below one unit: -5 becomes "-0.05", and 123456 becomes "1234.56".
std::string money_text(long long cents) {
    bool neg = cents < 0;
    // Negating the smallest long long directly would overflow, so one is added before the negation
    // and again after it as unsigned: -1234 gives 1233, then 1234.
    unsigned long long a =
        neg ? static_cast<unsigned long long>(-(cents + 1)) + 1 : static_cast<unsigned long long>(cents);
    return fmt::format("{}{}.{:02}", neg ? "-" : "", a / 100, a % 100);
}

// Fills the common header values, then collects the figures along the platform or tenant branch,
// and finally formats the figures both share. The branches set different keys, so a caller can't
// expect a tenant-only key in platform results.
Values compute_values(svc::Tx& tx, const Scope& s, std::string_view type, const Period& p, std::int64_t now) {
    Values v;
    const auto* info = find_report_type(type);
    // A type not found in the list is shown by its raw identifier.
    v["reportName"] = info ? std::string(info->name) : std::string(type);
    v["reportingPeriod"] = p.label;
    v["generatedAt"] = beijing_minute(now);
    std::string from = iso_of(p.from), to = iso_of(p.to);
    Figures f;
    if (s.platform()) {
        // The total includes disabled tenants, while the figures summed below cover enabled ones
        // only, so the two need not describe the same set.
        auto t = tx.query_one(
            "SELECT COUNT(*), COALESCE(SUM(enabled), 0), "
            "COALESCE(SUM(CASE WHEN created_at >= ? AND created_at < ? THEN 1 ELSE 0 END), 0) FROM tenants",
            {from, to});
        v["tenantCount"] = std::to_string(t ? t->i64(0) : 0);
        v["enabledTenantCount"] = std::to_string(t ? t->i64(1) : 0);
        v["newTenantCount"] = std::to_string(t ? t->i64(2) : 0);
        for (auto& r : tx.query("SELECT id FROM tenants WHERE enabled = 1 ORDER BY id"))
            f.add(tenant_figures(tx, r.str(0), from, to));
    } else {
        // Prefers the company name and falls back to the short name when that is empty. If the
        // tenant row does not exist, the key is left unset.
        if (auto t = tx.query_one("SELECT company_name, name FROM tenants WHERE id = ?", {s.tenant_id}))
            v["tenantName"] = t->str(0).empty() ? t->str(1) : t->str(0);
        f = tenant_figures(tx, s.tenant_id, from, to);
        v["grossProfitCoverage"] = std::to_string(f.coverage);
        v["inStockCostMissingCount"] = std::to_string(f.cost_missing);
        // The dash for empty stock avoids a division by zero. With 40 in stock and 3 costs missing
        // the result is 100 * 37 / 40, shown as "92.5%".
        v["inStockCostCompleteness"] =
            f.in_stock == 0 ? "—"
                            : fmt::format("{:.1f}%", 100.0 * static_cast<double>(f.in_stock - f.cost_missing) /
                                                         static_cast<double>(f.in_stock));
        v["unknownAcquiredAtCount"] = std::to_string(f.unknown_acquired);
        v["pendingOrganizeCount"] = std::to_string(f.pending);
    }
    // From here on both scopes use the same keys; for the platform f already holds the sum over
    // tenants.
    v["newAccountCount"] = std::to_string(f.new_accounts);
    v["newAccountAcquisitionCost"] = money_text(f.new_cost);
    v["listingSubmissionCount"] = std::to_string(f.listings);
    v["newSalesOrderCount"] = std::to_string(f.new_sales);
    v["confirmedSalesOrderCount"] = std::to_string(f.confirmed_sales);
    v["salesAmount"] = money_text(f.sales_cents);
    v["grossProfit"] = money_text(f.profit_cents);
    v["refundCount"] = std::to_string(f.refunds);
    v["refundAmount"] = money_text(f.refund_cents);
    v["inStockAccountCount"] = std::to_string(f.in_stock);
    v["inStockAcquisitionCost"] = money_text(f.stock_cost);
    v["problemAccountCount"] = std::to_string(f.problem);
    return v;
}

}  // namespace orv::reports
