// GET /statistics/analysis and its per-table export: reads the call, computes
// one tab (analysis_<tab>.cpp) over the period and the previous period of equal
// length, answers through the statistics cache (which strips the cost figures
// for a caller without `account.cost`), and writes one table as a workbook.
#include "statistics/analysis.hpp"

#include "core/heavy.hpp"
#include "core/util.hpp"
#include "statistics/cache.hpp"
#include "statistics/cost.hpp"
#include "statistics/exports.hpp"
#include "statistics/statistics.hpp"

#include <fmt/format.h>

namespace orv::statistics {

namespace {

using svc::Ctx;
using svc::Reply;

constexpr QueryNeeds kNeeds{.bands = true, .days = true, .tab = true};

analysis::Window window_of(const StatisticsQuery& q) { return {q.from, q.to, q.start, q.end}; }

// Answers that hold figures of the current moment: snapshot cards, deals observed until now, a
// period that has not ended.
bool clock_dependent(const StatisticsQuery& q) {
    return q.tab == "stock" || q.tab == "stores" || q.tab == "after-sale" || q.tab == "pricing" ||
           q.end > svc::now_iso();
}

json::value compute(svc::Tx& tx, const std::string& tenant, const StatisticsQuery& q) {
    using namespace analysis;
    const DayRange before = previous_period(q);
    Input in{tx, tenant, q, q.with_days(before.from_day, before.to_day)};
    in.cur = window_of(q);
    in.prev = window_of(in.prev_q);
    in.filter = make_filter(tx, tenant, q);
    in.bands = q.bands;
    in.days = static_cast<int>(q.days);
    in.now = svc::now_iso();
    const Names names = load_names(tx, tenant);
    Result r;
    if (q.tab == "sales") r = sales_tab(in, names);
    if (q.tab == "recovery") r = recovery_tab(in, names);
    if (q.tab == "stock") r = stock_tab(in, names);
    if (q.tab == "stores") r = stores_tab(in, names);
    if (q.tab == "pricing") r = pricing_tab(in, names);
    if (q.tab == "staff") r = staff_tab(in, names);
    if (q.tab == "after-sale") r = after_sale_tab(in, names);
    json::object o;
    o["tab"] = q.tab;
    o["from"] = q.from;
    o["to"] = q.to;
    o["compareFrom"] = in.prev_q.from;
    o["compareTo"] = in.prev_q.to;
    o["updatedAt"] = in.now;
    json::array cards;
    for (const auto& c : r.cards) cards.push_back(card_json(c));
    o["cards"] = std::move(cards);
    json::array tables;
    for (auto& t : r.tables) {
        const bool cost_dimension = t.cost_dimension;
        auto j = table_json(std::move(t));
        if (cost_dimension) j[kCostDimension] = true;
        tables.push_back(std::move(j));
    }
    o["tables"] = std::move(tables);
    if (r.heatmap) {
        json::array rows;
        for (const auto& day : *r.heatmap) {
            json::array hours;
            for (auto n : day) hours.push_back(n);
            rows.push_back(std::move(hours));
        }
        o["heatmap"] = std::move(rows);
    }
    if (r.snapshots) o["snapshots"] = std::move(*r.snapshots);
    return o;
}

CacheCall cache_call(Ctx& c, const StatisticsQuery& q) {
    return {"analysis", c.tenant(), q.key(), c.can("account.cost"), clock_dependent(q)};
}

Reply get_analysis(Ctx& c) {
    const StatisticsQuery q = read_query(c, kNeeds);
    const std::string tenant = c.tenant();
    svc::Tx& tx = c.tx();
    snapshot_reads(tx);
    return Reply::json_text(200,
                            cached_answer(tx, cache_call(c, q), [&](svc::Tx& t) { return compute(t, tenant, q); }));
}

Reply export_analysis(Ctx& c) {
    const StatisticsQuery q = read_query(c, kNeeds);
    const std::string tenant = c.tenant();
    svc::Tx& tx = c.tx();
    snapshot_reads(tx);
    // The caller's answer (stripped as the page got it): the table must be one of its tables.
    const json::value answer = cached_value(tx, cache_call(c, q), [&](svc::Tx& t) { return compute(t, tenant, q); });
    const json::object* table = nullptr;
    for (const auto& t : answer.at("tables").as_array())
        if (q.table && t.as_object().at("key").as_string() == *q.table) table = &t.as_object();
    if (!table) svc::bad_request("未找到该统计表");
    const std::string title(table->at("title").as_string());
    const std::string tab = analysis::tab_name(q.tab);
    std::string bytes;
    {
        svc::HeavySlot slot;
        bytes = analysis_table_workbook(*table);
    }
    std::string file_name = fmt::format("{}_{}_{}_{}.xlsx", tab, title, q.from, q.to);
    for (auto& ch : file_name)
        if (ch == '/' || ch == '\\') ch = '-';
    export_oplog(c, fmt::format("导出统计表 {}·{} {} 至 {}", tab, title, q.from, q.to));
    return file_payload(file_name, bytes);
}

}  // namespace

void register_analysis(svc::Area& a) {
    // The pricing tab reads the quote changes of a period.
    a.migration("statistics-analysis-0001-price-change-index",
                "CREATE INDEX account_changes_price ON account_changes (tenant_id, created_at) WHERE field = "
                "'sellingPrice'");
    a.get("/statistics/analysis/export", export_analysis).perm("statistics.view").tenant();
    a.get("/statistics/analysis", get_analysis).perm("statistics.view").tenant();
}

}  // namespace orv::statistics
