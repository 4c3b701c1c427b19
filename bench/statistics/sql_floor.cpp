// Floor of the statistics benchmark's cold calls: one plain statement that computes, per month
// (or day) of a range, the recovery count and known cost of non-void accounts and the sales
// count, priced amount and gross profit of completed sales joined to their accounts (a UNION ALL
// of two grouped selects, periods by the same eight-hour shift), run through the service's own
// database layer. Prints {"ms": median of the runs, "periods": {key: {figures}}} as JSON.
//   orv-bench-stats-floor DATABASE_URL TENANT_ID FROM_ISO TO_ISO month|day RUNS
#include "core/db.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

std::string period(orv::svc::Backend b, const std::string& col, bool month) {
    if (b == orv::svc::Backend::sqlite)
        return month ? "strftime('%Y-%m', " + col + ", '+8 hours')" : "date(" + col + ", '+8 hours')";
    return "to_char(CAST(" + col + " AS TIMESTAMPTZ) AT TIME ZONE 'UTC' + INTERVAL '8 hours', '" +
           (month ? "YYYY-MM" : "YYYY-MM-DD") + "')";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: orv-bench-stats-floor DATABASE_URL TENANT_ID FROM_ISO TO_ISO month|day RUNS\n");
        return 2;
    }
    orv::svc::Database db(argv[1], 1);
    const std::string tenant = argv[2], from = argv[3], to = argv[4];
    const bool month = std::string(argv[5]) == "month";
    const int runs = std::max(1, std::atoi(argv[6]));
    const auto b = db.backend();
    const std::string sql =
        "SELECT 'r', " + period(b, "a.acquired_at", month) +
        ", COUNT(*), CAST(COALESCE(SUM(a.cost_cents), 0) AS BIGINT), 0 FROM game_accounts a WHERE a.tenant_id = ? "
        "AND a.acquired_at >= ? AND a.acquired_at < ? AND a.account_status <> '作废号' GROUP BY 2 UNION ALL SELECT "
        "'s', " +
        period(b, "s.completed_at", month) +
        ", COUNT(*), CAST(COALESCE(SUM(CASE WHEN s.sale_cents IS NOT NULL AND s.price_status <> '待确认' THEN "
        "s.sale_cents ELSE 0 END), 0) AS BIGINT), CAST(COALESCE(SUM(CASE WHEN s.sale_cents IS NOT NULL AND "
        "s.price_status <> '待确认' AND a.cost_cents IS NOT NULL THEN s.sale_cents - a.cost_cents ELSE 0 END), 0) AS "
        "BIGINT) FROM account_sales s JOIN game_accounts a ON a.id = s.account_id WHERE s.tenant_id = ? AND "
        "s.completed_at >= ? AND s.completed_at < ? AND s.status IN ('已完成', '已退款') GROUP BY 2";
    std::vector<double> ms;
    std::map<std::string, std::map<std::string, long long>> figures;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto tx = db.begin(false);
        auto rows = tx->query(sql, {tenant, from, to, tenant, from, to});
        tx->commit();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        figures.clear();
        for (const auto& row : rows) {
            auto& f = figures[row.str(1)];
            if (row.str(0) == "r") {
                f["recoveryCount"] = row.i64(2);
                f["recoveryCost"] = row.i64(3);
            } else {
                f["salesCount"] = row.i64(2);
                f["salesAmount"] = row.i64(3);
                f["grossProfit"] = row.i64(4);
            }
        }
    }
    std::sort(ms.begin(), ms.end());
    std::printf("{\"ms\":%.2f,\"periods\":{", ms[ms.size() / 2]);
    bool first = true;
    for (const auto& [key, f] : figures) {
        std::printf("%s\"%s\":{", first ? "" : ",", key.c_str());
        bool inner = true;
        for (const auto& [name, v] : f) {
            std::printf("%s\"%s\":%lld", inner ? "" : ",", name.c_str(), v);
            inner = false;
        }
        std::printf("}");
        first = false;
    }
    std::printf("}}\n");
    return 0;
}
