// Facts of the analysis tabs: the completed sales, the recoveries and the
// after-sale money of a filtered period, read once per computation and folded
// by each tab along its own dimension. The definitions are the report's: a
// completed sale is "已完成" or "已退款" by its completion time, a price counts
// when known and not "待确认", gross profit needs price and cost, the net profit
// needs every amount determined.
#include "statistics/analysis.hpp"

#include "core/contract.gen.hpp"
#include "core/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace orv::statistics::analysis {

namespace {

// A NULL column comes back as no value instead of 0, so the folds can tell an amount nobody filled
// in from a real zero.
std::optional<long long> cents_of(const svc::Row& r, const char* col) {
    const auto i = r.index(col);
    if (r.null(i)) return std::nullopt;
    return r.i64(i);
}

// An empty text and one that does not parse give the same result, no value; callers cannot tell
// the two apart.
std::optional<long long> seconds_of(const std::string& iso) {
    if (iso.empty()) return std::nullopt;
    auto t = svc::parse_iso(iso);
    if (!t) return std::nullopt;
    return svc::unix_seconds(*t);
}

// The scale is a multiplier, not a digit count: 1e6 keeps six decimals and 10 keeps one. Halves
// round away from zero, as std::round does.
double round_to(double v, double scale) { return std::round(v * scale) / scale; }

}  // namespace

// ---- figures

Figure count(long long n) { return {json::value(n)}; }
// The amount goes out as text, not as a JSON number, which is why the sort in table_json has to
// parse it back to cents.
Figure money(long long cents) { return {json::value(svc::Money::from_cents(cents).str())}; }
// With nothing to average the figure stays null and put leaves it out, so a missing average is
// never shown as 0.
Figure money_avg(long long sum, long long n) {
    if (n == 0) return {};
    // Half away from zero to the cent.
    const long long q = sum / n, r = sum % n;
    long long avg = q;
    // Integer division truncates toward zero, so the remainder decides whether to step one cent
    // further out. For -5 over 2, q is -2 and r is -1; 2 >= 2 holds and the signs differ, so the
    // result is -3. For 100 over 3, r is 1 and 2 < 3 leaves 33.
    if (2 * std::llabs(r) >= std::llabs(n)) avg += (sum < 0) != (n < 0) ? -1 : 1;
    return money(avg);
}
// The result is a fraction, so 1 of 4 gives 0.25, not 25. A zero whole has no rate and yields a
// null figure.
Figure rate(long long part, long long whole) {
    if (whole == 0) return {};
    return rate_of(static_cast<double>(part) / static_cast<double>(whole));
}
Figure rate_of(double value) { return {json::value(round_to(value, 1e6))}; }
// Keeps one decimal: 10 days over 3 items become 3.3.
Figure days_avg(double sum, long long n) {
    if (n == 0) return {};
    return {json::value(round_to(sum / static_cast<double>(n), 10))};
}
Figure text(std::string s) { return {json::value(std::move(s))}; }

// A null figure leaves its key out of the object altogether. Readers, including the sort in
// table_json, must treat an absent key as "no figure".
void put(json::object& o, const char* key, const Figure& f) {
    if (!f.v.is_null()) o[key] = f.v;
}

json::object card_json(const Card& c) {
    json::object o;
    o["key"] = c.key;
    o["label"] = c.label;
    o["help"] = c.help;
    o["kind"] = c.kind;
    put(o, "value", c.value);
    // A snapshot card carries the flag in place of a previous value, so its `previous` is ignored
    // even when it is set.
    if (c.snapshot)
        o["snapshot"] = true;
    else
        put(o, "previous", c.previous);
    if (c.inverse) o["inverse"] = true;
    return o;
}

// The figure keys share one object with `id` and `name`, so a figure under either of those keys
// would overwrite it. The id must be present because table_json breaks ties with it.
json::object row(const std::string& id, const std::string& name,
                 std::initializer_list<std::pair<const char*, Figure>> values) {
    json::object o;
    o["id"] = id;
    o["name"] = name;
    for (const auto& [k, f] : values) put(o, k, f);
    return o;
}

// Takes the table by value because it reorders the rows and then moves them out into the answer.
json::object table_json(Table t) {
    // A list table keeps the order its builder gave the rows, even when it names a default sort;
    // that key is still sent as `defaultSort` below.
    if (!t.list && !t.default_sort.empty()) {
        const std::string key = t.default_sort;
        auto value = [&](const json::object& r) -> std::optional<double> {
            auto it = r.find(key);
            if (it == r.end()) return std::nullopt;
            const auto& v = it->value();
            if (v.is_int64()) return static_cast<double>(v.get_int64());
            if (v.is_double()) return v.get_double();
            // Money figures are strings, and comparing them as text would put "100.00" before
            // "20.00". They are compared as cents instead; a string that is not an amount counts
            // as having no value.
            if (v.is_string()) {
                if (auto m = svc::Money::parse(std::string(v.get_string()))) return static_cast<double>(m->cents());
            }
            return std::nullopt;
        };
        std::stable_sort(t.rows.begin(), t.rows.end(), [&](const json::object& a, const json::object& b) {
            auto x = value(a), y = value(b);
            // Rows with a value come before rows without one, then larger values first. Equal or
            // missing values fall back to ascending id, so the same data gives the same order on
            // every run.
            if (x.has_value() != y.has_value()) return x.has_value();
            if (x && *x != *y) return *x > *y;
            return a.at("id").as_string() < b.at("id").as_string();
        });
    }
    json::object o;
    o["key"] = t.key;
    o["title"] = t.title;
    if (!t.group.empty()) {
        o["group"] = t.group;
        o["groupTitle"] = t.group_title;
    }
    o["nameLabel"] = t.name_label;
    json::array cols;
    for (const auto& c : t.columns) {
        json::object x{{"key", c.key}, {"label", c.label}, {"kind", c.kind}};
        if (!c.help.empty()) x["help"] = c.help;
        cols.push_back(std::move(x));
    }
    o["columns"] = std::move(cols);
    json::array rows;
    for (auto& r : t.rows) rows.push_back(std::move(r));
    o["rows"] = std::move(rows);
    if (!t.default_sort.empty()) o["defaultSort"] = t.default_sort;
    o["ranked"] = t.ranked;
    o["list"] = t.list;
    return o;
}

// ---- bands

namespace {
// Shortens an amount for a label: 150000 cents become "1500". Whole amounts return early, so below
// at most one trailing zero needs dropping, and 150050 cents read "1500.5".
std::string amount_text(long long cents) {
    if (cents % 100 == 0) return std::to_string(cents / 100);
    std::string s = svc::Money::from_cents(cents).str();
    if (s.back() == '0') s.pop_back();
    return s;
}
}  // namespace

// Each bound is the inclusive start of the next band, and the bounds must ascend for the binary
// search. With bounds 10000 and 50000, 9999 falls in band 0, 10000 in 1, 50000 in 2, and an
// unknown amount in 3.
std::size_t band_of(const std::vector<long long>& bands, std::optional<long long> cents) {
    if (!cents) return bands.size() + 1;
    return static_cast<std::size_t>(std::upper_bound(bands.begin(), bands.end(), *cents) - bands.begin());
}

// Yields two more labels than there are bounds, in the index order band_of returns, so the two
// functions must change together. The list of bounds must not be empty, since front() and back()
// are read unconditionally.
std::vector<std::string> band_labels(const std::vector<long long>& bands) {
    std::vector<std::string> out;
    out.push_back(amount_text(bands.front()) + " 以下");
    for (std::size_t i = 1; i < bands.size(); ++i)
        out.push_back(amount_text(bands[i - 1]) + "–" + amount_text(bands[i]));
    out.push_back(amount_text(bands.back()) + " 及以上");
    out.push_back(kUnfilled);
    return out;
}

// ---- times

std::optional<long long> whole_days(const std::string& from_iso, const std::string& to_iso) {
    auto a = seconds_of(from_iso), b = seconds_of(to_iso);
    if (!a || !b) return std::nullopt;
    // Subtracts day numbers, not elapsed seconds: a span of a few minutes across a day change
    // counts as 1, and two times on the same day as 0. An end before the start is held at 0.
    return std::max<long long>(0, svc::business_day_number(*b) - svc::business_day_number(*a));
}

// ---- filters and facts

void account_filter(const Filter& f, bool employee, std::string& sql, std::vector<svc::Param>& params) {
    // The fragment brings placeholders whose values are appended to `params` in the same call.
    // Fragments must therefore join the SQL in the order their values are pushed.
    sql += " AND " + f.account_sql(params, employee);
}

// The seller fragment is appended without an added AND, so it has to bring its own connector
// whenever it is not empty.
void seller_filter(const Filter& f, std::string& sql, std::vector<svc::Param>& params) { sql += f.seller_sql(params); }

// Without an employee in the filter everyone passes; otherwise only the listed seller ids do.
bool is_seller(const Filter& f, const std::string& actor_id) {
    return !f.employee_id || std::find(f.seller_ids.begin(), f.seller_ids.end(), actor_id) != f.seller_ids.end();
}

std::optional<long long> SaleFact::gross() const {
    if (!price || !cost) return std::nullopt;
    return *price - *cost;
}

// Reads price and cost without checking them, relying on `determined` being set only when both are
// present. completed_sales keeps that rule.
std::optional<long long> SaleFact::net() const {
    if (!determined) return std::nullopt;
    return *price - *cost - platform_fee - consignment_fee - insurance_fee;
}

// Each measure has its own counter, because a sale may have a price without a cost, or a gross
// profit without a settled net. Averages and rates must divide by the matching counter, not by
// `count`.
void SalesAgg::add(const SaleFact& s) {
    ++count;
    if (s.price) {
        amount += *s.price;
        ++priced;
    }
    if (auto g = s.gross()) {
        gross += *g;
        // Only prices of sales with a known cost enter the base of the gross rate. With one sale
        // at 100 costing 60 and another at 100 without a cost, the rate is 40/100, not 40/200.
        gross_base += *s.price;
        cost += *s.cost;
        ++gross_n;
    }
    if (auto n = s.net()) {
        net += *n;
        ++net_n;
    }
    // Fees are summed for every sale, including those with no price or no settled net, so these
    // totals can exceed what was deducted in `net`.
    platform_fees += s.platform_fee;
    consignment_fees += s.consignment_fee;
    insurance_fees += s.insurance_fee;
    if (auto d = whole_days(s.stock_start, s.completed_at)) {
        turnover += static_cast<double>(*d);
        ++turnover_n;
    }
}

// An unknown key gives a null figure, which put then omits. `analysis::count` is qualified because
// the member `count` hides the free function here.
Figure SalesAgg::figure(const std::string& key) const {
    if (key == "salesCount") return analysis::count(count);
    if (key == "salesAmount") return money(amount);
    if (key == "avgSale") return money_avg(amount, priced);
    if (key == "grossProfit") return money(gross);
    if (key == "grossProfitRate") return rate(gross, gross_base);
    if (key == "avgTurnoverDays") return days_avg(turnover, turnover_n);
    if (key == "platformFees") return money(platform_fees);
    return {};
}

DayFlows period_flows(const Input& in, const StatisticsQuery& q) {
    return flows(in.tx, in.filter, q.from_day, q.to_day).sum(q.from_day, q.to_day);
}

// No value means the key is not a flow figure; a known key with nothing to divide by still returns
// a figure, only a null one. Callers can use the difference to try another source for the key.
std::optional<Figure> flow_figure(const DayFlows& d, const std::string& key) {
    if (key == "salesCount") return analysis::count(d.sales_count);
    if (key == "salesAmount") return money(d.sales_cents);
    if (key == "avgSale") return money_avg(d.sales_cents, d.priced_count);
    if (key == "grossProfit") return money(d.gross_cents);
    if (key == "recoveryCount") return analysis::count(d.recovery_count);
    if (key == "recoveryCost") return money(d.recovery_cost_cents);
    // Averages only over recoveries whose cost is known; costKnownRate below tells how large a
    // share of the recoveries that is.
    if (key == "avgRecoveryCost") return money_avg(d.recovery_cost_cents, d.recovery_cost_known);
    if (key == "costKnownRate") return rate(d.recovery_cost_known, d.recovery_count);
    if (key == "refundAmount") return money(d.refund_cents);
    if (key == "compensationAmount") return money(d.compensation_cents);
    if (key == "netProfit") return money(d.net_cents);
    if (key == "cashflow") return money(d.cashflow_cents());
    return std::nullopt;
}

// Sales through the selection channel and sales without a store fall into one shared bucket,
// whatever store id the former may carry.
std::string store_key(const SaleFact& s) {
    if (s.channel_id == kSelection || s.store_id.empty()) return kSelection;
    return s.store_id;
}

std::vector<SaleFact> completed_sales(svc::Tx& tx, const std::string& tenant, const Window& w, const Filter& f) {
    std::string sql =
        "SELECT s.id, s.account_id, a.game_id, s.store_id, s.channel_id, s.operator_id, s.operator_name, s.listing_id,"
        " s.sale_cents, s.price_status, a.cost_cents, s.platform_fee_cents, s.consignment_fee_cents, s.insured,"
        " s.insurance_payer, s.insurance_fee_cents, s.completed_at, a.acquired_at, a.stocked_at, a.created_at,"
        " l.kind AS l_kind, l.submitted_at AS l_submitted, l.created_at AS l_created"
        " FROM account_sales s JOIN game_accounts a ON a.id = s.account_id AND a.tenant_id = s.tenant_id"
        " LEFT JOIN account_listings l ON l.id = s.listing_id AND l.tenant_id = s.tenant_id"
        " WHERE s.tenant_id = ? AND s.completed_at >= ? AND s.completed_at < ? AND s.status IN ('已完成', '已退款')";
    // Values are bound by position: tenant, start and end first, then whatever the account and
    // seller filters add. The window is half-open, so a sale exactly at `w.end` belongs to the
    // next period.
    std::vector<svc::Param> params{tenant, w.start, w.end};
    account_filter(f, false, sql, params);
    seller_filter(f, sql, params);
    sql += " ORDER BY s.completed_at, s.id";
    std::vector<SaleFact> out;
    tx.each(sql, params, [&](const svc::Row& r) {
        SaleFact s;
        s.id = r.str("id");
        s.account_id = r.str("account_id");
        s.game_id = r.str("game_id");
        s.store_id = r.str("store_id");
        s.channel_id = r.str("channel_id");
        s.operator_id = r.str("operator_id");
        s.operator_name = r.str("operator_name");
        s.listing_id = r.str("listing_id");
        auto price = cents_of(r, "sale_cents");
        // A price still "待确认" is treated as absent even if an amount is stored, and that also
        // leaves the sale without gross and net profit.
        s.price_known = price && r.str("price_status") != "待确认";
        if (s.price_known) s.price = price;
        s.cost = cents_of(r, "cost_cents");
        // A missing fee counts as 0 and does not keep the net profit from being determined.
        s.platform_fee = cents_of(r, "platform_fee_cents").value_or(0);
        s.consignment_fee = cents_of(r, "consignment_fee_cents").value_or(0);
        const bool insured = r.i64("insured") != 0;
        const std::string payer = r.str("insurance_payer");
        // Only insurance paid by the seller reduces the profit; when the buyer pays, the recorded
        // fee is not taken over.
        if (insured && payer == "卖家") s.insurance_fee = cents_of(r, "insurance_fee_cents").value_or(0);
        // An insured sale whose payer is still open has a gross profit but no net, since the fee
        // might or might not fall on the seller.
        s.determined = s.price && s.cost && (!insured || !payer.empty());
        s.completed_at = r.str("completed_at");
        // The stock period starts at the acquisition; the stocking time and then the creation time
        // stand in when earlier ones are empty.
        s.stock_start = r.str("acquired_at");
        if (s.stock_start.empty()) s.stock_start = r.str("stocked_at");
        if (s.stock_start.empty()) s.stock_start = r.str("created_at");
        // Only a store listing gets a start time, its submission or else its creation. For other
        // sales `listing_start` stays empty.
        if (r.str("l_kind") == "store") {
            s.listing_start = r.str("l_submitted");
            if (s.listing_start.empty()) s.listing_start = r.str("l_created");
        }
        out.push_back(std::move(s));
    });
    return out;
}

std::vector<RecoveryFact> recoveries(svc::Tx& tx, const std::string& tenant, const Window& w, const Filter& f) {
    std::string sql =
        "SELECT a.id, a.game_id, a.recovery_channel_id, a.recovery_employee_id, a.cost_cents, a.account_status"
        " FROM game_accounts a WHERE a.tenant_id = ? AND a.acquired_at >= ? AND a.acquired_at < ?";
    std::vector<svc::Param> params{tenant, w.start, w.end};
    account_filter(f, true, sql, params);
    std::vector<RecoveryFact> out;
    tx.each(sql, params, [&](const svc::Row& r) {
        // The values fill RecoveryFact by position, so their order must follow its fields. Void
        // accounts are returned too, with the last flag set, so the caller decides whether they
        // count.
        out.push_back({r.str("id"), r.str("game_id"), r.str("recovery_channel_id"), r.str("recovery_employee_id"),
                       cents_of(r, "cost_cents"), r.str("account_status") == "作废号"});
    });
    return out;
}

// ---- names

Names load_names(svc::Tx& tx, const std::string& tenant) {
    Names n;
    for (const auto& r : tx.query("SELECT id, name FROM games")) n.games[r.str(0)] = r.str(1);
    for (const auto& r : tx.query("SELECT id, name FROM employees WHERE tenant_id = ?", {tenant}))
        n.employees[r.str(0)] = r.str(1);
    // Channels must be loaded before the stores, because the loop below uses their names as a
    // fallback title.
    for (const auto& r : tx.query("SELECT code, name FROM channels")) n.channels[r.str(0)] = r.str(1);
    for (const auto& r :
         tx.query("SELECT s.id, s.channel_code, s.store_name, s.notes FROM channel_accounts s WHERE s.tenant_id = ? "
                  "ORDER BY s.channel_code, s.created_at, s.id",
                  {tenant})) {
        const std::string id = r.str(0), code = r.str(1);
        std::string title = r.str(2);
        // The title falls back from the store name to the notes, then to the channel's name, and
        // to the bare code when the channel is unknown.
        if (title.empty()) title = r.str(3);
        const std::string platform = n.channels.count(code) ? n.channels[code] : code;
        if (title.empty()) title = platform;
        n.stores[id] = title;
        n.store_platforms[id] = code;
        // Keeps the order of the query, by channel, then creation time, then id, for callers that
        // list the stores.
        n.store_order.push_back(id);
    }
    return n;
}

std::string Names::game(const std::string& id) const {
    auto it = games.find(id);
    return it == games.end() ? id : it->second;
}

// Prefers the current name, then the fallback given by the caller, then the bare id. An employee
// stored with an empty name is treated like an unknown one.
std::string Names::employee(const std::string& id, const std::string& fallback) const {
    auto it = employees.find(id);
    if (it != employees.end() && !it->second.empty()) return it->second;
    return fallback.empty() ? id : fallback;
}

std::string tab_name(const std::string& key) {
    for (const auto& t : contract::kStatisticsAnalysisTabs)
        if (t.value == key) return std::string(t.label);
    return key;
}

}  // namespace orv::statistics::analysis
