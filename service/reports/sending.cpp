// One sending from start to end, for every trigger: resolve the recipients, compute the
// period's values, render the template once per cost visibility, and write the contents, one
// notice per recipient and the log row in one transaction. Manual triggers run inside the
// request; scheduled sendings are rows of report_sendings that the scan job inserts and leased
// workers complete, so several instances never send one period twice.
#include "core/internal.hpp"
#include "core/server.hpp"
#include "core/tenant_state.hpp"
#include "notifications/notifications.hpp"
#include "reports/reports.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

namespace orv::reports {

namespace {

// Truncates to whole seconds, so 12.9 s after the epoch becomes 12. Report times are compared and
// stored at this precision.
std::int64_t unix_of(svc::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
std::string iso_of(std::int64_t t) { return svc::iso_utc(svc::Clock::time_point(std::chrono::seconds(t))); }

// Simulated time for tests. When ORV_TEST_REPORTS_CLOCK holds a parsable ISO time, reports_now()
// starts from it and runs on at normal speed. An unset, empty or unparsable value leaves set false
// and the real clock in use.
struct TestClock {
    bool set = false;
    std::int64_t start_at = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    TestClock() {
        if (const char* v = std::getenv("ORV_TEST_REPORTS_CLOCK"); v && *v)
            if (auto t = svc::parse_iso(v)) {
                set = true;
                start_at = unix_of(*t);
            }
    }
};
const TestClock& test_clock() {
    // Built on the first call, which fixes both the environment value and the instant the
    // simulated time starts from. Later changes to the variable have no effect in this process.
    static const TestClock c;
    return c;
}

// True only for the exact value "1", read once. It shortens both the retry delay in complete() and
// the polling interval of the workers.
bool fast_retries() {
    static const bool fast = [] {
        const char* v = std::getenv("ORV_TEST_FAST_RETRIES");
        return v && std::string(v) == "1";
    }();
    return fast;
}

// Compared with attempts + 1 in complete(): a failure with 0 or 1 stored attempts is retried, and
// one with 2 stored makes the row 'failed'.
constexpr int kAttempts = 3;
// Time a worker has between leasing a row and its success update. After that the update matches
// nothing and another worker may lease the row, so generating a report has to fit well inside it.
constexpr auto kLease = std::chrono::seconds(60);

// Writes the report contents and one notice per recipient; returns the notices written.
long long deliver(svc::Tx& tx, const Scope& s, const ReportTypeInfo& info, const Period& p,
                  const std::vector<Recipient>& recips, const Values& values, const std::string& sending_id) {
    // Runs in the caller's transaction and writes nothing outside it, so the contents and notices
    // stand or fall with the sending's row. The full version is stored even if no recipient may
    // see costs.
    auto tpl = load_template(tx, s.scope, info.type);
    auto full = render(tpl, s.scope, values, true);
    std::string full_id = notifications::store_content(tx, sending_id, "full", full.title, full.content);
    std::string plain_id, plain_title;
    // The version without costs is made at the first recipient who needs it, and the filled
    // plain_id stops a second one. Recipients with sees_cost true, false, false give two contents
    // and three notices.
    for (const auto& r : recips)
        if (!r.sees_cost && plain_id.empty()) {
            auto plain = render(tpl, s.scope, values, false);
            plain_title = plain.title;
            plain_id = notifications::store_content(tx, sending_id, "no-cost", plain.title, plain.content);
        }
    for (const auto& r : recips) {
        notifications::NoticeDraft d;
        d.user_id = r.user_id;
        d.workspace = s.tenant_id;
        d.kind = "report";
        d.report_type = std::string(info.type);
        d.report_name = std::string(info.name);
        // Title and content must follow the same flag, since a template's title can hold cost
        // variables too.
        d.title = r.sees_cost ? full.title : plain_title;
        d.period_label = p.label;
        d.content_id = r.sees_cost ? full_id : plain_id;
        d.sending_id = sending_id;
        notifications::notify(tx, d);
    }
    return static_cast<long long>(recips.size());
}

// Keeps the order of the recipients, as names_of does, so entry n of recipient_ids and entry n of
// recipient_names are the same person.
std::vector<std::string> ids_of(const std::vector<Recipient>& r) {
    std::vector<std::string> v;
    for (auto& x : r) v.push_back(x.user_id);
    return v;
}
std::vector<std::string> names_of(const std::vector<Recipient>& r) {
    std::vector<std::string> v;
    for (auto& x : r) v.push_back(x.name);
    return v;
}

// ---- scheduled sendings

// Inserts a running row for every due subscription; returns how many.
long long scan_due(svc::Database& db) {
    // The report clock, possibly simulated, decides which occurrence is due. The queue columns get
    // real_now instead, because lease_one compares next_attempt_at with the real time; mixing the
    // two would make rows due too early or too late under a test clock.
    const std::int64_t now = reports_now();
    long long inserted = 0;
    // Platform rows need no tenant, hence the LEFT JOIN. A tenant's row must also meet the
    // kTenantLiveSql condition, so a tenant that fails it gets no new sendings.
    std::vector<svc::Row> subs = db.read([&](svc::Tx& tx) {
        return tx.query(
            std::string(
                "SELECT s.scope, s.tenant_id, s.type, s.send_time, s.schedule_from FROM report_subscriptions "
                "s LEFT JOIN tenants t ON t.id = s.tenant_id WHERE s.enabled = 1 AND (s.scope = 'platform' OR (") +
            svc::kTenantLiveSql + "))");
    });
    for (auto& r : subs) {
        const auto* info = find_report_type(r.str(2));
        auto minutes = parse_send_time(r.str(3));
        // A row with an unknown type or an unreadable time is passed over, so that it does not
        // hold up the other subscriptions.
        if (!info || !minutes) continue;
        auto occ = latest_occurrence(info->type, *minutes, now);
        // An occurrence from before schedule_from is not made up for. If a subscription is
        // switched on at 10:00 and the occurrence found is 09:00 of the same day, nothing is
        // inserted for it. An unparsable schedule_from sets no lower bound.
        if (auto from = svc::parse_iso(r.str(4)); from && occ.at < unix_of(*from)) continue;
        std::string real_now = svc::now_iso();
        // Each row has its own write transaction. A period that is already queued or finished hits
        // the conflict clause and adds 0, so repeated scans are harmless. The clause covers
        // trigger 'schedule' alone, so a manual sending of the same period does not block the
        // scheduled one.
        inserted += db.write([&](svc::Tx& tx) {
            return tx.exec(
                "INSERT INTO report_sendings (id, scope, tenant_id, type, report_name, period_key, period_from, "
                "period_to, period_label, trigger, status, attempts, next_attempt_at, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'schedule', 'running', 0, ?, ?) "
                "ON CONFLICT (scope, tenant_id, type, period_key) WHERE trigger = 'schedule' DO NOTHING",
                {svc::new_id(), r.str(0), r.str(1), std::string(info->type), std::string(info->name), occ.period.key,
                 iso_of(occ.period.from), iso_of(occ.period.to), occ.period.label, real_now, real_now});
        });
    }
    return inserted;
}

// Leases one due running row for this worker; its id, or "" when none is due.
std::string lease_one(svc::Database& db, const std::string& owner) {
    return db.write([&](svc::Tx& tx) -> std::string {
        // Due and lease times are compared in SQL in the text form that svc::now_iso and
        // svc::iso_utc write, so the writers of these columns must keep to those helpers.
        std::string now = svc::now_iso();
        std::string until = svc::iso_utc(svc::Clock::now() + kLease);
        // Up to eight candidates are read though one is leased: if another worker takes the first
        // in between, the loop can try the next without a new query.
        std::string pick =
            "SELECT id FROM report_sendings WHERE status = 'running' AND next_attempt_at <= ? "
            "AND (lease_until IS NULL OR lease_until < ?) ORDER BY next_attempt_at, id LIMIT 8";
        // On PostgreSQL, parallel workers skip each other's candidates instead of waiting for the
        // row locks. The locks end with this transaction, and from then on lease_until keeps
        // others away.
        if (tx.backend() == svc::Backend::postgresql) pick += " FOR UPDATE SKIP LOCKED";
        // The update repeats the conditions of the query, so a count of 1 proves that the row was
        // still free and is now ours. A count of 0 means somebody else was faster.
        for (auto& r : tx.query(pick, {now, now}))
            if (tx.exec(
                    "UPDATE report_sendings SET lease_owner = ?, lease_until = ? WHERE id = ? AND status = 'running' "
                    "AND next_attempt_at <= ? AND (lease_until IS NULL OR lease_until < ?)",
                    {owner, until, r.str(0), now, now}) == 1)
                return r.str(0);
        // Also reached when every candidate was lost to others. The caller then stops as if
        // nothing were due and looks again on its next turn.
        return {};
    });
}

// Completes one leased scheduled sending, or counts a failed attempt.
void complete(svc::Database& db, const std::string& id, const std::string& owner) {
    auto row = db.read([&](svc::Tx& tx) {
        return tx.query_one(
            "SELECT scope, tenant_id, type, period_key, period_from, period_to, period_label, attempts "
            "FROM report_sendings WHERE id = ? AND lease_owner = ? AND status = 'running'",
            {id, owner});
    });
    // The row is finished or has passed to another owner, so there is nothing to do and no attempt
    // is counted.
    if (!row) return;
    Scope s{row->str(0), row->str(1)};
    const auto* info = find_report_type(row->str(2));
    // The period comes from the row and is not worked out from the current time, so a retry after
    // the next period has begun still reports on the one that was scheduled.
    Period p{row->str(3), row->str(6), 0, 0};
    if (auto f = svc::parse_iso(row->str(4))) p.from = unix_of(*f);
    if (auto t = svc::parse_iso(row->str(5))) p.to = unix_of(*t);
    std::string error;
    std::vector<Recipient> recips;
    Values values;
    // This phase only reads. An exception or an empty recipient list ends up in error, which skips
    // the writing phase and leads to the attempt counting at the end.
    try {
        if (!info) throw std::runtime_error("unknown report type");
        db.read([&](svc::Tx& tx) {
            // Recipients are resolved now, not at scan time, so roles and users edited since the
            // row was inserted count for this sending, and again for each retry.
            auto sub = load_subscription(tx, s, info->type);
            recips = resolve_recipients(tx, s, sub.role_ids, sub.user_ids);
            if (!recips.empty()) values = compute_values(tx, s, info->type, p, reports_now());
        });
        if (recips.empty()) error = std::string(kNoRecipients);
    } catch (const std::exception& e) {
        std::cerr << "report sending " << id << " could not be generated: " << e.what() << "\n";
        // The cause goes to the server's error output, while the log row that users read gets this
        // general message.
        error = "生成报表失败，请稍后重试";
    }
    if (error.empty()) {
        try {
            // Status, contents, notices and last_sent_at commit together, so a failure halfway
            // leaves no notices behind that a retry would send again. The status update comes
            // first so that a lost lease shows before anything else is written.
            db.write([&](svc::Tx& tx) {
                std::string now = svc::now_iso();
                // Only while the lease is still ours: a worker whose lease lapsed changes nothing.
                if (tx.exec(
                        "UPDATE report_sendings SET status = 'success', attempts = attempts + 1, recipient_ids = ?, "
                        "recipient_names = ?, recipient_count = ?, error = '', finished_at = ?, lease_until = NULL "
                        "WHERE id = ? AND lease_owner = ? AND status = 'running' AND lease_until >= ?",
                        {json_list_text(ids_of(recips)), json_list_text(names_of(recips)),
                         static_cast<long long>(recips.size()), now, id, owner, now}) != 1)
                    throw std::runtime_error("lease lost");
                deliver(tx, s, *info, p, recips, values, id);
                tx.exec(
                    "UPDATE report_subscriptions SET last_sent_at = ? WHERE scope = ? AND tenant_id = ? AND type = ?",
                    {now, s.scope, s.tenant_id, std::string(info->type)});
            });
            return;
        } catch (const std::exception& e) {
            // Matches the text thrown inside the transaction above, so the two strings must stay
            // equal. No attempt is counted here, because the row may already belong to another
            // worker.
            if (std::string(e.what()) == "lease lost") return;
            std::cerr << "report sending " << id << " could not be saved: " << e.what() << "\n";
            error = "保存通知失败，请稍后重试";
        }
    }
    // Counts the failed attempt, provided this owner still holds the row. Clearing lease_until
    // frees the row, so any worker can take the retry once next_attempt_at has passed.
    db.write([&](svc::Tx& tx) {
        std::string now = svc::now_iso();
        auto next =
            svc::Clock::now() + (fast_retries() ? std::chrono::milliseconds(200) : std::chrono::milliseconds(60000));
        // Uses the count read at the start. With 1 stored, 1 + 1 = 2 is below 3 and the row is
        // retried; with 2 stored, 3 is reached and the row ends as 'failed'.
        if (row->i64(7) + 1 >= kAttempts)
            tx.exec(
                "UPDATE report_sendings SET status = 'failed', attempts = attempts + 1, error = ?, finished_at = ?, "
                "lease_until = NULL WHERE id = ? AND lease_owner = ? AND status = 'running'",
                {error, now, id, owner});
        else
            tx.exec(
                "UPDATE report_sendings SET attempts = attempts + 1, error = ?, next_attempt_at = ?, lease_until = NULL "
                "WHERE id = ? AND lease_owner = ? AND status = 'running'",
                {error, svc::iso_utc(next), id, owner});
    });
}

// Works off every due row; returns how many it handled.
int drain(svc::Database& db, const std::string& owner) {
    int n = 0;
    for (;;) {
        std::string id;
        try {
            id = lease_one(db, owner);
        } catch (const std::exception& e) {
            // Leasing failed, so the loop ends here instead of spinning on a database that does
            // not answer. The next wake or timeout tries again.
            std::cerr << "report sendings could not be leased: " << e.what() << "\n";
            return n;
        }
        if (id.empty()) return n;
        try {
            complete(db, id, owner);
        } catch (const std::exception& e) {
            // The outcome could not be recorded, so the row stays 'running' with its lease. That
            // keeps this loop from picking it again at once; it becomes available when the lease
            // runs out.
            std::cerr << "report sending " << id << " failed: " << e.what() << "\n";
        }
        ++n;
    }
}

// State shared by the scheduler job, the worker threads and the stopping hook. mu guards the flags
// and the counter. wake is a counter and not a flag, so each worker can compare it with the value
// it last saw and none uses up the signal for the others.
struct Workers {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool stop = false;
    std::uint64_t wake = 0;
    std::vector<std::thread> threads;
    // Workers started by a scheduler round that ran while the server was already stopping missed
    // the stopping hook: they end with the process.
    ~Workers() {
        {
            // The lock is released before the joins below. A worker needs mu to see stop, so
            // joining while holding it would never return.
            std::lock_guard lk(mu);
            stop = true;
        }
        cv.notify_all();
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
};
Workers& workers() {
    static Workers w;
    return w;
}

void wake_workers() {
    auto& w = workers();
    {
        // Changing the counter under the lock keeps a worker that has just checked its condition
        // but is not yet asleep from missing the wake.
        std::lock_guard lk(w.mu);
        ++w.wake;
    }
    w.cv.notify_all();
}

void start_workers(svc::Database& db) {
    auto& w = workers();
    std::lock_guard lk(w.mu);
    // The scheduler job calls this on every round; only the first call starts threads and
    // registers the stopping hook.
    if (w.started) return;
    w.started = true;
    const int n = std::max(1, svc::app().cfg.report_workers);
    for (int i = 0; i < n; ++i) {
        // db is captured by reference and must outlive the threads. The index is copied, because
        // the loop moves on.
        w.threads.emplace_back([&db, i] {
            // Names this worker in lease_owner. An instance "a1" with two workers uses "a1/0" and
            // "a1/1", and the job itself uses "a1/scan", so the pattern "a1/%" finds all leases of
            // the instance.
            const std::string owner = svc::app().instance_id + "/" + std::to_string(i);
            auto& w = workers();
            std::uint64_t seen = 0;
            for (;;) {
                {
                    std::unique_lock lk(w.mu);
                    // A timeout leads to a drain as well. That is how retries whose delay has
                    // passed and rows with lapsed leases are found without anyone calling
                    // wake_workers().
                    w.cv.wait_for(lk, fast_retries() ? std::chrono::milliseconds(100) : std::chrono::seconds(5),
                                  [&] { return w.stop || w.wake != seen; });
                    if (w.stop) return;
                    // Noted before draining, so a wake that arrives during the drain differs from
                    // seen and the next wait returns at once.
                    seen = w.wake;
                }
                drain(db, owner);
            }
        });
    }
    svc::on_server_stopping([] {
        auto& w = workers();
        {
            std::lock_guard lk(w.mu);
            w.stop = true;
        }
        w.cv.notify_all();
        for (auto& t : w.threads)
            if (t.joinable()) t.join();
    });
}

}  // namespace

std::int64_t reports_now() {
    const auto& c = test_clock();
    if (!c.set) return unix_of(svc::Clock::now());
    // Uses the steady clock, so changes of the system time do not shift the simulated time. With
    // start_at 1000 and 7.8 s gone, the result is 1007.
    auto ran = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - c.started).count();
    return c.start_at + ran;
}

// Works in the request's transaction and leaves the commit to it. The type must be one that
// find_report_type knows, because info is used without a check. An exception from compute_values
// goes to the caller before any log row is written; only missing recipients come back as an
// outcome with ok false.
SendOutcome send_now(svc::Ctx& c, const Scope& s, std::string_view type, const Period& p, const std::string& trigger,
                     const std::string& resend_of) {
    auto& tx = c.tx();
    const auto* info = find_report_type(type);
    auto sub = load_subscription(tx, s, type);
    auto recips = resolve_recipients(tx, s, sub.role_ids, sub.user_ids);
    SendOutcome out;
    out.sending_id = svc::new_id();
    std::string now = svc::now_iso();
    const auto& who = c.identity();
    std::string operator_name = who.display_name.empty() ? who.username : who.display_name;
    // Writes a row that is already finished: one attempt, equal created and finished times, and a
    // status other than 'running', so lease_one does not pick it up.
    auto log_row = [&](const std::string& status, const std::string& error) {
        tx.exec(
            "INSERT INTO report_sendings (id, scope, tenant_id, type, report_name, period_key, period_from, period_to, "
            "period_label, trigger, operator_id, operator_name, recipient_ids, recipient_names, recipient_count, "
            "status, error, attempts, next_attempt_at, resend_of, created_at, finished_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, '', ?, ?, ?)",
            {out.sending_id,
             s.scope,
             s.tenant_id,
             std::string(info->type),
             std::string(info->name),
             p.key,
             iso_of(p.from),
             iso_of(p.to),
             p.label,
             trigger,
             who.actor_id,
             operator_name,
             json_list_text(ids_of(recips)),
             json_list_text(names_of(recips)),
             static_cast<long long>(recips.size()),
             status,
             error,
             resend_of,
             now,
             now});
    };
    if (recips.empty()) {
        out.error = std::string(kNoRecipients);
        log_row("failed", out.error);
        return out;
    }
    auto values = compute_values(tx, s, info->type, p, reports_now());
    log_row("success", "");
    out.sent = deliver(tx, s, *info, p, recips, values, out.sending_id);
    out.ok = true;
    return out;
}

void register_scheduler(svc::Area& a) {
    a.job("reports.schedule", std::chrono::seconds(15), [](svc::Database& db) {
        start_workers(db);
        // Waking the workers before this thread's own drain lets them share a large batch.
        if (scan_due(db) > 0) wake_workers();
        // The scanning instance works off what is due at once (tests run due jobs and then read the
        // outcome); the workers pick up retries and whatever another instance left.
        drain(db, svc::app().instance_id + "/scan");
        wake_workers();
        // What this instance's workers hold is finished before the round ends (at most 30 s).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // A row stops counting once its worker clears lease_until, or once the lease lapses, so a
        // worker that hangs cannot hold the round longer than its lease.
        while (std::chrono::steady_clock::now() < until) {
            auto held = db.read([](svc::Tx& tx) {
                return tx
                    .query_one(
                        "SELECT COUNT(*) FROM report_sendings WHERE status = 'running' AND lease_owner LIKE ? "
                        "AND lease_until >= ?",
                        {svc::app().instance_id + "/%", svc::now_iso()})
                    ->i64(0);
            });
            if (held == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
}

}  // namespace orv::reports
