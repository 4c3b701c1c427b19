// The stores tab: the stores in use, their live and new listings, and the deals
// made through each of them (a selection-page deal counts for "选号页").
#include "statistics/analysis.hpp"

namespace orv::statistics::analysis {

namespace {

// Store listings ("store" kind) per store: live now, or submitted within a window.
std::map<std::string, long long> listings_by_store(const Input& in, const Window* w) {
    std::string sql =
        "SELECT l.store_id, COUNT(*) FROM account_listings l JOIN game_accounts a ON a.id = l.account_id AND "
        "a.tenant_id = l.tenant_id WHERE l.tenant_id = ? AND l.kind = 'store'";
    std::vector<svc::Param> params{in.tenant};
    // The pointer chooses between two questions: with a window, listings submitted from its start
    // up to but not including its end; with null, listings that are live now whatever their date.
    if (w) {
        // A listing without a submission time is dated by its creation.
        sql += " AND COALESCE(l.submitted_at, l.created_at) >= ? AND COALESCE(l.submitted_at, l.created_at) < ?";
        params.emplace_back(w->start);
        params.emplace_back(w->end);
    } else {
        sql += " AND l.withdrawn_at IS NULL AND l.review_result <> '审核被拒'";
    }
    // The filter extends the WHERE clause, so it has to run before GROUP BY is appended and after
    // the window's values are in params.
    account_filter(in.filter, true, sql, params);
    sql += " GROUP BY l.store_id";
    std::map<std::string, long long> out;
    for (const auto& r : in.tx.query(sql, params)) out[r.str(0)] = r.i64(1);
    return out;
}

long long sum(const std::map<std::string, long long>& m) {
    long long n = 0;
    for (const auto& [_, v] : m) n += v;
    return n;
}

// days and days_n cover only deals whose listing time is usable, so they are kept apart from the
// number of deals in sales.
struct StoreAgg {
    SalesAgg sales;
    double days = 0;
    long long days_n = 0;
};

}  // namespace

Result stores_tab(const Input& in, const Names& names) {
    const auto cur = completed_sales(in.tx, in.tenant, in.cur, in.filter);
    const auto prev = completed_sales(in.tx, in.tenant, in.prev, in.filter);
    SalesAgg now_total, prev_total;
    std::map<std::string, StoreAgg> by_store;
    for (const auto& s : cur) {
        now_total.add(s);
        auto& a = by_store[store_key(s)];
        a.sales.add(s);
        // A deal for which no day count can be worked out still counts as a sale but stays out of
        // the average. Deals of 2 and 4 days plus one unknown give 6 days over 2, not over 3.
        if (auto d = whole_days(s.listing_start, s.completed_at)) {
            a.days += static_cast<double>(*d);
            ++a.days_n;
        }
    }
    for (const auto& s : prev) prev_total.add(s);
    const auto live = listings_by_store(in, nullptr);
    const auto fresh = listings_by_store(in, &in.cur);
    const auto fresh_prev = listings_by_store(in, &in.prev);
    // Counts by tenant alone, so the filter that narrows the deals and listings does not change
    // the number of stores in use.
    auto in_use =
        in.tx.query_one("SELECT COUNT(*) FROM channel_accounts WHERE tenant_id = ? AND enabled = 1", {in.tenant});

    // Figures the report shares come from the engine.
    const DayFlows now_flows = period_flows(in, in.q), prev_flows = period_flows(in, in.prev_q);
    Result r;
    // This card and the next describe the present state, so they carry no previous value.
    r.cards.push_back(
        {"storeCount", "在用店铺", "当前启用的店铺", "count", count(in_use ? in_use->i64(0) : 0), {}, true, false});
    r.cards.push_back(
        {"liveListings", "在架商品", "店铺当前未下架、未被拒的商品", "count", count(sum(live)), {}, true, false});
    r.cards.push_back({"newListings", "新上架", "本期提交到店铺的商品", "count", count(sum(fresh)),
                       count(sum(fresh_prev)), false, false});
    // The optional is dereferenced without the fallback that the sales tab has, so a key used this
    // way must be one that flow_figure answers for both periods.
    r.cards.push_back({"salesCount", "成交单数", "本期完成的销售单", "count", *flow_figure(now_flows, "salesCount"),
                       *flow_figure(prev_flows, "salesCount"), false, false});
    r.cards.push_back({"salesAmount", "销售额", "已确定出售价的成交金额合计", "money",
                       *flow_figure(now_flows, "salesAmount"), *flow_figure(prev_flows, "salesAmount"), false, false});
    // Fees are summed from the deals themselves, for both periods.
    r.cards.push_back({"platformFees", "平台佣金", "本期成交单的平台佣金合计", "money",
                       now_total.figure("platformFees"), prev_total.figure("platformFees"), false, true});

    Table t{"stores",
            "店铺表现",
            "",
            "",
            "店铺",
            {{"platform", "平台", "text", ""},
             {"liveListings", "在架商品", "count", "当前未下架、未被拒的商品"},
             {"newListings", "新上架", "count", "本期提交的商品"},
             {"salesCount", "成交单数", "count", ""},
             {"salesAmount", "销售额", "money", ""},
             {"grossProfit", "毛利", "money", "出售价 − 回收价，两者都已知的单子"},
             {"platformFees", "平台佣金", "money", ""},
             {"avgDaysToSale", "平均成交天数", "days", "从商品提交到成交的整天数平均"}}};
    t.default_sort = "salesAmount";
    t.ranked = true;
    // Uses find because the maps are const and operator[] would have to insert; a store without
    // listings gives 0.
    auto value = [](const std::map<std::string, long long>& m, const std::string& k) {
        auto it = m.find(k);
        return it == m.end() ? 0LL : it->second;
    };
    // Rows start in the order of store_order, followed by the selection page if it had deals, and
    // then by stores that had deals but are not in that order, sorted by id. Listings alone do not
    // add a store to the rows.
    std::vector<std::string> ids = names.store_order;
    if (by_store.count(kSelection)) ids.emplace_back(kSelection);
    for (const auto& [id, _] : by_store)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    for (const auto& id : ids) {
        const StoreAgg empty;
        auto it = by_store.find(id);
        // Both branches are existing objects, so the reference binds without a copy; empty lives
        // until the row is built and supplies zeros for a store without deals.
        const StoreAgg& a = it == by_store.end() ? empty : it->second;
        // The id stands in for a store without a known name.
        std::string name = id == kSelection ? kSelectionName : id;
        std::string platform = id == kSelection ? kSelectionName : "";
        if (auto n = names.stores.find(id); n != names.stores.end()) name = n->second;
        if (auto p = names.store_platforms.find(id); p != names.store_platforms.end()) {
            auto c = names.channels.find(p->second);
            // A platform code without a channel name is shown as the code itself.
            platform = c == names.channels.end() ? p->second : c->second;
        }
        // Values are matched to the columns above by key. Deal figures come from the aggregate,
        // while the two listing counts are looked up by store id.
        t.rows.push_back(row(id, name,
                             {{"platform", text(platform)},
                              {"liveListings", count(value(live, id))},
                              {"newListings", count(value(fresh, id))},
                              {"salesCount", a.sales.figure("salesCount")},
                              {"salesAmount", a.sales.figure("salesAmount")},
                              {"grossProfit", a.sales.figure("grossProfit")},
                              {"platformFees", a.sales.figure("platformFees")},
                              {"avgDaysToSale", days_avg(a.days, a.days_n)}}));
    }
    r.tables.push_back(std::move(t));
    return r;
}

}  // namespace orv::statistics::analysis
