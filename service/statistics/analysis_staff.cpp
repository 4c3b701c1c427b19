// The staff tab: per person, the accounts they bought in (as the recovery
// employee), the deals they made (as the salesperson) and the after-sale
// orders that came back on their work.
#include "statistics/analysis.hpp"

namespace orv::statistics::analysis {

namespace {

// One person can hold both roles, so purchases, deals and after-sale orders are gathered under one
// id. The name comes from deals alone and stays empty for someone who only bought accounts in.
struct Person {
    long long recovery = 0, recovery_cost = 0, after_sale = 0;
    SalesAgg sales;
    std::string name;
    // Wider than the head count in Totals::staff: an after-sale order alone is enough for a table
    // row.
    bool active() const { return recovery > 0 || sales.count > 0 || after_sale > 0; }
};

struct Totals {
    std::map<std::string, Person> people;
    DayFlows flows;  // the engine's figures the report shares
    // People who only have after-sale orders are not counted. With three people who bought or sold
    // and a fourth who only got an order back, the card shows 3 while the table has four rows.
    long long staff() const {
        long long n = 0;
        for (const auto& [id, p] : people)
            if (p.recovery > 0 || p.sales.count > 0) ++n;
        return n;
    }
    // The two head-count figures are worked out from people; other keys go to the engine's flows,
    // and a key unknown there gives an empty figure.
    Figure figure(const std::string& key) const {
        if (key == "staffCount") return count(staff());
        if (key == "perCapitaSales") return money_avg(flows.sales_cents, staff());
        return flow_figure(flows, key).value_or(Figure{});
    }
};

// Merges up to three sources into one map keyed by employee id. A person is created by the first
// record that names them, so the order of the sources does not affect the counts.
Totals gather(const Input& in, const StatisticsQuery& q, const Window& w, bool with_after_sale) {
    Totals t;
    t.flows = period_flows(in, q);
    for (const auto& f : recoveries(in.tx, in.tenant, w, in.filter)) {
        if (f.voided || f.employee_id.empty()) continue;
        auto& p = t.people[f.employee_id];
        ++p.recovery;
        // An account without a known cost still counts as a recovery but adds nothing to the cost
        // sum.
        if (f.cost) p.recovery_cost += *f.cost;
    }
    for (const auto& s : completed_sales(in.tx, in.tenant, w, in.filter)) {
        if (s.operator_id.empty()) continue;
        auto& p = t.people[s.operator_id];
        p.sales.add(s);
        // The first non-empty name wins, since later deals only fill a name that is still missing.
        if (p.name.empty()) p.name = s.operator_name;
    }
    if (with_after_sale) {
        // An after-sale order of a sale counts for its salesperson, one of a recovery for the recovery employee.
        std::string sql =
            "SELECT CASE WHEN o.type = '销售售后' THEN COALESCE(s.operator_id, '') ELSE a.recovery_employee_id END "
            "FROM after_sale_orders o JOIN game_accounts a ON a.id = o.account_id AND a.tenant_id = o.tenant_id "
            "LEFT JOIN account_sales s ON s.id = o.sale_id AND s.tenant_id = o.tenant_id WHERE o.tenant_id = ? AND "
            "o.created_at >= ? AND o.created_at < ?";
        // The values follow the order of the placeholders: tenant, start, end. account_filter then
        // extends the SQL and the parameters together, so it has to come after these three.
        std::vector<svc::Param> params{in.tenant, w.start, w.end};
        account_filter(in.filter, false, sql, params);
        for (const auto& r : in.tx.query(sql, params)) {
            const std::string id = r.str(0);
            if (id.empty()) continue;
            // The person an order counts for is known only after the CASE is evaluated, so the
            // employee filter is applied to the result: the id must be the filtered employee or be
            // accepted by is_seller.
            if (in.filter.employee_id && id != *in.filter.employee_id && !is_seller(in.filter, id)) continue;
            ++t.people[id].after_sale;
        }
    }
    return t;
}

}  // namespace

Result staff_tab(const Input& in, const Names& names) {
    const Totals cur = gather(in, in.q, in.cur, true);
    // After-sale orders appear only in the table, which covers the current period, so that query
    // is skipped for the previous one.
    const Totals prev = gather(in, in.prev_q, in.prev, false);
    Result r;
    auto card = [&](const char* key, const char* label, const char* help, const char* kind) {
        r.cards.push_back({key, label, help, kind, cur.figure(key), prev.figure(key), false, false});
    };
    card("staffCount", "参与人员", "本期有收号或成交的人员", "count");
    card("recoveryCount", "回收", "本期入库的账号，不含已作废的", "count");
    card("salesCount", "成交", "本期完成的销售单", "count");
    card("salesAmount", "销售额", "已确定出售价的成交金额合计", "money");
    card("grossProfit", "毛利", "出售价 − 回收价，两者都已知的单子", "money");
    card("perCapitaSales", "人均销售额", "销售额 ÷ 参与人员", "money");

    Table t{"staff",
            "人员绩效",
            "",
            "",
            "人员",
            {{"recoveryCount", "回收", "count", "本期入库的账号（按回收人员）"},
             {"recoveryCost", "回收价合计", "money", ""},
             {"salesCount", "成交", "count", "本期完成的销售单（按出售人）"},
             {"salesAmount", "销售额", "money", ""},
             {"grossProfit", "毛利", "money", ""},
             {"avgTurnoverDays", "平均周转天数", "days", "从入库到成交的整天数平均"},
             {"afterSaleCount", "售后单", "count", "本期新增、落在其收号或成交上的售后单"}}};
    t.default_sort = "salesAmount";
    t.ranked = true;
    for (const auto& [id, p] : cur.people) {
        if (!p.active()) continue;
        // The row keys must match the column keys declared above. The name gathered from deals is
        // passed along with the id and may be empty.
        t.rows.push_back(row(id, names.employee(id, p.name),
                             {{"recoveryCount", count(p.recovery)},
                              {"recoveryCost", money(p.recovery_cost)},
                              {"salesCount", count(p.sales.count)},
                              {"salesAmount", money(p.sales.amount)},
                              {"grossProfit", money(p.sales.gross)},
                              {"avgTurnoverDays", p.sales.figure("avgTurnoverDays")},
                              {"afterSaleCount", count(p.after_sale)}}));
    }
    r.tables.push_back(std::move(t));
    return r;
}

}  // namespace orv::statistics::analysis
