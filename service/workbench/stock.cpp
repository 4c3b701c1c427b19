#include "workbench/stock.hpp"

#include "core/util.hpp"

namespace orv::workbench {

long long aged_before_seconds() {
    const auto now = svc::unix_seconds(svc::Clock::now());
    return svc::business_day_start_seconds(svc::business_day_number(now) - kAgedDays);
}

StockAge aged_stock(svc::Tx& tx, const std::string& tenant, const std::string& game_id) {
    std::string sql = std::string("SELECT COUNT(*), CAST(COALESCE(SUM(a.cost_cents), 0) AS BIGINT) FROM game_accounts a "
                                  "WHERE a.tenant_id = ? AND ") +
                      kInStock + " AND a.stock_since < ?";
    std::vector<svc::Param> p{tenant, aged_before_seconds()};
    if (!game_id.empty()) {
        sql += " AND a.game_id = ?";
        p.emplace_back(game_id);
    }
    auto r = tx.query_one(sql, p);
    return r ? StockAge{r->i64(0), r->i64(1)} : StockAge{};
}

}  // namespace orv::workbench
