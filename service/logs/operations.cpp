// The operation log: GET /system-logs/operations, newest first, with exact
// totals that add the rolled-up day counts for whole business days and count
// only the partial edges and the days not yet counted live.
#include "logs/logs.hpp"
#include "logs/query.hpp"

#include "core/util.hpp"

namespace orv::logs {

namespace {

const ListSpec& spec() {
    static const ListSpec s{
        .name = "operations",
        .table = "operation_logs",
        .filters = {{"keyword", "关键词", FilterKind::contains, {"action"}},
                    {"operatorId", "操作人 ID", FilterKind::equal, {"operator_id"}},
                    {"tenantId", "租户 ID", FilterKind::equal, {"tenant_id"}},
                    {"from", "开始时间", FilterKind::from, {}},
                    {"to", "结束时间", FilterKind::to, {}}},
    };
    return s;
}

// The first business day that starts at or after the instant, and the last one that ends at or
// before it.
std::string first_whole_day(const std::string& from) {
    auto t = svc::parse_iso(from);
    std::string day = svc::business_day(*t);
    return day_start(day) == from ? day : next_day(day);
}
std::string last_whole_day(const std::string& to) {
    auto t = svc::parse_iso(to);
    std::string day = svc::business_day(*t);
    // The day is whole when `to` is its last millisecond (inclusive bound).
    return svc::iso_utc(*svc::parse_iso(day_start(next_day(day))) - std::chrono::milliseconds(1)) == to
               ? day
               : previous_day(day);
}

long long count_operations(Tx& tx, const ListQuery& q) {
    const auto& s = spec();
    std::string keyword = q.value("keyword"), tenant = q.value("tenantId"), op = q.value("operatorId");
    if (!keyword.empty() || (!tenant.empty() && !op.empty())) return count_rows(tx, s, q);
    std::string done = rolled_up_day(tx);
    if (done.empty()) return count_rows(tx, s, q);
    std::string from = q.value("from"), to = q.value("to");
    // Whole days inside the range and already counted: [lo, hi] ("" lo: from the first day on).
    std::string lo = from.empty() ? std::string() : first_whole_day(from);
    std::string hi = to.empty() ? done : std::min(last_whole_day(to), done);
    if (!lo.empty() && lo > hi) return count_rows(tx, s, q);
    std::string scope = !tenant.empty() ? "tenant" : !op.empty() ? "operator" : "all";
    std::string key = !tenant.empty() ? tenant : op;
    std::string sql =
        "SELECT COALESCE(SUM(n), 0) FROM operation_log_days WHERE scope = ? AND scope_key = ? AND day <= ?";
    std::vector<Param> params{scope, key, hi};
    if (!lo.empty()) {
        sql += " AND day >= ?";
        params.emplace_back(lo);
    }
    auto r = tx.query_one(sql, params);
    long long total = r ? r->i64(0) : 0;
    // The edges, live: before the first whole day and after the last counted one.
    if (!lo.empty()) total += count_rows_between(tx, s, q, "", day_start(lo));
    total += count_rows_between(tx, s, q, day_start(next_day(hi)), "");
    return total;
}

Reply list_operations(Ctx& c) {
    const auto& s = spec();
    auto q = read_query(c, s);
    auto rows = read_page(c, s, q, "id, created_at, source, operator_id, tenant_id, action, result");
    json::array items;
    for (const auto& r : rows)
        items.push_back(json::object{{"id", r.str(0)},
                                     {"createdAt", r.str(1)},
                                     {"source", r.str(2)},
                                     {"operatorId", r.str(3)},
                                     {"tenantId", r.str(4)},
                                     {"action", r.str(5)},
                                     {"result", r.str(6)}});
    return svc::paged(std::move(items), count_operations(c.tx(), q));
}

}  // namespace

void register_operations(svc::Area& a) {
    a.get("/system-logs/operations", list_operations).perm("platform.operation-logs.view").platform();
}

}  // namespace orv::logs
