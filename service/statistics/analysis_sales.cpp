// The sales tab: deals of the period against the previous one, what they were
// made of (games, stores, platforms, price bands, salespeople) and when they
// happen by weekday and Beijing hour.
#include "statistics/analysis.hpp"

#include "core/util.hpp"

namespace orv::statistics::analysis {

namespace {

// These keys decide which figures agg_row writes into a row, and sales_columns declares the
// headings for the same keys. A new figure has to be added in both places, or the table gets a
// heading without values or values without a heading.
const std::vector<std::string> kColumns{"salesCount",  "salesAmount",     "avgSale",
                                        "grossProfit", "grossProfitRate", "avgTurnoverDays"};

std::vector<Column> sales_columns() {
    return {{"salesCount", "成交单数", "count", "本期完成的销售单（含之后退款的）"},
            {"salesAmount", "销售额", "money", "已确定出售价的成交金额合计"},
            {"avgSale", "平均成交价", "money", "销售额 ÷ 已确定出售价的单数"},
            {"grossProfit", "毛利", "money", "出售价 − 回收价，两者都已知的单子"},
            {"grossProfitRate", "毛利率", "rate", "毛利 ÷ 对应单子的出售价"},
            {"avgTurnoverDays", "平均周转天数", "days", "从入库到成交的天数平均"}};
}

json::object agg_row(const std::string& id, const std::string& name, const SalesAgg& a) {
    json::object o{{"id", id}, {"name", name}};
    for (const auto& k : kColumns) put(o, k.c_str(), a.figure(k));
    return o;
}

// Builds one table of the "mix" section from a finished map. Rows come out in id order because the
// map is sorted; default_sort and ranked only mark how the table is to be shown.
Table grouped(const char* key, const char* title, const char* name_label, const std::map<std::string, SalesAgg>& by,
              const std::function<std::string(const std::string&)>& name_of) {
    Table t{key, title, "mix", "成交构成", name_label, sales_columns()};
    t.default_sort = "salesAmount";
    t.ranked = true;
    for (const auto& [id, a] : by) t.rows.push_back(agg_row(id, name_of(id), a));
    return t;
}

}  // namespace

Result sales_tab(const Input& in, const Names& names) {
    const auto cur = completed_sales(in.tx, in.tenant, in.cur, in.filter);
    const auto prev = completed_sales(in.tx, in.tenant, in.prev, in.filter);
    SalesAgg now_total, prev_total;
    for (const auto& s : cur) now_total.add(s);
    for (const auto& s : prev) prev_total.add(s);

    // Figures the report shares come from the engine; the others from the deals themselves.
    const DayFlows now_flows = period_flows(in, in.q), prev_flows = period_flows(in, in.prev_q);
    Result r;
    // Each period falls back on its own: a key that flow_figure does not answer for a period is
    // taken from the sums over that period's deals.
    auto card = [&](const char* key, const char* label, const char* help, const char* kind, bool inverse = false) {
        auto value = flow_figure(now_flows, key), previous = flow_figure(prev_flows, key);
        r.cards.push_back({key, label, help, kind, value ? *value : now_total.figure(key),
                           previous ? *previous : prev_total.figure(key), false, inverse});
    };
    card("salesCount", "成交单数", "本期完成的销售单，含之后退款的", "count");
    card("salesAmount", "销售额", "已确定出售价的成交金额合计；待确认价格的单子只计单数", "money");
    card("avgSale", "平均成交价", "销售额 ÷ 已确定出售价的单数", "money");
    card("grossProfit", "毛利", "出售价 − 回收价，只计两者都已知的单子，未扣平台费用", "money");
    card("grossProfitRate", "毛利率", "毛利 ÷ 对应单子的出售价", "rate");
    card("avgTurnoverDays", "平均周转天数", "从入库到成交的整天数平均，越短越好", "days", true);

    std::map<std::string, SalesAgg> by_game, by_store, by_platform, by_seller;
    std::map<std::string, std::string> seller_names;
    // One slot per band limit, one for the open top band and one for deals without a price. Two
    // limits give four slots: 0 to 2 are price ranges and 3 is "未填".
    std::vector<SalesAgg> by_band(in.bands.size() + 2);
    std::array<std::array<long long, 24>, 7> heat{};
    for (const auto& s : cur) {
        by_game[s.game_id].add(s);
        const std::string store = store_key(s);
        by_store[store].add(s);
        // The platform is settled in steps: selection-page deals form their own group, other deals
        // use their own channel, and only a deal without a channel takes the platform of its
        // store. If that lookup fails too, the deal is still counted under an empty code.
        std::string platform = store == kSelection ? std::string(kSelection) : s.channel_id;
        if (platform.empty()) {
            auto it = names.store_platforms.find(s.store_id);
            if (it != names.store_platforms.end()) platform = it->second;
        }
        by_platform[platform].add(s);
        // Deals without a salesperson are left out here, so the seller table can add up to less
        // than the other tables.
        if (!s.operator_id.empty()) {
            by_seller[s.operator_id].add(s);
            // emplace keeps the first name met for an id; later deals with another spelling do not
            // change it.
            seller_names.emplace(s.operator_id, s.operator_name);
        }
        by_band[band_of(in.bands, s.price)].add(s);
        if (auto t = svc::parse_iso(s.completed_at)) {
            const long long local = svc::unix_seconds(*t) + 8 * 3600;
            // Integer division truncates toward zero, so times before 1970 need this floor form.
            // For local = -1 it gives day -1 and then hour 23, where plain division would give day
            // 0 and a negative remainder.
            const long long day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
            const int hour = static_cast<int>((local - day * 86400) / 3600);
            // Monday is index 0. Day 0 gives 3, a Thursday, and day 4 gives 14 % 7 = 0, a Monday;
            // the added 7 keeps negative days in range.
            const int weekday = static_cast<int>(((day % 7) + 7 + 3) % 7);  // 1970-01-01 was a Thursday
            ++heat[weekday][hour];
        }
    }
    r.heatmap = heat;

    r.tables.push_back(
        grouped("byGame", "按游戏", "游戏", by_game, [&](const std::string& id) { return names.game(id); }));
    r.tables.push_back(grouped("byStore", "按店铺", "店铺", by_store, [&](const std::string& id) {
        if (id == kSelection) return std::string(kSelectionName);
        auto it = names.stores.find(id);
        return it == names.stores.end() ? id : it->second;
    }));
    // Every platform row is there, also without deals.
    for (const auto& [code, _] : names.channels) by_platform[code];
    // operator[] adds a zero aggregate only where the key is absent, so groups with deals keep
    // their sums. It has to run before grouped reads the map.
    by_platform[kSelection];
    r.tables.push_back(grouped("byPlatform", "按平台", "平台", by_platform, [&](const std::string& id) {
        if (id == kSelection) return std::string(kSelectionName);
        auto it = names.channels.find(id);
        return it == names.channels.end() ? id : it->second;
    }));

    Table band{"byBand", "按价位段", "", "", "价位段", sales_columns()};
    band.list = true;
    const auto labels = band_labels(in.bands);
    for (std::size_t i = 0; i < by_band.size(); ++i) {
        if (i == by_band.size() - 1 && by_band[i].count == 0) continue;  // "未填" only when it has deals
        band.rows.push_back(agg_row("band-" + std::to_string(i), labels[i], by_band[i]));
    }
    r.tables.push_back(std::move(band));

    Table seller{"bySeller", "按销售人员", "", "", "人员", sales_columns()};
    seller.default_sort = "salesAmount";
    seller.ranked = true;
    // by_seller and seller_names are filled in the same branch above, so the name lookup finds an
    // entry for each id.
    for (const auto& [id, a] : by_seller) seller.rows.push_back(agg_row(id, names.employee(id, seller_names[id]), a));
    r.tables.push_back(std::move(seller));
    return r;
}

}  // namespace orv::statistics::analysis
