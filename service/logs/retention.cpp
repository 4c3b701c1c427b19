// The one retention job of every log table (lease logs.retention, every 10
// minutes): the operation log keeps --operation-log-retention-days whole
// business days (0: for ever), the slow logs and the communication, risk and
// trail records --log-retention-hours, instance rows a day. It deletes oldest
// first in transactions of at most 5,000 rows, pausing between them so that
// other writers get the write lock, renews its lease, and stops after a few
// minutes or at shutdown; the next run continues.
#include "logs/logs.hpp"

#include "core/internal.hpp"
#include "core/util.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

namespace orv::logs {

namespace {

using svc::Tx;

constexpr long long kBatch = 5000;
constexpr auto kPause = std::chrono::milliseconds(20);
constexpr auto kMaxRun = std::chrono::minutes(4);
constexpr const char* kLease = "logs.retention";
constexpr auto kEvery = std::chrono::seconds(600);

std::atomic<bool> g_stopping{false};

struct Run {
    svc::Database& db;
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + kMaxRun;
    std::chrono::steady_clock::time_point renewed = std::chrono::steady_clock::now();
    bool over() const { return g_stopping.load() || std::chrono::steady_clock::now() > until; }
    void renew() {
        if (std::chrono::steady_clock::now() - renewed < std::chrono::seconds(30)) return;
        renewed = std::chrono::steady_clock::now();
        db.write([&](Tx& tx) {
            tx.exec("UPDATE job_leases SET expires_at = ? WHERE name = ? AND holder = ?",
                    {svc::iso_utc(svc::Clock::now() + kEvery), kLease, svc::app().instance_id});
        });
    }
};

// Deletes the rows of `table` created before `cutoff`, oldest first, in batches; `last` runs in
// the transaction of the batch that finds nothing more. False when the run stopped early.
bool delete_before(Run& run, const std::string& table, const std::string& cutoff,
                   const std::function<void(Tx&)>& last = {}) {
    for (;;) {
        if (run.over()) return false;
        long long n = run.db.write([&](Tx& tx) {
            long long deleted = tx.exec("DELETE FROM " + table + " WHERE id IN (SELECT id FROM " + table +
                                            " WHERE created_at < ? ORDER BY created_at, id LIMIT ?)",
                                        {cutoff, kBatch});
            if (deleted < kBatch && last) last(tx);
            return deleted;
        });
        if (n > 0) std::cout << "logs.retention: deleted " << n << " rows of " << table << std::endl;
        if (n < kBatch) return true;
        run.renew();
        std::this_thread::sleep_for(kPause);
    }
}

void run_retention(svc::Database& db) {
    const auto& cfg = svc::app().cfg;
    Run run{db};
    auto now = svc::Clock::now();
    if (cfg.operation_log_retention_days > 0) {
        // Whole business days: everything before the start of the oldest day kept.
        std::string keep_from = svc::business_day(now - std::chrono::hours(24) * cfg.operation_log_retention_days);
        if (!delete_before(run, "operation_logs", day_start(keep_from),
                           [&](Tx& tx) { tx.exec("DELETE FROM operation_log_days WHERE day < ?", {keep_from}); }))
            return;
    }
    std::string cutoff = svc::iso_utc(now - std::chrono::hours(cfg.log_retention_hours));
    for (const char* table : {"slow_sql", "slow_requests", "platform_exchanges", "platform_risk_records", "trail_logs"})
        if (!delete_before(run, table, cutoff)) return;
    std::string day_ago = svc::iso_utc(now - std::chrono::hours(24));
    db.write([&](Tx& tx) {
        tx.exec("DELETE FROM log_instances WHERE seen_at < ?", {day_ago});
        // the per-process publication leases of instances gone for a day
        tx.exec("DELETE FROM job_leases WHERE name LIKE 'logs.instance-%' AND expires_at < ?", {day_ago});
    });
}

}  // namespace

void register_retention(svc::Area& a) {
    svc::at_service_stop([] { g_stopping = true; });
    a.job(kLease, kEvery, run_retention);
}

}  // namespace orv::logs
