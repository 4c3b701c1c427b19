// The recovery tab: accounts bought in during the period (by their 收号时间),
// what they cost, where they came from and who bought them.
#include "statistics/analysis.hpp"

namespace orv::statistics::analysis {

namespace {

// Totals of a group of accounts. Voided accounts are counted apart and add nothing to the other
// figures.
struct RecoveryAgg {
    long long count = 0, known = 0, cost = 0, voided = 0;
    void add(const RecoveryFact& f) {
        if (f.voided) {
            ++voided;
            return;
        }
        ++count;
        // An account without a cost counts as recovered but stays out of the average. Costs of
        // 10000, 20000 and none give count 3, known 2, an average of 15000 and a known rate of
        // 2/3.
        if (f.cost) {
            ++known;
            cost += *f.cost;
        }
    }
    Figure figure(const std::string& key) const {
        // The qualified name is needed because the member count hides the function count inside
        // this struct.
        if (key == "recoveryCount") return analysis::count(count);
        if (key == "recoveryCost") return money(cost);
        if (key == "avgRecoveryCost") return money_avg(cost, known);
        if (key == "costKnownRate") return rate(known, count);
        if (key == "voidedCount") return analysis::count(voided);
        return {};
    }
};

// agg_row writes the cells by these keys and columns() declares them, so the two lists must stay
// in step. voidedCount is left out because it appears only as a card.
const std::vector<std::string> kColumns{"recoveryCount", "recoveryCost", "avgRecoveryCost", "costKnownRate"};

std::vector<Column> columns() {
    return {{"recoveryCount", "收号数量", "count", "本期入库的账号，不含已作废的"},
            {"recoveryCost", "回收价合计", "money", "已填回收价的合计"},
            {"avgRecoveryCost", "平均回收价", "money", "回收价合计 ÷ 已填回收价的账号数"},
            {"costKnownRate", "回收价完整率", "rate", "已填回收价的账号占比"}};
}

json::object agg_row(const std::string& id, const std::string& name, const RecoveryAgg& a) {
    json::object o{{"id", id}, {"name", name}};
    for (const auto& k : kColumns) put(o, k.c_str(), a.figure(k));
    return o;
}

// Rows of the accounts that still count (void ones only show in the card).
Table table_of(const char* key, const char* title, const char* group, const char* name_label,
               const std::map<std::string, RecoveryAgg>& by,
               const std::function<std::string(const std::string&)>& name_of) {
    // A table with a group key also gets the group title; an empty key leaves both blank.
    Table t{key, title, group, *group ? "收号来源" : "", name_label, columns()};
    t.default_sort = "recoveryCount";
    t.ranked = true;
    // A channel, employee or game whose accounts were all voided still has a map entry, with count
    // 0, and gets no row.
    for (const auto& [id, a] : by)
        if (a.count > 0) t.rows.push_back(agg_row(id.empty() ? std::string(kUnfilled) : id, name_of(id), a));
    return t;
}

}  // namespace

// Sums both periods for the cards, then splits the current one by channel, employee, game and cost
// band in a single pass.
Result recovery_tab(const Input& in, const Names& names) {
    const auto cur = recoveries(in.tx, in.tenant, in.cur, in.filter);
    const auto prev = recoveries(in.tx, in.tenant, in.prev, in.filter);
    RecoveryAgg now_total, prev_total;
    for (const auto& f : cur) now_total.add(f);
    for (const auto& f : prev) prev_total.add(f);

    // Figures the report shares come from the engine.
    const DayFlows now_flows = period_flows(in, in.q), prev_flows = period_flows(in, in.prev_q);
    Result r;
    auto card = [&](const char* key, const char* label, const char* help, const char* kind, bool inverse = false) {
        // The engine's figure is used when flow_figure has one for the key, otherwise the tab's
        // own total. The choice is made separately for the current and the previous value.
        auto value = flow_figure(now_flows, key), previous = flow_figure(prev_flows, key);
        r.cards.push_back({key, label, help, kind, value ? *value : now_total.figure(key),
                           previous ? *previous : prev_total.figure(key), false, inverse});
    };
    card("recoveryCount", "收号数量", "本期入库的账号，按收号时间，不含已作废的", "count");
    card("recoveryCost", "回收价合计", "已填回收价的合计，未填的不按 0 计", "money");
    card("avgRecoveryCost", "平均回收价", "回收价合计 ÷ 已填回收价的账号数", "money");
    card("costKnownRate", "回收价完整率", "已填回收价的账号占收号数量的比例", "rate");
    card("voidedCount", "已作废", "本期入库、现在已作废的账号", "count", true);

    std::map<std::string, std::string> channel_names;
    for (const auto& row : in.tx.query(
             "SELECT id, label FROM dictionary_items WHERE tenant_id = ? AND type = 'recovery_channel'", {in.tenant}))
        channel_names[row.str(0)] = row.str(1);

    std::map<std::string, RecoveryAgg> by_channel, by_employee, by_game;
    // band_of supplies the index, so its results must stay below the number of bounds plus 2.
    std::vector<RecoveryAgg> by_band(in.bands.size() + 2);
    for (const auto& f : cur) {
        by_channel[f.channel_id].add(f);
        by_employee[f.employee_id].add(f);
        by_game[f.game_id].add(f);
        // Voided accounts are kept out here, whereas the three maps take them in and rely on
        // RecoveryAgg and table_of to leave them out of the rows.
        if (!f.voided) by_band[band_of(in.bands, f.cost)].add(f);
    }
    // An id that is missing from the dictionary is shown as it stands, so its accounts do not
    // vanish from the table.
    r.tables.push_back(table_of("byChannel", "按收号渠道", "source", "渠道", by_channel, [&](const std::string& id) {
        if (id.empty()) return std::string(kUnfilled);
        auto it = channel_names.find(id);
        return it == channel_names.end() ? id : it->second;
    }));
    r.tables.push_back(table_of("byEmployee", "按回收人员", "source", "人员", by_employee, [&](const std::string& id) {
        return id.empty() ? std::string(kUnfilled) : names.employee(id);
    }));
    r.tables.push_back(
        table_of("byGame", "按游戏", "", "游戏", by_game, [&](const std::string& id) { return names.game(id); }));

    // Built directly instead of through table_of, because the bands keep their own order and empty
    // ones are shown.
    Table band{"byBand", "按回收价段", "", "", "回收价段", columns()};
    band.list = true;
    band.cost_dimension = true;
    const auto labels = band_labels(in.bands);
    for (std::size_t i = 0; i < by_band.size(); ++i) {
        // The last slot gets a row only if it holds accounts; the other bands appear even at zero.
        // The index is used for labels too, so band_labels must yield a label for each row
        // written.
        if (i == by_band.size() - 1 && by_band[i].count == 0) continue;
        band.rows.push_back(agg_row("band-" + std::to_string(i), labels[i], by_band[i]));
    }
    r.tables.push_back(std::move(band));
    return r;
}

}  // namespace orv::statistics::analysis
