// The daily holdings job: shortly after Beijing midnight, the closing holdings of the day
// that ended, per tenant, game and recovery employee (stock from the spans at the day's
// end, the listed value from the quotes at the time of writing). Two instances never
// write a day twice (the unique key and ON CONFLICT DO NOTHING); earlier days are not
// filled in.
#include "core/tenant_state.hpp"
#include "core/util.hpp"
#include "statistics/holdings.hpp"
#include "statistics/query.hpp"
#include "statistics/statistics.hpp"

namespace orv::statistics {

namespace {

void write_closing(svc::Tx& tx, const std::string& tenant, std::int64_t day) {
    const std::string end = day_start_iso(day + 1);
    const std::string text = day_text(day);
    tx.exec(
        "INSERT INTO stat_daily_holdings (tenant_id, day, game_id, recovery_employee_id, stock_count, "
        "stock_cost_cents, cost_known_count, listed_value_cents, listed_count) SELECT ?, ?, a.game_id, "
        "a.recovery_employee_id, COUNT(*), CAST(COALESCE(SUM(a.cost_cents), 0) AS BIGINT), COUNT(a.cost_cents), "
        "CAST(COALESCE(SUM(a.selling_cents), 0) AS BIGINT), COUNT(a.selling_cents) FROM stat_spans p JOIN "
        "game_accounts a ON a.id = p.account_id WHERE p.tenant_id = ? AND p.kind = 'stock' AND p.started_at < ? AND "
        "(p.ended_at IS NULL OR p.ended_at >= ?) GROUP BY a.game_id, a.recovery_employee_id "
        "ON CONFLICT (tenant_id, day, game_id, recovery_employee_id) DO NOTHING",
        {tenant, text, tenant, end, end});
}

void run(svc::Database& db) {
    const std::int64_t yesterday = svc::business_day_number(svc::unix_seconds(svc::Clock::now())) - 1;
    const std::string text = day_text(yesterday);
    std::vector<std::string> tenants = db.read([&](svc::Tx& tx) {
        std::vector<std::string> out;
        for (const auto& r : tx.query(std::string("SELECT t.id FROM tenants t WHERE ") + svc::kTenantLiveSql +
                                          " AND NOT EXISTS (SELECT 1 FROM stat_daily_holdings h WHERE h.tenant_id = "
                                          "t.id AND h.day = ?) ORDER BY t.id",
                                      {text}))
            out.push_back(r.str(0));
        return out;
    });
    for (const auto& t : tenants) db.write([&](svc::Tx& tx) { write_closing(tx, t, yesterday); });
}

}  // namespace

void register_daily_holdings(svc::Area& a) { a.job("statistics.daily-holdings", std::chrono::seconds(300), run); }

}  // namespace orv::statistics
