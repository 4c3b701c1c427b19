// GET /statistics/analysis and its per-table export: reads the call, computes
// one tab (analysis_<tab>.cpp) over the period and the previous period of equal
// length, strips the cost figures for a caller without `account.cost`, and
// writes one table as a workbook.
#include "statistics/analysis.hpp"

#include "core/context.hpp"
#include "core/heavy.hpp"
#include "core/util.hpp"

#include <orv/base64.hpp>

#include <fmt/format.h>

namespace orv::statistics::analysis {

namespace {

using svc::Ctx;
using svc::Reply;

constexpr const char* kMime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// ---- the call

struct Request {
    std::string tenant;
    Window cur, prev;
    Filter filter;
    std::string tab, tab_name;
    std::vector<long long> bands;
    int days = 7;
};

std::string day_after(const std::string& day, long long n) {
    auto start = svc::business_day_start(day);
    return svc::business_day(*start + std::chrono::hours(24 * n));
}

Window window(const std::string& from, const std::string& to) {
    Window w{from, to};
    w.start = svc::iso_utc(*svc::business_day_start(from));
    w.end = svc::iso_utc(*svc::business_day_start(to) + std::chrono::hours(24));
    return w;
}

// The last day a range that starts on `from` may end on: 24 months later, less one day.
std::string last_allowed(const std::string& from) {
    int y = std::stoi(from.substr(0, 4)), m = std::stoi(from.substr(5, 2)), d = std::stoi(from.substr(8, 2));
    y += 2;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int month_days = m == 2 && leap ? 29 : kDays[m - 1];
    d = std::min(d, month_days);
    return day_after(fmt::format("{:04}-{:02}-{:02}", y, m, d), -1);
}

Request read_request(Ctx& c) {
    Request r;
    auto text = [&](const char* name) { return svc::trim(c.query(name).value_or("")); };
    const std::string from = text("from"), to = text("to");
    if (from.empty() || to.empty()) svc::bad_request("请选择统计日期");
    if (!svc::business_day_start(from) || !svc::business_day_start(to)) svc::bad_request("日期格式不正确");
    if (from > to) svc::bad_request("开始日期不能晚于结束日期");
    if (to > last_allowed(from)) svc::bad_request("统计日期最多 24 个月");
    r.tab = text("tab");
    for (const auto& [key, name] : tabs())
        if (key == r.tab) r.tab_name = name;
    if (r.tab_name.empty()) svc::bad_request("统计页签无效");
    const std::string days = text("days");
    if (days.empty() || days == "7")
        r.days = 7;
    else if (days == "3" || days == "15" || days == "30")
        r.days = std::stoi(days);
    else
        svc::bad_request("观察天数无效");
    r.filter.game_id = text("gameId");
    r.filter.employee_id = text("employeeId");
    const std::string vendor = text("vendor");
    if (svc::utf8_length(r.filter.game_id) > 64 || svc::utf8_length(r.filter.employee_id) > 64 ||
        svc::utf8_length(vendor) > 100)
        svc::bad_request("筛选条件无效");
    if (!vendor.empty()) r.filter.vendor = vendor;
    r.bands = parse_bands(c.query("bands").value_or(""));
    r.cur = window(from, to);
    const auto n = (*svc::business_day_start(to) - *svc::business_day_start(from)) / std::chrono::hours(24) + 1;
    const std::string compare_to = day_after(from, -1);
    r.prev = window(day_after(compare_to, -(n - 1)), compare_to);
    r.tenant = c.tenant();
    return r;
}

// ---- the answer

json::object compute(svc::Tx& tx, const Request& q) {
    Input in{tx, q.tenant, q.cur, q.prev, q.filter, q.bands, q.days, svc::now_iso()};
    const Names names = load_names(tx, q.tenant);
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
    o["from"] = q.cur.from;
    o["to"] = q.cur.to;
    o["compareFrom"] = q.prev.from;
    o["compareTo"] = q.prev.to;
    o["updatedAt"] = in.now;
    json::array cards;
    for (const auto& c : r.cards) cards.push_back(card_json(c));
    o["cards"] = std::move(cards);
    json::array tables;
    for (auto& t : r.tables) {
        const bool cost_dimension = t.cost_dimension;
        auto j = table_json(std::move(t));
        if (cost_dimension) j["costDimension"] = true;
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

const std::vector<std::string>& cost_keys() {
    static const std::vector<std::string> keys{
        "costPrice",         "cost",         "totalCost",       "stockCost",          "recoveryCost",
        "avgRecoveryCost",   "profit",       "profitRate",      "profitPendingCount", "avgProfit",
        "salesCost",         "grossProfit",  "grossProfitRate", "avgGrossProfit",     "netProfit",
        "expectedProfit",    "agedCost",     "cashflow",        "lossCount",          "inTransitCost",
        "recoveryUnsettled", "recoveryPaid", "recoveryPayable"};
    return keys;
}

bool is_cost(std::string_view key) {
    const auto& k = cost_keys();
    return std::find(k.begin(), k.end(), key) != k.end();
}

// Everything cost-related leaves the answer: cards, columns and their values, the cost lines of
// list tables, cost-dimension tables and the snapshots' cost.
json::object strip(json::object o, bool has_cost) {
    json::array tables;
    for (auto& tv : o["tables"].as_array()) {
        auto& t = tv.as_object();
        const bool cost_dimension = t.contains("costDimension");
        t.erase("costDimension");
        if (has_cost) {
            tables.push_back(std::move(tv));
            continue;
        }
        if (cost_dimension) continue;
        json::array cols;
        for (auto& c : t["columns"].as_array())
            if (!is_cost(c.as_object().at("key").as_string())) cols.push_back(std::move(c));
        t["columns"] = std::move(cols);
        if (auto* s = t.if_contains("defaultSort"); s && is_cost(s->as_string())) t.erase("defaultSort");
        json::array rows;
        const bool list = t["list"].as_bool();
        for (auto& rv : t["rows"].as_array()) {
            auto& row = rv.as_object();
            if (list && is_cost(row.at("id").as_string())) continue;
            for (const auto& k : cost_keys()) row.erase(k);
            rows.push_back(std::move(rv));
        }
        t["rows"] = std::move(rows);
        tables.push_back(std::move(tv));
    }
    o["tables"] = std::move(tables);
    if (has_cost) return o;
    json::array cards;
    for (auto& c : o["cards"].as_array())
        if (!is_cost(c.as_object().at("key").as_string())) cards.push_back(std::move(c));
    o["cards"] = std::move(cards);
    if (auto* s = o.if_contains("snapshots"))
        for (auto& x : s->as_array()) x.as_object().erase("stockCost");
    return o;
}

json::object answer(Ctx& c, const Request& q) { return strip(compute(c.tx(), q), c.can("account.cost")); }

Reply get_analysis(Ctx& c) {
    const Request q = read_request(c);
    return answer(c, q);
}

// ---- the export

Reply export_analysis(Ctx& c) {
    const Request q = read_request(c);
    const std::string key = svc::trim(c.query("table").value_or(""));
    json::object o = answer(c, q);
    const json::object* table = nullptr;
    for (const auto& t : o["tables"].as_array())
        if (!key.empty() && t.as_object().at("key").as_string() == key) table = &t.as_object();
    if (!table) svc::bad_request("未找到该统计表");
    const std::string title(table->at("title").as_string());
    std::string bytes;
    {
        svc::HeavySlot slot;
        bytes = table_workbook(*table);
    }
    std::string file_name = fmt::format("{}_{}_{}_{}.xlsx", q.tab_name, title, q.cur.from, q.cur.to);
    for (auto& ch : file_name)
        if (ch == '/' || ch == '\\') ch = '-';
    const auto& id = c.identity();
    c.db().write([&](svc::Tx& w) {
        svc::write_oplog(w, "tenant", q.tenant, id.actor_id, id.display_name.empty() ? id.username : id.display_name,
                         fmt::format("导出统计表 {}·{} {} 至 {}", q.tab_name, title, q.cur.from, q.cur.to), "success",
                         c.ip());
    });
    std::string body = "{\"fileName\":";
    body += json::serialize(json::value(file_name));
    body += ",\"mimeType\":\"";
    body += kMime;
    body += "\",\"data\":\"";
    body += base64_encode(bytes);
    body += "\"}";
    return Reply::json_text(200, std::move(body));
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

}  // namespace orv::statistics::analysis
