// Day counts of the operation log (`operation_log_days`): for each business
// day that ended at least an hour ago, the rows of the day in all, per tenant
// and per operator, counted once in one transaction per day. The last day
// counted is kept in `settings` (operation_log_rollup_day).
#include "logs/logs.hpp"
#include "logs/query.hpp"

#include "core/util.hpp"

#include <chrono>

namespace orv::logs {

namespace {

constexpr const char* kSettingKey = "operation_log_rollup_day";

void set_rolled_up(Tx& tx, const std::string& day) {
    if (tx.exec("UPDATE settings SET value = ? WHERE key = ?", {day, kSettingKey}) == 0)
        tx.exec("INSERT INTO settings (key, value) VALUES (?, ?)", {kSettingKey, day});
}

void roll_up(svc::Database& db) {
    // The last day that may be counted: it ended at least an hour ago.
    std::string last = previous_day(svc::business_day(svc::Clock::now() - std::chrono::hours(1)));
    std::string day = db.read([](Tx& tx) {
        std::string done = rolled_up_day(tx);
        if (!done.empty()) return next_day(done);
        auto r = tx.query_one("SELECT MIN(created_at) FROM operation_logs");
        if (!r || r->null(0) || r->str(0).empty()) return std::string();
        return svc::business_day(*svc::parse_iso(r->str(0)));
    });
    // Nothing written yet: nothing to count (the first run with rows starts at the oldest one).
    if (day.empty()) return;
    for (; day <= last; day = next_day(day)) {
        std::string start = day_start(day), end = day_start(next_day(day));
        db.write([&](Tx& tx) {
            tx.exec("DELETE FROM operation_log_days WHERE day = ?", {day});
            tx.exec(
                "INSERT INTO operation_log_days (day, scope, scope_key, n) SELECT ?, 'all', '', COUNT(*) FROM "
                "operation_logs WHERE created_at >= ? AND created_at < ? HAVING COUNT(*) > 0",
                {day, start, end});
            tx.exec(
                "INSERT INTO operation_log_days (day, scope, scope_key, n) SELECT ?, 'tenant', tenant_id, COUNT(*) "
                "FROM operation_logs WHERE created_at >= ? AND created_at < ? AND tenant_id <> '' GROUP BY tenant_id",
                {day, start, end});
            tx.exec(
                "INSERT INTO operation_log_days (day, scope, scope_key, n) SELECT ?, 'operator', operator_id, "
                "COUNT(*) FROM operation_logs WHERE created_at >= ? AND created_at < ? AND operator_id <> '' GROUP BY "
                "operator_id",
                {day, start, end});
            set_rolled_up(tx, day);
        });
    }
}

}  // namespace

std::string rolled_up_day(Tx& tx) {
    auto r = tx.query_one("SELECT value FROM settings WHERE key = ?", {kSettingKey});
    return r ? r->str(0) : std::string();
}

std::string day_start(const std::string& day) { return svc::iso_utc(*svc::business_day_start(day)); }

std::string next_day(const std::string& day) {
    return svc::business_day(*svc::business_day_start(day) + std::chrono::hours(36));
}

std::string previous_day(const std::string& day) {
    return svc::business_day(*svc::business_day_start(day) - std::chrono::hours(12));
}

void register_rollup(svc::Area& a) { a.job("logs.operation-log-days", std::chrono::seconds(600), roll_up); }

}  // namespace orv::logs
