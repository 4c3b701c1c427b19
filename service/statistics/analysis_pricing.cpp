// The pricing tab: changes of the accounts' quotes in the period (by hand, by
// batch edit, by the scheduled and one-off price cuts), how large they were and
// how many were followed by a deal within the observation days.
#include "statistics/analysis.hpp"

#include "core/util.hpp"

#include <set>

namespace orv::statistics::analysis {

namespace {

// One change of quote, whichever log it came from. at keeps the timestamp as stored text, and
// days_to_sale is filled in a later pass of changes_of.
struct Change {
    std::string account_id, game_id, source, at;
    long long old_cents = 0, new_cents = 0;
    std::optional<double> days_to_sale;  // when a deal followed within the observation days
};

// pricing_tab walks this list to build the table by source, so a source name produced elsewhere
// but absent here would drop out of that table while still counting in the cards.
const char* const kSources[] = {"定时降价", "单次降价", "批量改价", "手工改价", "其他"};

// A batch edit counts as a price change by batch only when its reason says so; with another reason
// it falls under "其他", as do the remaining sources.
std::string source_of_edit(const std::string& source, const std::string& reason) {
    if (source == "手工编辑") return "手工改价";
    if (source == "批量修改" && reason == "批量改价") return "批量改价";
    return "其他";
}

// Blank text and text that is no amount both come back as no value, so the caller can skip the
// edit with one test.
std::optional<long long> cents_text(const std::string& s) {
    std::string t = svc::trim(s);
    if (t.empty()) return std::nullopt;
    auto m = svc::Money::parse(t);
    if (!m) return std::nullopt;
    return m->cents();
}

// Works in two passes: it collects the changes of the window from the edit history and the price
// cut log, then looks up later deals of those accounts to fill days_to_sale.
std::vector<Change> changes_of(const Input& in, const Window& w) {
    std::vector<Change> out;
    // Quote edits of the account's history: by hand, batch edits, imports.
    std::string sql =
        "SELECT c.account_id, a.game_id, c.source, c.reason, c.before_value, c.after_value, c.created_at FROM "
        "account_changes c JOIN game_accounts a ON a.id = c.account_id WHERE c.tenant_id = ? AND a.tenant_id = ? AND "
        "c.field = 'sellingPrice' AND c.created_at >= ? AND c.created_at < ?";
    // The tenant is bound twice because both the history row and the account must belong to it.
    std::vector<svc::Param> params{in.tenant, in.tenant, w.start, w.end};
    account_filter(in.filter, true, sql, params);
    in.tx.each(sql, params, [&](const svc::Row& r) {
        // Setting a first quote or clearing one is no change of price.
        auto before = cents_text(r.str(4)), after = cents_text(r.str(5));
        // Compares cents, not text, so an edit from "100" to "100.00" is not a change.
        if (!before || !after || *before == *after) return;
        out.push_back({r.str(0), r.str(1), source_of_edit(r.str(2), r.str(3)), r.str(6), *before, *after, {}});
    });
    // The automatic price cuts keep their own log.
    std::string auto_sql =
        "SELECT p.account_id, a.game_id, p.source, p.old_cents, p.new_cents, p.created_at FROM price_changes p JOIN "
        "game_accounts a ON a.id = p.account_id WHERE p.tenant_id = ? AND a.tenant_id = ? AND p.created_at >= ? AND "
        "p.created_at < ?";
    std::vector<svc::Param> ap{in.tenant, in.tenant, w.start, w.end};
    account_filter(in.filter, true, auto_sql, ap);
    in.tx.each(auto_sql, ap, [&](const svc::Row& r) {
        const std::string src = r.str(2) == "rule" ? "定时降价" : r.str(2) == "batch" ? "单次降价" : "其他";
        // A logged cut that left the price as it was is dropped, the same rule as for edits.
        if (r.i64(3) == r.i64(4)) return;
        out.push_back({r.str(0), r.str(1), src, r.str(5), r.i64(3), r.i64(4), {}});
    });
    // Besides saving a query, this protects out.front() below, which needs at least one element.
    if (out.empty()) return out;

    // Deals of the changed accounts after the first change, to see which changes were followed by one.
    std::string first = out.front().at;
    // The smallest timestamp is found by comparing text, which relies on both logs storing times
    // in one sortable format. The two logs were appended one after the other, so the first element
    // need not be the earliest.
    for (const auto& c : out) first = std::min(first, c.at);
    std::map<std::string, std::vector<std::string>> completions;
    std::string ssql =
        "SELECT s.account_id, s.completed_at FROM account_sales s JOIN game_accounts a ON a.id = s.account_id AND "
        "a.tenant_id = s.tenant_id WHERE s.tenant_id = ? AND s.status IN ('已完成', '已退款') AND s.completed_at >= ?";
    // There is a lower bound but no upper one, because the observation days of a late change reach
    // past the end of the window.
    std::vector<svc::Param> sp{in.tenant, first};
    account_filter(in.filter, true, ssql, sp);
    in.tx.each(ssql, sp, [&](const svc::Row& r) { completions[r.str(0)].push_back(r.str(1)); });
    auto now = svc::parse_iso(in.now);
    for (auto& c : out) {
        auto it = completions.find(c.account_id);
        if (it == completions.end()) continue;
        auto at = svc::parse_iso(c.at);
        if (!at) continue;
        // The limit itself still counts. With 7 observation days, a change on the 1st at 10:00
        // accepts a deal up to the 8th at 10:00.
        const auto limit = *at + std::chrono::hours(24LL * in.days);
        std::optional<svc::Clock::time_point> best;
        for (const auto& done : it->second) {
            auto t = svc::parse_iso(done);
            // Skips deals with an unreadable time, deals at or before the moment of the change,
            // those past the limit and those later than in.now.
            if (!t || *t <= *at || *t > limit || (now && *t > *now)) continue;
            // The earliest fitting deal wins. Two changes of one account can both point to the
            // same deal, so the sold figures count changes, not deals.
            if (!best || *t < *best) best = t;
        }
        // Fractions of a day are kept: 36 hours become 1.5.
        if (best) c.days_to_sale = std::chrono::duration<double>(*best - *at).count() / 86400.0;
    }
    return out;
}

// Running totals behind the cards and all three tables, so a figure is worked out the same way in
// each.
struct PriceAgg {
    long long changes = 0, sold = 0, rate_n = 0;
    double rate_sum = 0, days = 0;
    std::set<std::string> accounts;
    void add(const Change& c) {
        ++changes;
        accounts.insert(c.account_id);
        // A change from an old price of 0 has no rate and would divide by zero; rate_n counts
        // those that do have one. The average is unweighted: 10000 to 9000 and 10000 to 12000 give
        // (-0.1 + 0.2) / 2 = +5%.
        if (c.old_cents > 0) {
            rate_sum += static_cast<double>(c.new_cents - c.old_cents) / static_cast<double>(c.old_cents);
            ++rate_n;
        }
        if (c.days_to_sale) {
            ++sold;
            days += *c.days_to_sale;
        }
    }
    // Cards and table columns name the same figure differently, hence the paired keys. An unknown
    // key yields an empty figure.
    Figure figure(const std::string& key) const {
        if (key == "priceChangeCount" || key == "changeCount") return count(changes);
        if (key == "changedAccounts" || key == "accountCount") return count(static_cast<long long>(accounts.size()));
        if (key == "avgChangeRate") return rate_n ? rate_of(rate_sum / static_cast<double>(rate_n)) : Figure{};
        if (key == "soldAfterCount") return count(sold);
        if (key == "soldAfterRate") return rate(sold, changes);
        if (key == "avgDaysToSale") return days_avg(days, sold);
        return {};
    }
};

// The keys here are passed to PriceAgg::figure by agg_row, so a new column also needs a branch
// there.
std::vector<Column> columns() {
    return {{"changeCount", "改价次数", "count", ""},
            {"accountCount", "改价账号", "count", ""},
            {"avgChangeRate", "平均调价幅度", "rate", "（新价 − 原价）÷ 原价 的平均，负数为降价"},
            {"soldAfterCount", "观察期内成交", "count", "改价后观察天数内成交的改价次数"},
            {"soldAfterRate", "观察期内成交率", "rate", "观察期内成交 ÷ 改价次数"}};
}

json::object agg_row(const std::string& id, const std::string& name, const PriceAgg& a) {
    json::object o{{"id", id}, {"name", name}};
    for (const auto& c : columns()) put(o, c.key.c_str(), a.figure(c.key));
    return o;
}

// Returns the index into drop_labels and drop_ids of pricing_tab. Lower bounds belong to the
// bucket: 10000 to 9000 is a drop of exactly 0.10 and lands in 3, "10–20%".
std::size_t drop_bucket(const Change& c) {
    if (c.new_cents > c.old_cents) return 0;
    // Keeps the division below away from a zero or negative old price.
    if (c.old_cents <= 0) return 1;
    const double drop = static_cast<double>(c.old_cents - c.new_cents) / static_cast<double>(c.old_cents);
    if (drop < 0.05) return 1;
    if (drop < 0.10) return 2;
    if (drop < 0.20) return 3;
    return 4;
}

}  // namespace

// The previous period feeds the cards alone; the tables are built from the current changes.
Result pricing_tab(const Input& in, const Names& names) {
    const auto cur = changes_of(in, in.cur);
    const auto prev = changes_of(in, in.prev);
    PriceAgg now_total, prev_total;
    for (const auto& c : cur) now_total.add(c);
    for (const auto& c : prev) prev_total.add(c);

    Result r;
    // Reads both totals by key, so they must be complete before the first card is added.
    auto card = [&](const char* key, const char* label, const std::string& help, const char* kind,
                    bool inverse = false) {
        r.cards.push_back({key, label, help, kind, now_total.figure(key), prev_total.figure(key), false, inverse});
    };
    const std::string days = std::to_string(in.days);
    card("priceChangeCount", "改价次数", "本期账号报价的改动次数（含定时降价、单次降价、批量改价和手工改价）", "count");
    card("changedAccounts", "改价账号", "本期改过报价的账号数", "count");
    card("avgChangeRate", "平均调价幅度", "（新价 − 原价）÷ 原价 的平均，负数为降价", "rate");
    card("soldAfterCount", "观察期内成交", "改价后 " + days + " 天内成交的改价次数", "count");
    card("soldAfterRate", "观察期内成交率", "观察期内成交 ÷ 改价次数", "rate");
    card("avgDaysToSale", "改价到成交", "观察期内成交的改价，从改价到成交的平均天数", "days", true);

    std::map<std::string, PriceAgg> by_source, by_game;
    // Five slots, one for each value drop_bucket can return.
    std::vector<PriceAgg> by_drop(5);
    for (const auto& c : cur) {
        by_source[c.source].add(c);
        by_game[c.game_id].add(c);
        by_drop[drop_bucket(c)].add(c);
    }
    Table source{"bySource", "按改价方式", "", "", "方式", columns()};
    source.list = true;
    // Indexing the map creates an empty total for a source without changes, so all five sources
    // get a row.
    for (const char* s : kSources) source.rows.push_back(agg_row(s, s, by_source[s]));
    r.tables.push_back(std::move(source));

    Table game{"byGame", "按游戏", "", "", "游戏", columns()};
    game.default_sort = "changeCount";
    game.ranked = true;
    // Holds just the games with a change in the period, in id order; default_sort names the column
    // to rank by.
    for (const auto& [id, a] : by_game) game.rows.push_back(agg_row(id, names.game(id), a));
    r.tables.push_back(std::move(game));

    Table drop{"byDrop", "按降幅", "", "", "幅度", columns()};
    drop.list = true;
    const char* const drop_labels[] = {"涨价", "0–5%", "5–10%", "10–20%", "20% 以上"};
    const char* const drop_ids[] = {"rise", "0-5", "5-10", "10-20", "20+"};
    for (std::size_t i = 0; i < 5; ++i) drop.rows.push_back(agg_row(drop_ids[i], drop_labels[i], by_drop[i]));
    r.tables.push_back(std::move(drop));
    return r;
}

}  // namespace orv::statistics::analysis
