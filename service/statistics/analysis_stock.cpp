// The stock tab: what is in stock now (not void, not sold), how old it is, how
// much of it is listed on each platform, and the daily holdings of the period.
#include "statistics/analysis.hpp"

#include "core/util.hpp"

#include <algorithm>

namespace orv::statistics::analysis {

namespace {

// Sums of a group of accounts in stock.
struct Group {
    // The member order is part of the contract: group_of fills the struct by position from the
    // columns of kGroupSums, so a change in one of the three must be made in all.
    long long count = 0, cost = 0, known = 0, quote = 0, expected = 0, problem = 0;
};

// Reads six columns in a row starting at index at. The callers pass 1 because column 0 holds the
// bucket number.
Group group_of(const svc::Row& r, std::size_t at) {
    return {r.i64(at), r.i64(at + 1), r.i64(at + 2), r.i64(at + 3), r.i64(at + 4), r.i64(at + 5)};
}

// The sums read by group_of, over alias a.
constexpr const char* kGroupSums =
    "COUNT(*), COALESCE(SUM(a.cost_cents), 0), COUNT(a.cost_cents), COALESCE(SUM(a.selling_cents), 0), "
    "COALESCE(SUM(CASE WHEN a.cost_cents IS NOT NULL AND a.selling_cents IS NOT NULL THEN a.selling_cents - "
    "a.cost_cents ELSE 0 END), 0), SUM(CASE WHEN a.account_status = '问题号' THEN 1 ELSE 0 END)";

// Sums several groups into one set of figures. Only the StockGroup overload carries ages, so the
// aged and age sums stay zero for aggregates built from Group; the age and price tables therefore
// ask for no age figures.
struct StockAgg {
    long long count = 0, cost = 0, listed_value = 0, expected = 0, aged = 0, aged_cost = 0, age_seconds = 0;
    void add(const Group& g) {
        count += g.count;
        cost += g.cost;
        listed_value += g.quote;
        expected += g.expected;
    }
    void add(const StockGroup& g) {
        count += g.count;
        cost += g.cost_cents;
        listed_value += g.quote_cents;
        expected += g.expected_cents;
        aged += g.aged_count;
        aged_cost += g.aged_cost_cents;
        age_seconds += g.age_seconds;
    }
    Figure figure(const std::string& key) const {
        // The qualifier is needed because the member count hides the function of the same name
        // inside this struct.
        if (key == "stockCount") return analysis::count(count);
        if (key == "stockCost") return money(cost);
        if (key == "listedValue") return money(listed_value);
        if (key == "expectedProfit") return money(expected);
        // Seconds become fractional days before averaging: 259200 seconds over two accounts are
        // passed on as 3.0 days and a count of 2.
        if (key == "avgAge") return days_avg(static_cast<double>(age_seconds) / 86400.0, count);
        if (key == "agedCount") return analysis::count(aged);
        if (key == "agedCost") return money(aged_cost);
        return {};
    }
};

// The caller picks the keys, so tables with different columns can share this; a key that figure
// does not know yields an empty figure.
json::object agg_row(const std::string& id, const std::string& name, const StockAgg& a,
                     const std::vector<std::string>& keys) {
    json::object o{{"id", id}, {"name", name}};
    for (const auto& k : keys) put(o, k.c_str(), a.figure(k));
    return o;
}

// Age buckets by whole business days since the stock start: 0–7, 8–15, 16–30, 31–60, 61–90, more.
constexpr long long kAgeLimits[] = {7, 15, 30, 60, 90};

}  // namespace

Result stock_tab(const Input& in, const Names& names) {
    // Accounts in stock now (not void, not sold): the engine's snapshot, aged past 30 whole days.
    const auto now = *svc::parse_iso(in.now);
    const std::int64_t today = svc::business_day_number(svc::unix_seconds(now));
    // Counts back in business days, not in spans of 24 hours from now: 0 gives the start of
    // today's business day, 30 the start of the day thirty days earlier.
    auto day_start = [&](long long days_ago) { return svc::business_day_start_seconds(today - days_ago); };
    StockAgg total;
    std::map<std::string, StockAgg> by_game;
    for (const auto& g : stock_snapshot(in.tx, in.filter, now, day_start(30))) {
        total.add(g);
        by_game[g.game_id].add(g);
    }
    const std::string in_stock =
        " FROM game_accounts a WHERE a.tenant_id = ? AND a.account_status <> '作废号' AND a.status <> '已售出'";
    // The age buckets: an account started on or after the start of the day `limit` days ago is at most that old.
    std::string age_case = "CASE";
    // The day starts go in first because their placeholders stand in the select list, ahead of the
    // tenant and the filter in the WHERE clause.
    std::vector<svc::Param> ap;
    for (std::size_t i = 0; i < std::size(kAgeLimits); ++i) {
        // The first matching branch wins, so the limits must rise. An account started 10 days ago
        // fails the 7-day test and passes the 15-day one, which gives bucket 1. A NULL stock_since
        // matches no branch and falls into the last bucket.
        age_case += " WHEN a.stock_since >= ? THEN " + std::to_string(i);
        ap.emplace_back(day_start(kAgeLimits[i]));
    }
    age_case += " ELSE " + std::to_string(std::size(kAgeLimits)) + " END";
    // Five age limits make six buckets, and the number computed in SQL is used directly as the
    // index. A change to kAgeLimits also needs this size, the age labels, the age ids and the row
    // loop below adjusted.
    std::vector<StockAgg> by_age(6), by_band(in.bands.size() + 2);
    long long sellable = 0;
    std::string asql = "SELECT " + age_case + ", " + kGroupSums + in_stock;
    ap.emplace_back(in.tenant);
    account_filter(in.filter, true, asql, ap);
    // GROUP BY 1 refers to the first selected expression, so the CASE and its parameters need not
    // be repeated.
    in.tx.each(asql + " GROUP BY 1", ap, [&](const svc::Row& r) {
        const Group g = group_of(r, 1);
        by_age[static_cast<std::size_t>(r.i64(0))].add(g);
        // Each account falls into exactly one age bucket, so adding up the buckets gives the whole
        // stock less the "问题号" accounts. Coverage uses this as its denominator.
        sellable += g.count - g.problem;
    });
    // The quote bands: [0, b1), [b1, b2), …, [bn, ∞) and "未填".
    std::string band_case = "CASE WHEN a.selling_cents IS NULL THEN " + std::to_string(in.bands.size() + 1);
    std::vector<svc::Param> bp;
    for (std::size_t i = 0; i < in.bands.size(); ++i) {
        // The NULL test stands first because an unpriced account would fail each comparison and
        // end in the top band. With limits 10000 and 50000, a quote of 10000 goes to band 1, 50000
        // to band 2 and a missing quote to 3. The limits must ascend.
        band_case += " WHEN a.selling_cents < ? THEN " + std::to_string(i);
        bp.emplace_back(in.bands[i]);
    }
    band_case += " ELSE " + std::to_string(in.bands.size()) + " END";
    std::string bsql = "SELECT " + band_case + ", " + kGroupSums + in_stock;
    bp.emplace_back(in.tenant);
    account_filter(in.filter, true, bsql, bp);
    in.tx.each(bsql + " GROUP BY 1", bp, [&](const svc::Row& r) {
        const auto i = static_cast<std::size_t>(r.i64(0));
        if (i < by_band.size()) by_band[i].add(group_of(r, 1));
    });
    // Sellable accounts (in stock, not "问题号") with a live store listing, per platform and on any.
    std::map<std::string, long long> listed;
    // Needs its own query, since the platform counts cannot be added up: an account listed on two
    // platforms counts once on each but only once here.
    long long listed_any = 0;
    const std::string live =
        " FROM account_listings l JOIN game_accounts a ON a.id = l.account_id AND a.tenant_id = l.tenant_id WHERE "
        "l.tenant_id = ? AND l.kind <> 'selection' AND l.withdrawn_at IS NULL AND l.review_result <> '审核被拒' AND "
        "a.account_status NOT IN ('作废号', '问题号') AND a.status <> '已售出'";
    std::vector<svc::Param> lp{in.tenant};
    std::string filter;
    // The condition text is built apart and its values are added to lp once, so both queries below
    // can use the same text and parameters.
    account_filter(in.filter, true, filter, lp);
    // DISTINCT keeps an account with several live listings on one platform from counting more than
    // once.
    for (const auto& r :
         in.tx.query("SELECT l.channel_id, COUNT(DISTINCT l.account_id)" + live + filter + " GROUP BY 1", lp))
        listed[r.str(0)] = r.i64(1);
    if (auto r = in.tx.query_one("SELECT COUNT(DISTINCT l.account_id)" + live + filter, lp)) listed_any = r->i64(0);

    Result r;
    auto card = [&](const char* key, const char* label, const char* help, const char* kind, bool inverse = false) {
        // The previous value is left empty because these figures describe the stock as it is now
        // and not a period.
        r.cards.push_back({key, label, help, kind, total.figure(key), {}, true, inverse});
    };
    card("stockCount", "在库数量", "当前在库的账号（含出售中，不含已售出和作废号）", "count");
    card("stockCost", "库存金额", "在库账号已填回收价的合计", "money");
    card("listedValue", "挂牌估值", "在库账号已填报价的合计", "money");
    card("expectedProfit", "预计毛利", "报价 − 回收价，两者都已填的在库账号", "money");
    card("avgAge", "平均库龄", "从入库到现在的天数平均", "days", true);
    card("agedCount", "超30天", "库龄超过 30 天的在库账号", "count", true);
    card("agedCost", "超30天资金", "库龄超过 30 天的在库账号的回收价合计", "money", true);

    const std::vector<std::string> age_keys{"stockCount", "stockCost", "listedValue"};
    std::vector<Column> age_cols{{"stockCount", "在库数量", "count", ""},
                                 {"stockCost", "库存金额", "money", ""},
                                 {"listedValue", "挂牌估值", "money", ""}};
    Table age{"age", "库龄分布", "", "", "库龄", age_cols};
    age.list = true;
    const char* const age_labels[] = {"7天内", "8–15天", "16–30天", "31–60天", "61–90天", "90天以上"};
    const char* const age_ids[] = {"0-7", "8-15", "16-30", "31-60", "61-90", "90+"};
    // All six buckets are written, so an age range without accounts shows up as a row of zeros.
    for (std::size_t i = 0; i < 6; ++i) age.rows.push_back(agg_row(age_ids[i], age_labels[i], by_age[i], age_keys));
    r.tables.push_back(std::move(age));

    Table coverage{"coverage",
                   "上架覆盖",
                   "",
                   "",
                   "平台",
                   {{"stockCount", "可售数", "count", "在库且不是问题号的账号"},
                    {"listedCount", "已上架", "count", "在该平台至少有一个在架商品的账号"},
                    {"coverageRate", "覆盖率", "rate", "已上架 ÷ 可售数"}}};
    coverage.list = true;
    // Copied into a vector so that the row for any platform can be placed after the channels,
    // which a sorted map would not allow.
    std::vector<std::pair<std::string, std::string>> platforms(names.channels.begin(), names.channels.end());
    platforms.emplace_back("", "任一平台");
    for (const auto& [code, name] : platforms) {
        // A platform without live listings is missing from the query result and gets 0.
        const long long n = code.empty() ? listed_any : listed.count(code) ? listed[code] : 0;
        // The rows share one denominator, so the platform rates can add up to more than the whole
        // when accounts are listed on several platforms.
        coverage.rows.push_back(
            row(code.empty() ? "any" : code, name,
                {{"stockCount", count(sellable)}, {"listedCount", count(n)}, {"coverageRate", rate(n, sellable)}}));
    }
    r.tables.push_back(std::move(coverage));

    const std::vector<std::string> game_keys{"stockCount", "stockCost", "listedValue", "avgAge"};
    Table game{"byGame",
               "按游戏",
               "",
               "",
               "游戏",
               {{"stockCount", "在库数量", "count", ""},
                {"stockCost", "库存金额", "money", ""},
                {"listedValue", "挂牌估值", "money", ""},
                {"avgAge", "平均库龄", "days", ""}}};
    game.default_sort = "stockCount";
    game.ranked = true;
    for (const auto& [id, a] : by_game) game.rows.push_back(agg_row(id, names.game(id), a, game_keys));
    r.tables.push_back(std::move(game));

    Table band{"byBand", "按报价段", "", "", "报价段", age_cols};
    band.list = true;
    const auto labels = band_labels(in.bands);
    for (std::size_t i = 0; i < by_band.size(); ++i) {
        // The last slot holds accounts without a quote and is shown only when there are some;
        // empty price ranges keep their row.
        if (i == by_band.size() - 1 && by_band[i].count == 0) continue;
        band.rows.push_back(agg_row("band-" + std::to_string(i), labels[i], by_band[i], age_keys));
    }
    r.tables.push_back(std::move(band));

    // The daily holdings written within the period, summed per day.
    std::string hsql =
        "SELECT h.day, SUM(h.stock_count), SUM(h.stock_cost_cents), SUM(h.listed_value_cents) FROM "
        "stat_daily_holdings h WHERE h.tenant_id = ? AND h.day >= ? AND h.day <= ?";
    // Both ends are whole days and are included, unlike the half-open time windows used for
    // listings and after-sale orders.
    std::vector<svc::Param> hp{in.tenant, in.cur.from, in.cur.to};
    if (in.filter.game_id) {
        hsql += " AND h.game_id = ?";
        hp.emplace_back(*in.filter.game_id);
    }
    if (in.filter.vendor_game_ids) {
        // The list opens with one literal, so the IN clause stays valid SQL even when there are no
        // ids to add.
        hsql += " AND h.game_id IN ('')";
        for (const auto& id : *in.filter.vendor_game_ids) {
            // Inserts just before the closing bracket, which must still be the last character of
            // hsql here. Each id adds one ", ?" and one parameter, so two ids give two
            // placeholders after the literal.
            hsql.insert(hsql.size() - 1, ", ?");
            hp.emplace_back(id);
        }
    }
    if (in.filter.employee_id) {
        hsql += " AND h.recovery_employee_id = ?";
        hp.emplace_back(*in.filter.employee_id);
    }
    // Grouping comes after the optional conditions. Days without a holdings row are absent from
    // the result and are not filled with zeros.
    hsql += " GROUP BY h.day ORDER BY h.day";
    json::array snaps;
    for (const auto& h : in.tx.query(hsql, hp)) {
        json::object o;
        o["date"] = h.str(0);
        o["stockCount"] = h.i64(1);
        o["stockCost"] = svc::Money::from_cents(h.i64(2)).str();
        o["listedValue"] = svc::Money::from_cents(h.i64(3)).str();
        snaps.push_back(std::move(o));
    }
    r.snapshots = std::move(snaps);
    return r;
}

}  // namespace orv::statistics::analysis
