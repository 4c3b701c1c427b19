// The workbench's breakdowns of the flows (see the section at the end of engine.hpp).
// Same conditions as `flows`: a completed sale is "已完成" or "已退款" by completion day;
// priced = price known and not "待确认"; gross = priced with a known cost; determined =
// gross with, when insured, the payer chosen; a recovery is an account acquired that day
// and not void.
#include "statistics/engine.hpp"

namespace orv::statistics {

namespace {

// Shifts the time by 28800 seconds, eight hours, before dividing into days, so a day starts at
// 16:00 UTC. 1970-01-01T16:00:00Z is 57600 seconds, and 86400 / 86400 gives day 1; one second
// earlier gives day 0. The general branch needs FLOOR because EXTRACT can return fractions of a
// second.
std::string day_expr(svc::Tx& tx, const std::string& col) {
    if (tx.backend() == svc::Backend::sqlite) return "((CAST(strftime('%s', " + col + ") AS INTEGER) + 28800) / 86400)";
    return "CAST(FLOOR((EXTRACT(EPOCH FROM CAST(" + col + " AS TIMESTAMPTZ)) + 28800) / 86400) AS BIGINT)";
}

// SUM yields NULL when it has no non-null input; COALESCE makes that 0, and the cast keeps the
// result an integer that i64 can read.
std::string total(const std::string& expr) { return "CAST(COALESCE(SUM(" + expr + "), 0) AS BIGINT)"; }

// An account without a recovery employee is credited to whoever created it. The text is pasted
// into queries, so each must give game_accounts the alias `a`.
constexpr const char* kRecoverer =
    "CASE WHEN a.recovery_employee_id <> '' THEN a.recovery_employee_id ELSE a.created_by END";

}  // namespace

Breakdown breakdown(svc::Tx& tx, const Filter& f, std::int64_t from_day, std::int64_t to_day) {
    Breakdown out;
    if (to_day < from_day) return out;
    // `to_day` is included: the upper bound is the start of the following day and is compared with
    // `<`.
    const std::string start = day_start_iso(from_day), end = day_start_iso(to_day + 1);
    const std::string priced = "(s.sale_cents IS NOT NULL AND s.price_status <> '待确认')";
    // The conditions nest: determined implies gross, and gross implies priced. A sale with a price
    // but no cost thus adds to the priced columns and to none of the gross or net ones.
    const std::string gross = "(" + priced + " AND a.cost_cents IS NOT NULL)";
    const std::string det = "(" + gross + " AND (s.insured = 0 OR s.insurance_payer IN ('买家', '卖家')))";
    // Valid only under `det`, which rules out a NULL price or cost. A price of 10000 with cost
    // 7000, platform fee 500 and a seller-paid insurance fee of 200 gives 2300.
    const std::string net =
        "(s.sale_cents - a.cost_cents - COALESCE(s.platform_fee_cents, 0) - COALESCE(s.consignment_fee_cents, 0) - "
        "CASE WHEN s.insured = 1 AND s.insurance_payer = '卖家' THEN COALESCE(s.insurance_fee_cents, 0) ELSE 0 END)";
    {
        std::vector<svc::Param> p{f.tenant_id, start, end};
        // Appends its values after tenant, start and end, matching the placeholders in the text.
        // The seller condition must follow the account condition for the same reason.
        std::string cond = f.account_sql(p, false);
        cond += f.seller_sql(p);
        // The first five columns are the grouping key, addressed by position in GROUP BY, and the
        // loop below reads the columns by index. Adding or moving one means changing all three
        // places. A loss is counted only when the price is strictly below the cost.
        const std::string sql =
            "SELECT " + day_expr(tx, "s.completed_at") + ", a.game_id, s.store_id, s.operator_id, " + kRecoverer +
            ", COUNT(*), " + total("CASE WHEN " + priced + " THEN 1 ELSE 0 END") + ", " +
            total("CASE WHEN " + priced + " THEN s.sale_cents ELSE 0 END") + ", " +
            total("CASE WHEN " + gross + " THEN 1 ELSE 0 END") + ", " +
            total("CASE WHEN " + gross + " THEN s.sale_cents ELSE 0 END") + ", " +
            total("CASE WHEN " + gross + " THEN s.sale_cents - a.cost_cents ELSE 0 END") + ", " +
            total("CASE WHEN " + gross + " AND s.sale_cents < a.cost_cents THEN 1 ELSE 0 END") + ", " +
            total("CASE WHEN " + det + " THEN 1 ELSE 0 END") + ", " +
            total("CASE WHEN " + det + " THEN " + net + " ELSE 0 END") +
            " FROM account_sales s JOIN game_accounts a ON a.id = s.account_id WHERE s.tenant_id = ? AND "
            "s.completed_at >= ? AND s.completed_at < ? AND s.status IN ('已完成', '已退款') AND " +
            cond + " GROUP BY 1, 2, 3, 4, 5";
        for (const auto& r : tx.query(sql, p)) {
            SaleLine l;
            l.day = r.i64(0);
            l.game_id = r.str(1);
            // Sales without a store are reported under the selection's id, so no line carries an
            // empty store.
            l.store_id = r.str(2).empty() ? kSelectionStoreId : r.str(2);
            l.seller_id = r.str(3);
            l.recoverer_id = r.str(4);
            l.sales_count = r.i64(5);
            l.priced_count = r.i64(6);
            l.sales_cents = r.i64(7);
            l.gross_count = r.i64(8);
            l.gross_price_cents = r.i64(9);
            l.gross_cents = r.i64(10);
            l.loss_count = r.i64(11);
            l.net_count = r.i64(12);
            l.net_cents = r.i64(13);
            out.sales.push_back(std::move(l));
        }
    }
    {
        std::vector<svc::Param> p{f.tenant_id, start, end};
        const std::string cond = f.account_sql(p, true);
        // COUNT(*) counts all recoveries of the group, COUNT(a.cost_cents) only those with a cost,
        // so the two differ when costs are missing. SUM skips the same NULLs.
        for (const auto& r : tx.query("SELECT " + day_expr(tx, "a.acquired_at") + ", a.game_id, " + kRecoverer +
                                          ", COUNT(*), COUNT(a.cost_cents), " + total("a.cost_cents") +
                                          " FROM game_accounts a WHERE a.tenant_id = ? AND a.acquired_at >= ? AND "
                                          "a.acquired_at < ? AND a.account_status <> '作废号' AND " +
                                          cond + " GROUP BY 1, 2, 3",
                                      p))
            out.recoveries.push_back({r.i64(0), r.str(1), r.str(2), r.i64(3), r.i64(4), r.i64(5)});
    }
    {
        std::vector<svc::Param> p{f.tenant_id, start, end};
        std::string cond = f.account_sql(p, false);
        cond += f.seller_sql(p);
        // Counts the handled partial compensations by the day they were handled, not the day of
        // the sale. The LEFT JOIN by itself keeps an order that has no matching sale.
        for (const auto& r : tx.query(
                 "SELECT " + day_expr(tx, "o.handled_at") +
                     ", COUNT(*) FROM after_sale_orders o JOIN game_accounts a ON a.id = o.account_id LEFT JOIN "
                     "account_sales s ON s.id = o.sale_id WHERE o.tenant_id = ? AND o.handled_at >= ? AND "
                     "o.handled_at < ? AND o.type = '销售售后' AND o.plan = '部分赔偿' AND o.status = '已处理' AND " +
                     cond + " GROUP BY 1",
                 p))
            out.compensation_counts[r.i64(0)] += r.i64(1);
    }
    return out;
}

}  // namespace orv::statistics
