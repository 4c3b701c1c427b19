// The after-sale and finance tab: after-sale orders, refunds and compensation,
// the period's profit and loss against the previous period, what is still to be
// paid or received, and the settle status of the period's orders.
#include "statistics/analysis.hpp"

namespace orv::statistics::analysis {

namespace {

// Orders of the window whose person (the sale's salesperson, else the recovery employee) passes the filter.
std::string order_sql(const Input& in, const char* time_col, std::vector<svc::Param>& params, const Window& w) {
    // The rows are read by position later on: 0 type, 1 status, 2 plan, 3 reason id, 4 reason
    // label, 5 refund, 6 compensation. Reason::add and the two loops that fill the reason and plan
    // maps depend on this order, so a new column belongs at the end. time_col is pasted into the
    // text as a column name, not bound, so callers pass a literal such as "created_at".
    std::string sql =
        std::string(
            "SELECT o.type, o.status, o.plan, o.reason_id, o.reason_label, o.refund_cents, o.compensation_cents FROM "
            "after_sale_orders o JOIN game_accounts a ON a.id = o.account_id AND a.tenant_id = o.tenant_id LEFT JOIN "
            "account_sales s ON s.id = o.sale_id AND s.tenant_id = o.tenant_id WHERE o.tenant_id = ? AND o.") +
        time_col + " >= ? AND o." + time_col + " < ?";
    // Assigning replaces whatever the vector held, so a caller can use the same one for a second
    // query. The values follow the placeholders: tenant, start (included), end (excluded), then
    // those of the filters.
    params = {in.tenant, w.start, w.end};
    account_filter(in.filter, false, sql, params);
    // Which person counts depends on the order's type: a "销售售后" order is matched by the seller
    // condition, the other types by the account's recovery employee. The LEFT JOIN above keeps
    // orders without a sale in reach of the second branch.
    if (in.filter.employee_id) {
        sql += " AND ((o.type = '销售售后'" + in.filter.seller_sql(params) +
               ") OR (o.type <> '销售售后' AND a.recovery_employee_id = ?))";
        // This id belongs to the last placeholder of the condition. seller_sql is handed params
        // while the text is being built, so the push has to come after that statement to keep
        // values and placeholders in step.
        params.emplace_back(*in.filter.employee_id);
    }
    return sql;
}

// What one window contributes to the cards and the profit and loss table. after_sale_tab builds
// two of them, current and previous, and compares them field by field.
struct Period {
    long long created = 0, handled = 0;
    SalesAgg sales;
    DayFlows flows;  // the engine's figures the report shares
};

// q and w must describe the same period: the window drives the order counts and the sales, the
// query drives the engine's flows. The tab pairs in.q with in.cur and in.prev_q with in.prev.
Period period_of(const Input& in, const StatisticsQuery& q, const Window& w) {
    Period p;
    std::vector<svc::Param> params;
    auto sql = order_sql(in, "created_at", params, w);
    p.created = static_cast<long long>(in.tx.query(sql, params).size());
    // Handled orders are picked by their handling time, not their creation time, so an order
    // opened last period and closed in this one counts here but not in created. The extra
    // condition can simply be appended because order_sql ends inside its WHERE clause and this
    // text binds no value.
    sql = order_sql(in, "handled_at", params, w) + " AND o.status = '已处理'";
    p.handled = static_cast<long long>(in.tx.query(sql, params).size());
    for (const auto& s : completed_sales(in.tx, in.tenant, w, in.filter)) p.sales.add(s);
    p.flows = period_flows(in, q);
    return p;
}

// Profit and loss lines: key, label, cents (absent when the line has no value).
std::optional<long long> pl_value(const Period& p, const std::string& key) {
    // Sales amount, profits, refunds, compensation and cash flow are taken from the engine's
    // flows, while cost and the three fees are summed from the completed sales. The keys must
    // match those of the lines array in after_sale_tab.
    if (key == "salesAmount") return p.flows.sales_cents;
    if (key == "salesCost") return p.sales.cost;
    if (key == "platformFees") return p.sales.platform_fees;
    if (key == "consignmentFees") return p.sales.consignment_fees;
    if (key == "insuranceFees") return p.sales.insurance_fees;
    if (key == "grossProfit") return p.flows.gross_cents;
    if (key == "netProfit") return p.flows.net_cents;
    if (key == "refundAmount") return p.flows.refund_cents;
    if (key == "compensationAmount") return p.flows.compensation_cents;
    if (key == "cashflow") return p.flows.cashflow_cents();
    // A key that is not listed here leaves the row's current, previous and change cells empty
    // instead of showing a zero.
    return std::nullopt;
}

// Σ max(0, cost − paid) of recovery orders (alias a; rows without a cost counted by the caller's WHERE).
constexpr const char* kRecoveryUnsettled =
    "COALESCE(SUM(CASE WHEN a.cost_cents > a.recovery_paid_cents THEN a.cost_cents - a.recovery_paid_cents ELSE 0 "
    "END), 0)";
// Σ max(0, payable − paid) of sales orders (alias s): payable = price − the seller's fees − refunds, at least 0,
// for a known price that is not "待确认".
#define ORV_PAYABLE                                                                                         \
    "(s.sale_cents - COALESCE(s.platform_fee_cents, 0) - COALESCE(s.consignment_fee_cents, 0) - CASE WHEN " \
    "s.insured = 1 AND s.insurance_payer = '卖家' THEN COALESCE(s.insurance_fee_cents, 0) ELSE 0 END - "  \
    "s.refunded_cents)"
// The payable expression is pasted twice because SQL needs it both in the test and in the result.
// Example: price 100000, platform fee 5000, seller-paid insurance 2000 and refunds 10000 give
// 83000 payable; with 50000 paid, 33000 is outstanding, and with 90000 paid the order adds 0
// instead of reducing the sum. The outer COALESCE turns a sum over no rows into 0.
constexpr const char* kSalesUnsettled =
    "COALESCE(SUM(CASE WHEN s.sale_cents IS NULL OR s.price_status = '待确认' THEN 0 WHEN " ORV_PAYABLE
    " > s.paid_cents THEN " ORV_PAYABLE " - s.paid_cents ELSE 0 END), 0)";
#undef ORV_PAYABLE

// The position in this array is the index into by[] and the order of the rows in the settle table.
// Adding a status means changing the literal 4 in settle_index, in by[] and in the row loop too.
const char* const kSettle[] = {"待结算", "部分结算", "已结算", "超额结算"};

// Turns a stored status into its slot by comparing the text. A status that matches none of the
// four lands in slot 0 as well, so the result is a valid index for by[].
std::size_t settle_index(const std::string& s) {
    for (std::size_t i = 0; i < 4; ++i)
        if (s == kSettle[i]) return i;
    return 0;  // absent counts as "待结算"
}

}  // namespace

// Loads both periods first, then the present balances, and fills the result in display order: six
// cards, then the profit and loss, settle status, reason and plan tables. Only the cards and the
// profit and loss table use the previous period; the other tables cover the current one.
Result after_sale_tab(const Input& in, const Names&) {
    const Period cur = period_of(in, in.q, in.cur);
    const Period prev = period_of(in, in.prev_q, in.prev);

    // What is still owed now: recovery orders (cost − paid) and sales orders (payable − paid).
    const std::string recovery_from =
        " FROM game_accounts a WHERE a.tenant_id = ? AND a.cost_cents IS NOT NULL AND a.account_status <> '作废号'";
    // Shared by the balance query and the settle status query. It ends inside the WHERE clause
    // with one placeholder, so the tenant must be the first bound value, and further conditions
    // start with AND.
    const std::string sales_from =
        " FROM account_sales s JOIN game_accounts a ON a.id = s.account_id AND a.tenant_id = s.tenant_id WHERE "
        "s.tenant_id = ? AND s.status IN ('已完成', '已退款')";
    // Both sales queries narrow their rows through this one helper, so the card and the table
    // apply the same account and seller filters. It appends text and values together, which means
    // it must run after the values of earlier placeholders are in the vector.
    auto sales_filter = [&](std::string& sql, std::vector<svc::Param>& params) {
        account_filter(in.filter, false, sql, params);
        seller_filter(in.filter, sql, params);
    };
    long long recovery_unsettled = 0, sales_unsettled = 0;
    {
        // Neither of these two queries has a time condition: they add up everything outstanding at
        // present, whatever period was asked for.
        std::string sql = std::string("SELECT ") + kRecoveryUnsettled + recovery_from;
        std::vector<svc::Param> params{in.tenant};
        account_filter(in.filter, true, sql, params);
        if (auto x = in.tx.query_one(sql, params)) recovery_unsettled = x->i64(0);
        std::string ssql = std::string("SELECT ") + kSalesUnsettled + sales_from;
        std::vector<svc::Param> sp{in.tenant};
        sales_filter(ssql, sp);
        if (auto x = in.tx.query_one(ssql, sp)) sales_unsettled = x->i64(0);
    }

    Result r;
    // Handles the cards that have a figure for both periods. The fixed false is the flag that the
    // two balance cards below set to true; inverse is set for new orders, refunds and
    // compensation, but not for handled orders.
    auto card = [&](const char* key, const char* label, const char* help, const char* kind, Figure now, Figure before,
                    bool inverse) {
        r.cards.push_back({key, label, help, kind, now, before, false, inverse});
    };
    card("afterSaleCreated", "新增售后单", "本期新开的售后单", "count", count(cur.created), count(prev.created), true);
    card("afterSaleHandled", "完结售后单", "本期处理完结的售后单", "count", count(cur.handled), count(prev.handled),
         false);
    card("refundAmount", "退款金额", "本期退款退号退给买家的金额", "money", money(cur.flows.refund_cents),
         money(prev.flows.refund_cents), true);
    card("compensationAmount", "赔偿金额", "本期完结的部分赔偿金额", "money", money(cur.flows.compensation_cents),
         money(prev.flows.compensation_cents), true);
    // The balance cards are built by hand because there is no earlier balance to compare with:
    // their queries look at the present state, so the previous figure stays empty.
    r.cards.push_back({"recoveryUnsettled",
                       "待付回收款",
                       "当前收号单（不含作废号）尚未付给卖号人的金额",
                       "money",
                       money(recovery_unsettled),
                       {},
                       true,
                       false});
    r.cards.push_back({"salesUnsettled",
                       "待收销售款",
                       "当前已成交的销售单尚未到账的金额",
                       "money",
                       money(sales_unsettled),
                       {},
                       true,
                       false});

    // The column keys current, previous and change are the same names the row loop below uses for
    // its cells, so they have to be renamed together.
    Table pl{"pl",
             "损益",
             "",
             "",
             "项目",
             {{"current", "本期", "money", ""},
              {"previous", "上期", "money", ""},
              {"change", "环比", "rate", "（本期 − 上期）÷ 上期"}}};
    pl.list = true;
    const std::pair<const char*, const char*> lines[] = {
        {"salesAmount", "销售额"},     {"salesCost", "销售成本"},         {"platformFees", "平台佣金"},
        {"consignmentFees", "代售费"}, {"insuranceFees", "卖方包赔费用"}, {"grossProfit", "毛利"},
        {"netProfit", "净利润"},       {"refundAmount", "退款"},          {"compensationAmount", "赔偿"},
        {"cashflow", "现金流"}};
    for (const auto& [key, label] : lines) {
        auto a = pl_value(cur, key), b = pl_value(prev, key);
        Figure change;
        // Dividing by the absolute value keeps the sign meaningful when the previous figure was a
        // loss: from -20000 to 10000 is 30000 / 20000 = +150%, where the signed divisor would give
        // -150%. With a previous value of 0 or none there is no rate, and the cell stays empty.
        if (a && b && *b != 0) change = rate_of(static_cast<double>(*a - *b) / static_cast<double>(std::llabs(*b)));
        pl.rows.push_back(
            row(key, label,
                {{"current", a ? money(*a) : Figure{}}, {"previous", b ? money(*b) : Figure{}}, {"change", change}}));
    }
    r.tables.push_back(std::move(pl));

    // The settle status of the period's orders: recoveries of the period and its deals.
    struct Settle {
        // Order counts and outstanding cents of one settle status, with recovery and sales side by
        // side because they share a table row.
        long long recovery = 0, recovery_unsettled = 0, sales = 0, sales_unsettled = 0;
    };
    Settle by[4];
    {
        // Unlike the balance query, this one is limited to accounts acquired in the current
        // window, so its amounts can add up to less than the card.
        std::string sql =
            std::string("SELECT a.recovery_settle_status, COUNT(*), ") + kRecoveryUnsettled +
            " FROM game_accounts a WHERE a.tenant_id = ? AND a.acquired_at >= ? AND a.acquired_at < ? AND "
            "a.account_status <> '作废号'";
        std::vector<svc::Param> params{in.tenant, in.cur.start, in.cur.end};
        account_filter(in.filter, true, sql, params);
        // GROUP BY is appended last because account_filter still adds conditions to the WHERE
        // clause.
        for (const auto& x : in.tx.query(sql + " GROUP BY a.recovery_settle_status", params)) {
            auto& s = by[settle_index(x.str(0))];
            // Added rather than assigned, since several database groups can end in slot 0, for
            // example "待结算" and an unrecognised status.
            s.recovery += x.i64(1);
            s.recovery_unsettled += x.i64(2);
        }
        // The time condition comes right after sales_from, so the values run tenant, start, end,
        // and those of the filters follow. Sales are placed in the period by their completion
        // time.
        std::string ssql = std::string("SELECT s.settle_status, COUNT(*), ") + kSalesUnsettled + sales_from +
                           " AND s.completed_at >= ? AND s.completed_at < ?";
        std::vector<svc::Param> sp{in.tenant, in.cur.start, in.cur.end};
        sales_filter(ssql, sp);
        for (const auto& x : in.tx.query(ssql + " GROUP BY s.settle_status", sp)) {
            auto& s = by[settle_index(x.str(0))];
            s.sales += x.i64(1);
            s.sales_unsettled += x.i64(2);
        }
    }
    Table settle{"settleStatus",
                 "结算状态",
                 "",
                 "",
                 "状态",
                 {{"recoveryOrders", "收号单", "count", "本期入库的账号的收号单"},
                  {"recoveryUnsettled", "待付回收款", "money", ""},
                  {"salesOrders", "销售单", "count", "本期成交的销售单"},
                  {"salesUnsettled", "待收销售款", "money", ""}}};
    settle.list = true;
    // Writes a row for each of the four statuses, so one without orders still shows, with zeros.
    for (std::size_t i = 0; i < 4; ++i)
        settle.rows.push_back(row(kSettle[i], kSettle[i],
                                  {{"recoveryOrders", count(by[i].recovery)},
                                   {"recoveryUnsettled", money(by[i].recovery_unsettled)},
                                   {"salesOrders", count(by[i].sales)},
                                   {"salesUnsettled", money(by[i].sales_unsettled)}}));
    r.tables.push_back(std::move(settle));

    // What after-sale orders were about, and how they were settled.
    struct Reason {
        // Totals for one reason or one plan; the same type serves both maps.
        std::string name;
        long long n = 0, refund = 0, compensation = 0;
        void add(const svc::Row& x) {
            ++n;
            // An open order is counted but adds no money. Three orders of which one is handled
            // with a 5000 refund give n = 3 and refund = 5000. In the reason table this concerns
            // orders opened in the period and handled at whatever time, so its sums can differ
            // from the refund and compensation cards.
            if (x.str(1) != "已处理") return;
            refund += x.i64(5);
            compensation += x.i64(6);
        }
    };
    std::map<std::string, Reason> reasons, plans;
    {
        std::vector<svc::Param> params;
        auto sql = order_sql(in, "created_at", params, in.cur);
        for (const auto& x : in.tx.query(sql, params)) {
            // Orders without a reason id share one group under kUnfilled instead of an empty key.
            const std::string id = x.str(3).empty() ? std::string(kUnfilled) : x.str(3);
            auto& rs = reasons[id];
            // The first row of a group fixes its name, and a different label on a later order with
            // the same id is ignored.
            if (rs.name.empty()) rs.name = x.str(4).empty() ? std::string(kUnfilled) : x.str(4);
            rs.add(x);
        }
        // order_sql refills params, so the vector needs no clearing between the two queries.
        sql = order_sql(in, "handled_at", params, in.cur) + " AND o.status = '已处理'";
        for (const auto& x : in.tx.query(sql, params)) {
            // The map key stays the raw plan, which may be empty; reason_table swaps an empty id
            // for kUnfilled when it writes the row.
            auto& p = plans[x.str(2)];
            p.name = x.str(2).empty() ? std::string(kUnfilled) : x.str(2);
            p.add(x);
        }
    }
    // Reasons and plans differ only in key, title, help text and name column. The key is compared
    // through std::string because two const char pointers would be compared by address, not by
    // content.
    auto reason_table = [](const char* key, const char* title, const char* help,
                           const std::map<std::string, Reason>& m) {
        Table t{key,
                title,
                "reasons",
                "售后构成",
                key == std::string("byReason") ? "售后原因" : "处理方案",
                {{"count", "售后单", "count", help},
                 {"refundAmount", "退款金额", "money", ""},
                 {"compensationAmount", "赔偿金额", "money", ""}}};
        t.default_sort = "count";
        for (const auto& [id, x] : m)
            t.rows.push_back(row(id.empty() ? std::string(kUnfilled) : id, x.name,
                                 {{"count", count(x.n)},
                                  {"refundAmount", money(x.refund)},
                                  {"compensationAmount", money(x.compensation)}}));
        return t;
    };
    r.tables.push_back(reason_table("byReason", "按售后原因", "本期新开的售后单", reasons));
    r.tables.push_back(reason_table("byPlan", "按处理方案", "本期完结的售后单", plans));
    return r;
}

}  // namespace orv::statistics::analysis
