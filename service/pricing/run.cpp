// One pricing run, for a rule or a batch, inside one transaction: the
// candidates are staged with one INSERT … SELECT, the new prices computed in
// integer cents by the database, the accounts updated from the staging rows
// (only where nobody changed them meanwhile), the store quotes re-derived by
// the stores' propagation, the platform pushes queued as one "更新商品" task,
// and the log written from the staging rows.
#include "core/internal.hpp"
#include "pricing/pricing.hpp"
#include "stores/stores.hpp"
#include "stores/stores_area.hpp"

#include <fmt/format.h>

#include <map>

namespace orv::pricing {

namespace {

bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Integer part of at most `int_digits` digits and up to two decimals -> hundredths.
std::optional<long long> parse_hundredths(std::string_view text, std::size_t int_digits) {
    auto t = svc::trim(text);
    std::string_view s = t;
    auto dot = s.find('.');
    auto whole = s.substr(0, dot);
    auto frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    // An empty text, a sign or a leading dot fails here. The digit limit, ten at most, keeps
    // std::stoll and the multiplication by 100 far inside long long.
    if (!digits(whole) || whole.size() > int_digits) return std::nullopt;
    if (dot != std::string_view::npos && (frac.empty() || frac.size() > 2 || !digits(frac))) return std::nullopt;
    long long v = std::stoll(std::string(whole)) * 100;
    // A single decimal means tenths: "12.5" gives 1200 + 5 x 10 = 1250, while "12.05" gives 1200 +
    // 5 = 1205.
    if (!frac.empty()) v += std::stoll(std::string(frac)) * (frac.size() == 1 ? 10 : 1);
    return v;
}

}  // namespace

std::optional<long long> parse_percent(std::string_view text) { return parse_hundredths(text, 4); }
std::optional<long long> parse_money(std::string_view text) { return parse_hundredths(text, 10); }

// Expects zero or more. Whole percents get no dot, and one trailing zero is cut: 500 gives "5",
// 1250 gives "12.5", 1205 gives "12.05".
std::string percent_text(long long bp) {
    auto s = std::to_string(bp / 100);
    if (auto frac = bp % 100) {
        s += fmt::format(".{:02}", frac);
        if (s.back() == '0') s.pop_back();
    }
    return s;
}

// The sign is written apart from the digits because -5 / 100 is 0 and would lose it: -5 gives
// "-0.05".
std::string money_text(long long cents) {
    return fmt::format("{}{}.{:02}", cents < 0 ? "-" : "", std::llabs(cents) / 100, std::llabs(cents) % 100);
}

// Adding 9999 rounds up, so the profit never falls short by a fraction of a cent: 8333 at 1000 bp
// is 9166.3, hence 9167. candidates() repeats the formula in SQL; change both together.
long long profit_floor(long long cost_cents, long long min_profit_bp) {
    return (cost_cents * (10000 + min_profit_bp) + 9999) / 10000;
}

// Adding 5000 rounds half up: 1004 less 1250 bp is 878.5, hence 879. The SQL form in candidates()
// has to round the same way.
long long percent_target(long long quote_cents, long long percent_bp) {
    return (quote_cents * (10000 - percent_bp) + 5000) / 10000;
}

std::vector<std::string> json_strings(std::string_view text) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_array()) return out;
    for (const auto& e : v.as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
}

std::string json_text(const std::vector<std::string>& v) {
    json::array a;
    for (const auto& s : v) a.emplace_back(s);
    return json::serialize(a);
}

// Gives one entry per id, in the order of ids, and the id itself where no row is found. The SQL
// must take the id first; the tenant is bound second, if the text mentions tenant_id.
json::array names_of(svc::Tx& tx, const std::string& sql, const std::vector<std::string>& ids,
                     const std::string& tenant) {
    json::array out;
    for (const auto& id : ids) {
        std::vector<svc::Param> p{id};
        if (sql.find("tenant_id") != std::string::npos) p.emplace_back(tenant);
        auto r = tx.query_one(sql, p);
        out.emplace_back(r ? r->str(0) : id);
    }
    return out;
}

// run_time is read by position as "HH:MM". The result lies strictly after the given moment and not
// on skip_day. Three days are enough to try: today's time may be past and one more day skipped. At
// 10:00 business time "11:30" gives today, or tomorrow if skip_day is today.
std::string next_run_at(const std::string& run_time, svc::Clock::time_point after, const std::string& skip_day) {
    int hh = std::stoi(run_time.substr(0, 2)), mm = std::stoi(run_time.substr(3, 2));
    auto unix = std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count();
    auto day = svc::business_day_number(unix);
    for (int i = 0; i < 3; ++i, ++day) {
        auto at = svc::business_day_start_seconds(day) + hh * 3600 + mm * 60;
        auto tp = svc::Clock::time_point(std::chrono::seconds(at));
        if (at <= unix) continue;
        if (!skip_day.empty() && svc::business_day(tp) == skip_day) continue;
        return svc::iso_utc(tp);
    }
    return svc::iso_utc(after + std::chrono::hours(48));
}

namespace {

std::string placeholders(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
    return s;
}

// The candidates' FROM/WHERE (alias a), the basis expression and the new price expression.
struct Candidates {
    // All three are SQL text. basis and new_price hold no placeholders, so a statement can repeat
    // them without disturbing the order of params.
    std::string where, basis, new_price;
    std::vector<svc::Param> params;  // for the WHERE, after those of the expressions
    std::vector<svc::Param> expr_params;
};

// Shared by the counts and the run, so both pick accounts by the same conditions. scope_only stops
// before the waiting time, the once-a-day check and the price test.
Candidates candidates(const RunSpec& s, bool scope_only = false) {
    Candidates c;
    auto now = svc::Clock::now();
    const std::string stocked = "COALESCE(a.stocked_at, a.created_at)";
    std::string basis = s.basis == "renovated" ? "COALESCE(a.last_renovated_at, " + stocked + ")" : stocked;
    // Rolling restarts the wait at the last automatic reduction. Otherwise an account past its
    // wait can qualify again on the next business day. The timestamps are compared as text, so
    // they need one common format.
    if (s.batch_type == "rolling")
        basis = "CASE WHEN a.auto_priced_at IS NOT NULL AND a.auto_priced_at > " + basis +
                " THEN a.auto_priced_at ELSE " + basis + " END";
    c.basis = basis;
    const std::string floor = fmt::format("((a.cost_cents * {} + 9999) / 10000)", 10000 + s.min_profit_bp);
    // A rule takes off a percentage, rounded as in percent_target(); any other kind takes off a
    // fixed amount, so 10000 with amount_cents 500 gives 9500.
    const std::string target = s.kind == "rule"
                                   ? fmt::format("((a.selling_cents * {} + 5000) / 10000)", 10000 - s.percent_bp)
                                   : fmt::format("(a.selling_cents - {})", s.amount_cents);
    // Takes the higher of the two: target 8750 with floor 9167 gives 9167. CASE reads the same on
    // SQLite and PostgreSQL, whose two-value maximum differs.
    c.new_price = "CASE WHEN " + target + " > " + floor + " THEN " + target + " ELSE " + floor + " END";
    c.where =
        "a.tenant_id = ? AND a.status = '已上架' AND a.account_status = '正常' AND a.cost_cents IS NOT NULL AND "
        "a.selling_cents IS NOT NULL";
    c.params.emplace_back(s.tenant);
    // Text and parameters grow together because placeholders are filled by position. An empty list
    // means no restriction.
    auto in = [&](const char* col, const std::vector<std::string>& ids) {
        if (ids.empty()) return;
        c.where += fmt::format(" AND {} IN ({})", col, placeholders(ids.size()));
        for (const auto& id : ids) c.params.emplace_back(id);
    };
    in("a.game_id", s.scope.game_ids);
    in("a.distribution_tag_id", s.scope.tag_ids);
    in("a.created_by", s.scope.owner_ids);
    if (s.scope.min_cents) {
        c.where += " AND a.selling_cents >= ?";
        c.params.emplace_back(*s.scope.min_cents);
    }
    if (s.scope.max_cents) {
        c.where += " AND a.selling_cents <= ?";
        c.params.emplace_back(*s.scope.max_cents);
    }
    if (scope_only) return c;
    c.where += " AND " + basis + " <= ?";
    c.params.emplace_back(svc::iso_utc(now - std::chrono::hours(24 * s.wait_days)));
    // Rules and batches stamp the same column, so these runs reduce an account at most once per
    // business day, whichever comes first.
    auto today = svc::business_day(now);
    c.where += " AND (a.auto_priced_at IS NULL OR a.auto_priced_at < ?)";
    c.params.emplace_back(svc::iso_utc(*svc::business_day_start(today)));
    // Skips accounts whose floor reaches the current price, so a run never raises one: selling
    // 9000 with floor 9167 is left alone.
    c.where += " AND " + c.new_price + " < a.selling_cents AND " + c.new_price + " >= 1";
    return c;
}

}  // namespace

// Includes accounts still waiting or already reduced today, and ignores spec.limit.
long long count_scope(svc::Tx& tx, const RunSpec& spec) {
    auto c = candidates(spec, true);
    return tx.query_one("SELECT COUNT(*) FROM game_accounts a WHERE " + c.where, c.params)->i64(0);
}

long long count_candidates(svc::Tx& tx, const RunSpec& spec) {
    auto c = candidates(spec);
    std::string sql = "SELECT COUNT(*) FROM game_accounts a WHERE " + c.where;
    if (spec.limit) {
        // The LIMIT sits in a subquery because COUNT(*) returns a single row, which an outer LIMIT
        // would not cut.
        sql = "SELECT COUNT(*) FROM (SELECT a.id FROM game_accounts a WHERE " + c.where + " LIMIT ?) t";
        c.params.emplace_back(*spec.limit);
    }
    return tx.query_one(sql, c.params)->i64(0);
}

// Returns how many accounts were really repriced. The staging rows carry the run from step to
// step, so the order of the statements matters.
long long run_pricing(svc::Tx& tx, const RunSpec& spec) {
    // One timestamp for the whole run: written to auto_priced_at, it is also the mark by which the
    // DELETE below recognises this run's updates.
    auto now = svc::now_iso();
    auto run_id = svc::new_id();
    // One run per tenant at a time: the state row is locked to the commit.
    tx.exec(
        "INSERT INTO pricing_state (tenant_id, runs) VALUES (?, 1) ON CONFLICT (tenant_id) DO UPDATE SET "
        "runs = pricing_state.runs + 1",
        {spec.tenant});
    tx.exec("INSERT INTO pricing_runs (id, tenant_id, kind, rule_id, batch_id, started_at) VALUES (?, ?, ?, ?, ?, ?)",
            {run_id, spec.tenant, spec.kind, spec.rule_id, spec.batch_id, now});

    // 1. candidates with their new prices
    auto c = candidates(spec);
    // run_id fills the placeholder in the SELECT list, which stands before those of the WHERE and
    // the LIMIT.
    std::vector<svc::Param> params{run_id};
    params.insert(params.end(), c.params.begin(), c.params.end());
    // Sorting by basis makes a limit take the accounts that have waited longest; a.id settles
    // ties.
    std::string sql =
        "INSERT INTO pricing_run_items (run_id, account_id, version, old_cents, cost_cents, new_cents, basis_at) "
        "SELECT ?, a.id, a.version, a.selling_cents, a.cost_cents, " +
        c.new_price + ", " + c.basis + " FROM game_accounts a WHERE " + c.where + " ORDER BY " + c.basis + ", a.id";
    if (spec.limit) {
        sql += " LIMIT ?";
        params.emplace_back(*spec.limit);
    }
    tx.exec(sql, params);

    // 2. the accounts, only where the staged version still holds
    tx.exec(
        "UPDATE game_accounts SET selling_cents = (SELECT i.new_cents FROM pricing_run_items i WHERE i.run_id = ? AND "
        "i.account_id = game_accounts.id), auto_priced_at = ?, updated_at = ?, version = version + 1 "
        "WHERE tenant_id = ? AND id IN (SELECT i.account_id FROM pricing_run_items i WHERE i.run_id = ? AND "
        "i.version = game_accounts.version)",
        {run_id, now, now, spec.tenant, run_id});
    // Keeps rows whose account took the update: staged version 7 must now be 8 and carry this
    // run's timestamp. An account someone else moved to 8 lacks it, so it gets no log line and no
    // push.
    tx.exec(
        "DELETE FROM pricing_run_items WHERE run_id = ? AND NOT EXISTS (SELECT 1 FROM game_accounts a WHERE "
        "a.id = pricing_run_items.account_id AND a.version = pricing_run_items.version + 1 AND a.auto_priced_at = ?)",
        {run_id, now});
    long long count = tx.query_one("SELECT COUNT(*) FROM pricing_run_items WHERE run_id = ?", {run_id})->i64(0);

    if (count > 0) {
        // 3. the log lines
        tx.exec(
            "INSERT INTO price_changes (id, tenant_id, account_id, number, game_name, old_cents, new_cents, source, "
            "rule_id, batch_id, operator_name, created_at) "
            "SELECT i.run_id || ':' || i.account_id, a.tenant_id, a.id, a.number, COALESCE(g.name, ''), i.old_cents, "
            "i.new_cents, ?, ?, ?, ?, ? FROM pricing_run_items i JOIN game_accounts a ON a.id = i.account_id "
            "LEFT JOIN games g ON g.id = a.game_id WHERE i.run_id = ?",
            {spec.kind, spec.rule_id, spec.batch_id, spec.operator_name, now, run_id});

        // 4. store quotes through the stores' propagation, then the pushes
        auto changed = stores::reprice_accounts(tx, spec.tenant,
                                                "SELECT account_id FROM pricing_run_items WHERE run_id = ?", {run_id});
        std::map<std::string, std::optional<stores::Store>> store_of;
        std::vector<stores::Repriced> push;
        for (const auto& r : changed) {
            auto it = store_of.find(r.store_id);
            if (it == store_of.end())
                it = store_of.emplace(r.store_id, stores::find_store(tx, spec.tenant, r.store_id)).first;
            std::string error;
            if (r.after.empty()) {
                // A quote of 0.00 or less: the listing keeps its quote and the line says why.
                auto q = tx.query_one("SELECT selling_cents FROM game_accounts WHERE id = ?", {r.account_id});
                error = it->second ? stores::quote_refusal(*it->second,
                                                           q && !q->null(0) ? std::optional(q->i64(0)) : std::nullopt)
                                   : "店铺不存在";
                tx.exec("UPDATE account_listings SET listing_price = ? WHERE id = ?", {r.before, r.listing_id});
            } else {
                push.push_back(r);
            }
            auto cents = [](const std::string& t) -> std::optional<long long> {
                if (t.empty()) return std::nullopt;
                auto m = svc::Money::parse(t);
                return m ? std::optional(m->cents()) : std::nullopt;
            };
            // change_id repeats the id given to price_changes in step 3, run_id:account_id, which
            // ties the store lines to their change. A refused quote leaves the new quote NULL.
            tx.exec(
                "INSERT INTO price_change_stores (change_id, tenant_id, listing_id, store_id, store_name, "
                "old_quote_cents, new_quote_cents, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {run_id + ":" + r.account_id, spec.tenant, r.listing_id, r.store_id,
                 it->second ? it->second->title() : std::string(), cents(r.before),
                 error.empty() ? cents(r.after) : std::nullopt, error});
        }
        if (!push.empty()) {
            // Has to run before the UPDATE below, which looks up the queued items. A rule passes
            // an empty actor id.
            stores::push_repriced(tx, spec.tenant, push, spec.kind == "rule" ? "" : spec.actor_id, spec.operator_name);
            // Each store line points at the item that pushes its quote.
            tx.exec(
                "UPDATE price_change_stores SET task_item_id = COALESCE((SELECT MAX(t.id) FROM platform_task_items t "
                "WHERE t.tenant_id = price_change_stores.tenant_id AND t.listing_id = price_change_stores.listing_id "
                "AND t.mode = 'update' AND t.status IN ('排队', '等待')), '') "
                "WHERE change_id IN (SELECT run_id || ':' || account_id FROM pricing_run_items WHERE run_id = ?) AND "
                "error = ''",
                {run_id});
        }
    }
    // Comes last because the log, the quotes and the item links all select from these rows.
    tx.exec("DELETE FROM pricing_run_items WHERE run_id = ?", {run_id});
    tx.exec("UPDATE pricing_runs SET finished_at = ?, count = ? WHERE id = ?", {svc::now_iso(), count, run_id});
    return count;
}

}  // namespace orv::pricing
