/*
 * Turns a query's filter into SQL conditions and computes the statistics figures with aggregates
 * over accounts, sales, after-sale orders and spans. make_filter resolves vendor and employee into
 * id lists once, and the other queries append the resulting conditions together with their
 * positional parameters. Flows land in one slot per business day; holdings start from a counted
 * state and are carried forward by daily changes; the current stock comes back as groups. Sums
 * stay in integer cents, and rounding happens only in the helpers at the end.
 */
#include "statistics/engine.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>

namespace orv::statistics {

DayFlows& DayFlows::operator+=(const DayFlows& o) {
    recovery_count += o.recovery_count;
    recovery_cost_known += o.recovery_cost_known;
    recovery_cost_cents += o.recovery_cost_cents;
    sales_count += o.sales_count;
    priced_count += o.priced_count;
    sales_cents += o.sales_cents;
    gross_count += o.gross_count;
    gross_cents += o.gross_cents;
    loss_count += o.loss_count;
    profit_pending_count += o.profit_pending_count;
    net_count += o.net_count;
    net_cents += o.net_cents;
    net_price_cents += o.net_price_cents;
    refund_count += o.refund_count;
    refund_cents += o.refund_cents;
    compensation_cents += o.compensation_cents;
    // A store missing on the left side starts at zero, so days with different stores merge without
    // loss.
    for (const auto& [k, v] : o.store_sales_cents) store_sales_cents[k] += v;
    return *this;
}

// Days outside the range add nothing. With first_day 100 and three slots, sum(98, 101) starts at
// day 100 and adds slots 0 and 1; a period wholly outside returns zeros.
DayFlows Flows::sum(std::int64_t from_day, std::int64_t to_day) const {
    DayFlows out;
    for (std::int64_t d = std::max(from_day, first_day);
         d <= to_day && d - first_day < static_cast<std::int64_t>(days.size()); ++d)
        out += days[static_cast<std::size_t>(d - first_day)];
    return out;
}

namespace {

// Business day number of a stored UTC text, per back-end (Asia/Shanghai: UTC+8, no summer time).
std::string day_of(svc::Tx& tx, const std::string& col) {
    // The shift puts the day boundary at 16:00 UTC: 57600 s after the epoch plus 28800 is 86400,
    // which divides to day 1. The result is compared with svc::business_day_number and used as an
    // index into the day slots, so both must number days alike.
    if (tx.backend() == svc::Backend::sqlite) return "((CAST(strftime('%s', " + col + ") AS INTEGER) + 28800) / 86400)";
    return "CAST(FLOOR((EXTRACT(EPOCH FROM CAST(" + col + " AS TIMESTAMPTZ)) + 28800) / 86400) AS BIGINT)";
}

// COALESCE turns the NULL of an empty or all-NULL sum into 0, and the cast brings PostgreSQL's
// numeric result for big integers back to an integer column.
std::string sum(const std::string& expr) { return "CAST(COALESCE(SUM(" + expr + "), 0) AS BIGINT)"; }

// A completed sale's conditions (alias s, a).
constexpr const char* kPriced = "(s.sale_cents IS NOT NULL AND s.price_status <> '待确认')";
// Repeats the priced condition and adds a known cost, so gross sales are a subset of priced ones.
// A NULL price_status makes the comparison NULL, and the CASE expressions then count the sale as
// not priced.
constexpr const char* kGross = "(s.sale_cents IS NOT NULL AND s.price_status <> '待确认' AND a.cost_cents IS NOT NULL)";
// An insured sale also needs a known insurance payer, because kNet deducts the fee only when the
// seller pays. Without this test an undecided payer would pass as a sale with no insurance cost.
constexpr const char* kDetermined =
    "(s.sale_cents IS NOT NULL AND s.price_status <> '待确认' AND a.cost_cents IS NOT NULL AND "
    "(s.insured = 0 OR s.insurance_payer IN ('买家', '卖家')))";
// Missing fees count as zero. A price of 10000, cost 7000, platform fee 300 and a seller-paid
// insurance fee of 200 give 2500; with the buyer paying the insurance it is 2700. Evaluate it only
// under kDetermined, since a NULL price or cost makes the whole expression NULL.
constexpr const char* kNet =
    "(s.sale_cents - a.cost_cents - COALESCE(s.platform_fee_cents, 0) - COALESCE(s.consignment_fee_cents, 0) - "
    "CASE WHEN s.insured = 1 AND s.insurance_payer = '卖家' THEN COALESCE(s.insurance_fee_cents, 0) ELSE 0 END)";

// True only for an exact business-day start written precisely as svc::iso_utc writes it. kind_at
// moves aligned instants by whole days, so an instant within a day, or one in another notation,
// must go through its own query.
bool day_aligned(const std::string& iso) {
    auto t = svc::parse_iso(iso);
    if (!t) return false;
    const long long secs = svc::unix_seconds(*t);
    return svc::business_day_start_seconds(svc::business_day_number(secs)) == secs && svc::iso_utc(*t) == iso;
}

}  // namespace

// Parameters are pushed in the order of the placeholders. The caller must therefore already have
// pushed those that stand earlier in its statement, and must place the returned text after them.
std::string Filter::account_sql(std::vector<svc::Param>& params, bool by_recoverer) const {
    // Returns before pushing anything, so text and parameters stay in step; an empty IN list would
    // not be valid PostgreSQL.
    if (vendor_game_ids && vendor_game_ids->empty()) return "1 = 0";
    std::string sql = "1 = 1";
    if (game_id) {
        sql += " AND a.game_id = ?";
        params.emplace_back(*game_id);
    }
    if (vendor_game_ids) {
        sql += " AND a.game_id IN (";
        for (std::size_t i = 0; i < vendor_game_ids->size(); ++i) {
            sql += i ? ", ?" : "?";
            params.emplace_back((*vendor_game_ids)[i]);
        }
        sql += ")";
    }
    if (by_recoverer && employee_id) {
        sql += " AND a.recovery_employee_id = ?";
        params.emplace_back(*employee_id);
    }
    return sql;
}

// Unlike account_sql, the text brings its own leading AND, so it is appended directly to an
// existing condition. Call it after account_sql on the same vector to keep the parameters in
// order.
std::string Filter::seller_sql(std::vector<svc::Param>& params) const {
    if (!employee_id) return "";
    // An employee without acting ids must match no sale; leaving the condition out would show
    // everyone's sales under that employee.
    if (seller_ids.empty()) return " AND 1 = 0";
    std::string sql = " AND s.operator_id IN (";
    for (std::size_t i = 0; i < seller_ids.size(); ++i) {
        sql += i ? ", ?" : "?";
        params.emplace_back(seller_ids[i]);
    }
    return sql + ")";
}

// An unknown employee still leaves employee_id set with no seller_ids, so sales come out empty
// rather than unfiltered.
Filter make_filter(svc::Tx& tx, const std::string& tenant_id, const StatisticsQuery& q) {
    Filter f;
    f.tenant_id = tenant_id;
    f.game_id = q.game_id;
    f.employee_id = q.employee_id;
    if (q.vendor) {
        std::vector<std::string> ids;
        for (const auto& r : tx.query("SELECT id, vendor FROM games ORDER BY id"))
            if (svc::trim(r.str(1)) == *q.vendor) ids.push_back(r.str(0));
        // Assigned even when no game matched: an empty list selects nothing, while an unset one
        // means no vendor filter.
        f.vendor_game_ids = std::move(ids);
    }
    if (q.employee_id) {
        // The sale's salesperson is the acting user of the tenant: the employee's user and its
        // membership's actor id.
        for (const auto& r :
             tx.query("SELECT e.user_id, COALESCE(m.actor_id, '') FROM employees e LEFT JOIN memberships m ON "
                      "m.user_id = e.user_id AND m.tenant_id = e.tenant_id WHERE e.tenant_id = ? AND e.id = ?",
                      {tenant_id, *q.employee_id}))
            for (int i = 0; i < 2; ++i)
                if (!r.str(i).empty() &&
                    std::find(f.seller_ids.begin(), f.seller_ids.end(), r.str(i)) == f.seller_ids.end())
                    f.seller_ids.push_back(r.str(i));
    }
    return f;
}

// Four independent blocks add to the same day slots, each dated by its own event. A sale completed
// on Monday and refunded on Thursday thus counts in Monday's sales and in Thursday's refunds.
Flows flows(svc::Tx& tx, const Filter& f, std::int64_t from_day, std::int64_t to_day) {
    Flows out;
    out.first_day = from_day;
    if (to_day < from_day) return out;
    // Days without events keep a zero entry, so the index stays day minus from_day. The vector is
    // not resized afterwards, which keeps the pointers handed out by the lambda below valid.
    out.days.resize(static_cast<std::size_t>(to_day - from_day + 1));
    // The end is the start of the day after to_day, so comparisons use a half-open range and the
    // last day is covered in full.
    const std::string start = day_start_iso(from_day), end = day_start_iso(to_day + 1);
    auto at = [&](long long day) -> DayFlows* {
        // Out-of-range days yield null instead of a wild index. The refund block depends on this,
        // as its query has no lower time bound.
        if (day < from_day || day > to_day) return nullptr;
        return &out.days[static_cast<std::size_t>(day - from_day)];
    };

    {  // recovery: by acquisition time, void accounts left out
        std::vector<svc::Param> p{f.tenant_id, start, end};
        const std::string cond = f.account_sql(p, true);
        for (const auto& r : tx.query("SELECT " + day_of(tx, "a.acquired_at") + ", COUNT(*), COUNT(a.cost_cents), " +
                                          sum("a.cost_cents") +
                                          " FROM game_accounts a WHERE a.tenant_id = ? AND a.acquired_at >= ? AND "
                                          "a.acquired_at < ? AND a.account_status <> '作废号' AND " +
                                          cond + " GROUP BY 1",
                                      p))
            if (auto* d = at(r.i64(0))) {
                d->recovery_count += r.i64(1);
                d->recovery_cost_known += r.i64(2);
                d->recovery_cost_cents += r.i64(3);
            }
    }
    {  // completed sales, by completion time and store
        // The sales filter passes false for by_recoverer: an employee is matched here as the
        // seller, not as the one who recovered the account.
        std::vector<svc::Param> p{f.tenant_id, start, end};
        std::string cond = f.account_sql(p, false);
        cond += f.seller_sql(p);
        const std::string priced = kPriced, gross = kGross, det = kDetermined, net = kNet;
        const std::string sql =
            "SELECT " + day_of(tx, "s.completed_at") + ", s.store_id, COUNT(*), " +
            sum("CASE WHEN " + priced + " THEN 1 ELSE 0 END") + ", " +
            sum("CASE WHEN " + priced + " THEN s.sale_cents ELSE 0 END") + ", " +
            sum("CASE WHEN " + gross + " THEN 1 ELSE 0 END") + ", " +
            sum("CASE WHEN " + gross + " THEN s.sale_cents - a.cost_cents ELSE 0 END") + ", " +
            sum("CASE WHEN " + gross + " AND s.sale_cents < a.cost_cents THEN 1 ELSE 0 END") + ", " +
            sum("CASE WHEN " + det + " THEN 1 ELSE 0 END") + ", " +
            sum("CASE WHEN " + det + " THEN " + net + " ELSE 0 END") + ", " +
            sum("CASE WHEN " + det + " THEN s.sale_cents ELSE 0 END") +
            " FROM account_sales s JOIN game_accounts a ON a.id = s.account_id WHERE s.tenant_id = ? AND "
            "s.completed_at >= ? AND s.completed_at < ? AND s.status IN ('已完成', '已退款') AND " +
            cond + " GROUP BY 1, 2";
        for (const auto& r : tx.query(sql, p))
            if (auto* d = at(r.i64(0))) {
                // Rows are grouped by day and store, so one day can receive several of them and
                // each figure has to be added, not assigned.
                d->sales_count += r.i64(2);
                d->priced_count += r.i64(3);
                d->sales_cents += r.i64(4);
                d->gross_count += r.i64(5);
                d->gross_cents += r.i64(6);
                d->loss_count += r.i64(7);
                // Completed sales minus those with price and cost known: 10 sales with 7 in
                // gross_count leave 3 pending, whichever of the two amounts is lacking.
                d->profit_pending_count += r.i64(2) - r.i64(5);
                d->net_count += r.i64(8);
                d->net_cents += r.i64(9);
                d->net_price_cents += r.i64(10);
                // Stores whose priced total is zero get no map entry. An empty store text is
                // booked under the selection page's id.
                if (r.i64(4) != 0) {
                    const std::string store = r.str(1).empty() ? kSelectionStoreId : r.str(1);
                    d->store_sales_cents[store] += r.i64(4);
                }
            }
    }
    {  // refunds: each entry by its own time (a refund never precedes the completion)
        // Only the end bounds the completion time, since a sale completed long before the range
        // may have been refunded inside it. Each entry is then placed by its own day.
        std::vector<svc::Param> p{f.tenant_id, end};
        std::string cond = f.account_sql(p, false);
        cond += f.seller_sql(p);
        for (const auto& r : tx.query("SELECT s.refunds FROM account_sales s JOIN game_accounts a ON a.id = "
                                      "s.account_id WHERE s.tenant_id = ? AND s.refunded_cents > 0 AND "
                                      "s.completed_at < ? AND " +
                                          cond,
                                      p)) {
            boost::system::error_code ec;
            auto v = boost::json::parse(r.str(0), ec);
            // A refunds text that does not parse or is not an array contributes nothing and does
            // not abort the other sales.
            if (ec || !v.is_array()) continue;
            for (const auto& e : v.get_array()) {
                if (!e.is_object()) continue;
                const auto& o = e.get_object();
                auto when = o.if_contains("refundedAt");
                auto amount = o.if_contains("amount");
                if (!when || !when->is_string() || !amount) continue;
                auto t = svc::parse_iso(std::string(when->get_string()));
                if (!t) continue;
                // Amounts may be stored as text or as a JSON number. A number is written back to
                // text so that both forms pass the same money parser; what it cannot read is
                // skipped.
                std::optional<svc::Money> m;
                if (amount->is_string())
                    m = svc::Money::parse(std::string(amount->get_string()));
                else if (amount->is_number())
                    m = svc::Money::parse(svc::serialize_json(*amount));
                if (!m) continue;
                if (auto* d = at(svc::business_day_number(svc::unix_seconds(*t)))) {
                    d->refund_count += 1;
                    d->refund_cents += m->cents();
                }
            }
        }
    }
    {  // compensation of handled sales after-sale orders, by handling time
        // The sale is joined with LEFT JOIN, so an order without a sale row still counts when no
        // employee is chosen. With an employee filter its operator_id is NULL and the order drops
        // out.
        std::vector<svc::Param> p{f.tenant_id, start, end};
        std::string cond = f.account_sql(p, false);
        cond += f.seller_sql(p);
        for (const auto& r : tx.query(
                 "SELECT " + day_of(tx, "o.handled_at") + ", " + sum("o.compensation_cents") +
                     " FROM after_sale_orders o JOIN game_accounts a ON a.id = o.account_id LEFT JOIN account_sales s "
                     "ON s.id = o.sale_id WHERE o.tenant_id = ? AND o.handled_at >= ? AND o.handled_at < ? AND "
                     "o.type = '销售售后' AND o.plan = '部分赔偿' AND o.status = '已处理' AND " +
                     cond + " GROUP BY 1",
                 p))
            if (auto* d = at(r.i64(0))) d->compensation_cents += r.i64(1);
    }
    return out;
}

namespace {

// Accounts in the spans, how many of them have a cost, and the sum of those costs in cents. The
// members fit both states and changes, so kind_at can add and subtract them.
struct SpanSums {
    long long count = 0, known = 0, cost = 0;
};

// Holdings of one span kind at one instant.
SpanSums open_at(svc::Tx& tx, const Filter& f, const char* kind, const std::string& at) {
    // The instant is passed twice, for start and end. A span that starts exactly at it is not yet
    // counted, and one that ends exactly at it still is. The half-open ranges of moves pick up
    // both events from that same instant on, so none is lost or counted twice.
    std::vector<svc::Param> p{f.tenant_id, std::string(kind), at, at};
    const std::string cond = f.account_sql(p, true);
    auto r =
        tx.query_one("SELECT COUNT(*), COUNT(a.cost_cents), " + sum("a.cost_cents") +
                         " FROM stat_spans p JOIN game_accounts a ON a.id = p.account_id WHERE p.tenant_id = ? AND "
                         "p.kind = ? AND p.started_at < ? AND (p.ended_at IS NULL OR p.ended_at >= ?) AND " +
                         cond,
                     p);
    return r ? SpanSums{r->i64(0), r->i64(1), r->i64(2)} : SpanSums{};
}

// Spans of a kind that start (or end) within [from, to), per business day.
std::map<long long, SpanSums> moves(svc::Tx& tx, const Filter& f, const char* kind, const char* column,
                                    const std::string& from, const std::string& to) {
    std::vector<svc::Param> p{f.tenant_id, std::string(kind), from, to};
    const std::string cond = f.account_sql(p, true);
    const std::string col = std::string("p.") + column;
    // The map keeps the days ascending, which the forward-only walk in kind_at requires. Days
    // without a change have no entry.
    std::map<long long, SpanSums> out;
    for (const auto& r :
         tx.query("SELECT " + day_of(tx, col) + ", COUNT(*), COUNT(a.cost_cents), " + sum("a.cost_cents") +
                      " FROM stat_spans p JOIN game_accounts a ON a.id = p.account_id WHERE "
                      "p.tenant_id = ? AND p.kind = ? AND " +
                      col + " >= ? AND " + col + " < ? AND " + cond + " GROUP BY 1",
                  p))
        out[r.i64(0)] = {r.i64(1), r.i64(2), r.i64(3)};
    return out;
}

// The holdings of one kind at each instant of `instants` (ascending).
std::vector<SpanSums> kind_at(svc::Tx& tx, const Filter& f, const char* kind,
                              const std::vector<std::string>& instants) {
    // Results are written back by original index, so aligned and unaligned instants may be mixed
    // while the output keeps the input order.
    std::vector<SpanSums> out(instants.size());
    std::vector<std::size_t> aligned;
    for (std::size_t i = 0; i < instants.size(); ++i) {
        if (day_aligned(instants[i]))
            aligned.push_back(i);
        else
            out[i] = open_at(tx, f, kind, instants[i]);
    }
    if (aligned.empty()) return out;
    const std::string& first = instants[aligned.front()];
    const std::string& last = instants[aligned.back()];
    // The first aligned instant is counted in full and becomes the base; later ones are reached
    // from it by adding starts and subtracting ends.
    SpanSums running = open_at(tx, f, kind, first);
    out[aligned.front()] = running;
    if (aligned.size() == 1) return out;
    auto starts = moves(tx, f, kind, "started_at", first, last);
    auto ends = moves(tx, f, kind, "ended_at", first, last);
    auto day_of_instant = [](const std::string& iso) {
        // The unchecked dereference relies on the aligned list holding only texts that day_aligned
        // has already parsed.
        return svc::business_day_number(svc::unix_seconds(*svc::parse_iso(iso)));
    };
    auto s_it = starts.begin();
    auto e_it = ends.begin();
    // The iterators never go back, so instants must ascend. If 10 spans are open at the start of
    // day 100, and that day sees 3 starts and 1 end, the start of day 101 shows 12. Equal instants
    // apply no change and repeat the same state.
    for (std::size_t k = 1; k < aligned.size(); ++k) {
        const long long upto = day_of_instant(instants[aligned[k]]);  // days before this one
        for (; s_it != starts.end() && s_it->first < upto; ++s_it) {
            running.count += s_it->second.count;
            running.known += s_it->second.known;
            running.cost += s_it->second.cost;
        }
        for (; e_it != ends.end() && e_it->first < upto; ++e_it) {
            running.count -= e_it->second.count;
            running.known -= e_it->second.known;
            running.cost -= e_it->second.cost;
        }
        out[aligned[k]] = running;
    }
    return out;
}

}  // namespace

std::vector<Holding> holdings_at(svc::Tx& tx, const Filter& f, const std::vector<std::string>& instants) {
    std::vector<Holding> out(instants.size());
    // Stock and transit are separate span kinds and are counted independently; neither is derived
    // from the other.
    auto stock = kind_at(tx, f, "stock", instants);
    auto transit = kind_at(tx, f, "transit", instants);
    for (std::size_t i = 0; i < instants.size(); ++i) {
        out[i].stock_count = stock[i].count;
        out[i].stock_cost_known = stock[i].known;
        out[i].stock_cost_cents = stock[i].cost;
        out[i].transit_count = transit[i].count;
        out[i].transit_cost_cents = transit[i].cost;
    }
    return out;
}

std::vector<StockGroup> stock_snapshot(svc::Tx& tx, const Filter& f, svc::Clock::time_point now,
                                       std::optional<long long> aged_before) {
    const long long now_s = svc::unix_seconds(now);
    // Thirty days are 2592000 s, so with now at 2600000 the default cut-off is 8000, and only a
    // stock start below 8000 counts as aged.
    const long long cut = aged_before.value_or(now_s - 30LL * 86400);
    // The placeholders in the select list come before those in WHERE, hence the current time and
    // the cut-off, needed for both count and cost, precede the tenant. The filter's parameters
    // follow last.
    std::vector<svc::Param> p{now_s, cut, cut, f.tenant_id};
    const std::string cond = f.account_sql(p, true);
    std::vector<StockGroup> out;
    for (const auto& r : tx.query(
             "SELECT a.game_id, a.recovery_employee_id, a.status, a.account_status, COALESCE(a.recovery_status, ''), "
             "CASE WHEN a.stocked_at IS NULL OR a.stocked_at = '' THEN 0 ELSE 1 END, COUNT(*), COUNT(a.cost_cents), " +
                 sum("a.cost_cents") + ", COUNT(a.selling_cents), " + sum("a.selling_cents") +
                 ", COUNT(a.selling_cents - a.cost_cents), " + sum("a.selling_cents - a.cost_cents") + ", " +
                 sum("CAST(? AS BIGINT) - a.stock_since") + ", " +
                 sum("CASE WHEN a.stock_since < CAST(? AS BIGINT) THEN 1 ELSE 0 END") + ", " +
                 sum("CASE WHEN a.stock_since < CAST(? AS BIGINT) THEN a.cost_cents ELSE 0 END") +
                 " FROM game_accounts a WHERE a.tenant_id = ? AND a.account_status <> '作废号' AND a.status <> "
                 "'已售出' AND " +
                 cond + " GROUP BY 1, 2, 3, 4, 5, 6",
             p)) {
        // Columns are read by position, so a change to the select list must be matched here and in
        // the GROUP BY, which names its first six columns by number.
        StockGroup g;
        g.game_id = r.str(0);
        g.recovery_employee_id = r.str(1);
        g.status = r.str(2);
        g.account_status = r.str(3);
        g.recovery_status = r.str(4);
        g.stocked = r.boolean(5);
        g.count = r.i64(6);
        g.cost_known = r.i64(7);
        g.cost_cents = r.i64(8);
        g.quoted = r.i64(9);
        g.quote_cents = r.i64(10);
        // Subtracting a NULL gives NULL, which COUNT and SUM skip, so only accounts with both
        // quote and cost enter. This differs from quote_cents minus cost_cents as soon as one of
        // them is missing somewhere.
        g.expected_counted = r.i64(11);
        g.expected_cents = r.i64(12);
        // Accounts without a stock_since add no age and are not aged, yet they remain in count.
        g.age_seconds = r.i64(13);
        g.aged_count = r.i64(14);
        g.aged_cost_cents = r.i64(15);
        out.push_back(std::move(g));
    }
    return out;
}

std::optional<long long> average_cents(long long cents, long long n) {
    if (n == 0) return std::nullopt;
    long long q = cents / n, r = cents % n;
    // Integer division truncates toward zero, so a remainder of at least half the divisor moves
    // the quotient one step outward. For -5 / 2, q is -2 and r is -1, giving -3; for 7 / 3 the
    // remainder 1 is too small and 2 stays.
    if (2 * std::llabs(r) >= std::llabs(n)) q += ((cents < 0) != (n < 0)) ? -1 : 1;
    return q;
}

std::optional<double> rate(long long num, long long den) {
    if (den == 0) return std::nullopt;
    // Scaling by a million before rounding keeps six decimals: 1 / 3 becomes 0.333333. The result
    // is a fraction, not a percentage.
    return std::round(static_cast<double>(num) / static_cast<double>(den) * 1e6) / 1e6;
}

std::string money_text(long long cents) { return svc::Money::from_cents(cents).str(); }

}  // namespace orv::statistics
