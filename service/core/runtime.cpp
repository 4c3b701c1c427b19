// Process-wide state, request statistics, the slow-log queue and the
// scheduler with database leases.
#include "core/internal.hpp"
#include "core/records.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <iostream>

namespace orv::svc {

// Built on first use and shared by the whole process; the language makes that first construction
// thread-safe.
App& app() {
    static App a;
    return a;
}

// ------------------------------------------------------------------ request statistics

void RequestStats::record(const std::string& method, const std::string& route, double ms, int status) {
    // Known routes need only the shared map lock, so requests rarely block each other. The figures
    // themselves are guarded by the entry's own mutex, taken after the map lock is released. That
    // works because the map holds pointers: the RouteStats stays where it is while other routes
    // are inserted.
    RouteStats* entry = nullptr;
    {
        std::shared_lock lk(mu_);
        auto it = stats_.find({method, route});
        if (it != stats_.end()) entry = it->second.get();
    }
    if (!entry) {
        std::unique_lock lk(mu_);
        // Another thread may have added the route between the two locks, so the slot is checked
        // again before it is filled.
        auto& slot = stats_[{method, route}];
        if (!slot) slot = std::make_unique<RouteStats>();
        entry = slot.get();
    }
    std::lock_guard elk(entry->mu);
    auto& s = *entry;
    s.count += 1;
    // Running mean without a second pass: with an average of 10 over two requests, a third of 40
    // ms gives 10 + (40 - 10) / 3 = 20. count must be raised first.
    s.avg_ms += (ms - s.avg_ms) / static_cast<double>(s.count);
    s.sum_ms += ms;
    s.max_ms = std::max(s.max_ms, ms);
    if (status >= 500) s.failures += 1;
    s.last_at = now_iso();
    // Keeps the latest 200 durations. Once full, ring_pos marks the oldest and wraps from 199 to
    // 0, so the percentile follows recent traffic while count, average and maximum cover
    // everything recorded.
    if (s.ring.size() < 200) {
        s.ring.push_back(ms);
    } else {
        s.ring[s.ring_pos] = ms;
        s.ring_pos = (s.ring_pos + 1) % 200;
    }
}

namespace {
// Nearest-rank percentile: 30 samples give ceil(28.5) - 1 = index 28. The empty check must come
// first, since 0 - 1 would wrap around. The argument is a copy, so sorting leaves the ring's order
// intact.
double p95_of(std::vector<double> sorted) {
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) return 0;
    std::size_t idx = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(idx, sorted.size() - 1)];
}
}  // namespace

// Holds the map lock shared for the whole pass and each entry's mutex in turn, so each row is
// consistent in itself but the rows are not all from one instant.
std::vector<RouteFigures> RequestStats::raw() {
    std::shared_lock lk(mu_);
    std::vector<RouteFigures> out;
    for (auto& [k, sp] : stats_) {
        std::lock_guard elk(sp->mu);
        out.push_back(
            {k.first, k.second, sp->count, sp->sum_ms, sp->max_ms, p95_of(sp->ring), sp->failures, sp->last_at});
    }
    return out;
}

json::array RequestStats::snapshot() {
    std::shared_lock lk(mu_);
    json::array out;
    for (auto& [k, sp] : stats_) {
        std::lock_guard elk(sp->mu);
        auto& s = *sp;
        // Sorted in a copy, because ring_pos depends on the order of the ring itself.
        auto sorted = s.ring;
        std::sort(sorted.begin(), sorted.end());
        double p95 = 0;
        if (!sorted.empty()) {
            std::size_t idx = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(sorted.size()))) - 1;
            p95 = sorted[std::min(idx, sorted.size() - 1)];
        }
        json::object o;
        o["method"] = k.first;
        o["path"] = k.second;
        o["count"] = s.count;
        o["avgMs"] = s.avg_ms;
        o["p95Ms"] = p95;
        o["maxMs"] = s.max_ms;
        o["failures"] = s.failures;
        o["lastAt"] = s.last_at;
        out.push_back(std::move(o));
    }
    return out;
}

// ------------------------------------------------------------------ slow-log queue

void LogQueue::start(Database* db, std::size_t capacity) {
    db_ = db;
    // A capacity of 0 becomes 1, otherwise push would refuse every record.
    max_ = std::max<std::size_t>(1, capacity);
    // Started last, because run() uses db_ and max_ at once.
    th_ = std::thread([this] { run(); });
}

// Returns only after the queue is drained: push refuses new records once stop_ is set, and run()
// leaves only when nothing is queued. The flag is set under mu_ so that the writer cannot miss it
// between its check and its wait.
void LogQueue::stop() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
}

namespace {
// The kind a record counts under when it is lost.
std::string kind_of(const LogQueue::Record& r) {
    if (r.kind == "sql") return "slow-sql";
    if (r.kind == "request") return "slow-requests";
    if (r.table == "platform_exchanges") return "exchanges";
    if (r.table == "platform_risk_records") return "risk";
    if (r.table == "trail_logs") {
        for (const auto& [k, v] : r.cells)
            if (k == "kind") {
                // A kind that is not a string counts under the empty name; a trail record with no
                // kind cell falls through to the table name.
                const auto* s = std::get_if<std::string>(&v.value());
                std::string kind = s ? *s : std::string();
                if (kind == "session") return "store-sessions";
                if (kind == "inventory") return "inventory-sync";
                return kind;
            }
    }
    return r.table;
}
}  // namespace

// push calls this while holding mu_, so the lock order is mu_ before dropped_mu_; taking mu_ in
// here would deadlock.
void LogQueue::lose(const Record& r, long long n) {
    dropped_ += n;
    std::lock_guard lk(dropped_mu_);
    dropped_kinds_[kind_of(r)] += n;
}

std::map<std::string, long long> LogQueue::dropped_by_kind() {
    std::lock_guard lk(dropped_mu_);
    return dropped_kinds_;
}

bool LogQueue::push(Record r) {
    {
        std::lock_guard lk(mu_);
        // Before start() there is no database and rows are refused, while slow-SQL and
        // slow-request records may already wait in the queue.
        if (q_.size() >= max_ || stop_ || (r.kind == "row" && !db_)) {
            lose(r);
            return false;
        }
        q_.push_back(std::move(r));
    }
    // Notified after the lock is released, so the writer does not wake only to block on mu_.
    cv_.notify_one();
    return true;
}

// id and created_at are fixed here, when the event happens, not when the batch is written. Unlike
// insert_row, this adds no updated_at, so a table that requires one must get it from the caller.
bool LogQueue::row(std::string table, std::vector<std::pair<std::string, Param>> cells) {
    Record r;
    r.kind = "row";
    r.table = std::move(table);
    r.at = now_iso();
    bool has_id = false, has_created = false;
    for (auto& [k, v] : cells) {
        has_id = has_id || k == "id";
        has_created = has_created || k == "created_at";
    }
    if (!has_id) cells.emplace_back("id", new_id());
    if (!has_created) cells.emplace_back("created_at", r.at);
    r.cells = std::move(cells);
    return push(std::move(r));
}

bool queue_record(std::string table, Cells cells) { return app().log_queue.row(std::move(table), std::move(cells)); }
long long records_dropped() { return app().log_queue.dropped(); }

void LogQueue::slow_sql(const std::string& sql_template, double ms, bool ok) {
    Record r;
    r.kind = "sql";
    r.sql = sql_template;
    r.ms = ms;
    r.ok = ok;
    r.at = now_iso();
    // The result is ignored; a refused record shows only in the dropped counters.
    push(std::move(r));
}

void LogQueue::slow_request(const std::string& method, const std::string& route, int status, double ms) {
    Record r;
    r.kind = "request";
    r.method = method;
    r.path = route;
    r.status = status;
    r.ms = ms;
    // Only server errors count as failures: a 404 is stored with the result "success".
    r.ok = status < 500;
    r.at = now_iso();
    push(std::move(r));
}

// Writes each batch in one write call. If any record fails, the whole batch is counted as lost and
// not retried, and the loop carries on with the next one.
void LogQueue::run() {
    Database::set_untimed_thread(true);
    for (;;) {
        std::deque<Record> batch;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
            if (q_.empty() && stop_) return;
            // Taking everything at once empties the queue, so callers have its full capacity again
            // while the database is busy.
            batch.swap(q_);
        }
        try {
            db_->write([&](Tx& tx) {
                for (auto& r : batch) {
                    if (r.kind == "row") {
                        std::string cols, marks;
                        std::vector<Param> params;
                        for (auto& [k, v] : r.cells) {
                            cols += (cols.empty() ? "" : ", ") + k;
                            marks += marks.empty() ? "?" : ", ?";
                            // Copied, not moved: if the write fails, kind_of still reads the cells
                            // to find the kind.
                            params.push_back(v);
                        }
                        tx.exec("INSERT INTO " + r.table + " (" + cols + ") VALUES (" + marks + ")", params);
                    } else if (r.kind == "sql") {
                        // A case-sensitive prefix test: "SELECT ..." and "WITH ..." become
                        // pending, while "UPDATE ..." or "select ..." becomes unsupported.
                        bool retestable = r.sql.rfind("SELECT", 0) == 0 || r.sql.rfind("WITH", 0) == 0;
                        tx.exec(
                            "INSERT INTO slow_sql (id, sql_template, duration_ms, result, handling_status, created_at) "
                            "VALUES (?, ?, ?, ?, ?, ?)",
                            {new_id(), r.sql.substr(0, 8000), r.ms, r.ok ? "success" : "failure",
                             retestable ? "pending" : "unsupported", r.at});
                    } else {
                        tx.exec(
                            "INSERT INTO slow_requests (id, method, path, status, duration_ms, result, handling_status, "
                            "created_at) VALUES (?, ?, ?, ?, ?, ?, 'pending', ?)",
                            {new_id(), r.method, r.path, r.status, r.ms, r.ok ? "success" : "failure", r.at});
                    }
                }
            });
        } catch (const std::exception& e) {
            for (const auto& r : batch) lose(r);
            std::cerr << "slow log write failed: " << e.what() << "\n";
        }
        // Records that come in a stream are written together: a short pause after each
        // write (unless the queue fills up or the service stops) keeps the log's commits,
        // on SQLite each one a sync of the disk, from taking turns with the work's commits.
        std::unique_lock lk(mu_);
        // With a capacity of 1000 the pause ends early at 500 queued records. With a capacity of 1
        // the limit is 0 and there is no pause.
        cv_.wait_for(lk, std::chrono::milliseconds(10), [&] { return stop_ || q_.size() >= max_ / 2; });
    }
}

// ------------------------------------------------------------------ scheduler

namespace {
struct Scheduler {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread th;
};
// A thread still joinable when this global is destroyed would terminate the process, so
// stop_scheduler must run before exit.
Scheduler g_sched;

// SIGUSR1 asks for every job to run once now, due or not (tests use it instead of waiting for
// the schedule). The handler only sets the flag; the scheduler polls it between its rounds.
std::atomic<bool> g_run_all{false};
// A signal handler may do very little; a lock, a notify or a log line here would not be
// async-signal-safe.
extern "C" void request_run_all(int) { g_run_all.store(true); }

// Takes the named lease when it is free or expired; true when this instance may run the job.
bool take_lease(Database& db, const std::string& name, std::chrono::seconds every) {
    return db.write([&](Tx& tx) {
        auto now = Clock::now();
        auto row = tx.query_one("SELECT holder, expires_at, last_run_at FROM job_leases WHERE name = ?", {name});
        // The lease lasts one whole interval and is not given back after the run, so it also
        // serves as the schedule. A 300 s job taken at 12:00:00 is free again from 12:05:00. A job
        // that throws waits just as long for its next regular turn.
        std::string until = iso_utc(now + every);
        if (!row) {
            tx.exec("INSERT INTO job_leases (name, holder, expires_at, last_run_at) VALUES (?, ?, ?, ?)",
                    {name, app().instance_id, until, iso_utc(now)});
            return true;
        }
        // Times are compared as text, which relies on iso_utc giving strings that sort in time
        // order.
        if (row->str(1) > iso_utc(now)) return false;  // another run is due later
        // Matching the expires_at read above lets only one instance win: the first update changes
        // the value, so a second one finds no row and returns false.
        return tx.exec(
                   "UPDATE job_leases SET holder = ?, expires_at = ?, last_run_at = ? WHERE name = ? AND expires_at = ?",
                   {app().instance_id, until, iso_utc(now), name, row->str(1)}) == 1;
    });
}

// These run before the areas' own jobs in each round.
void core_jobs(std::vector<Area::Job>& jobs) {
    jobs.push_back({"core.jwe-rotate", std::chrono::seconds(3600), [](Database& db) { rotate_jwe_keys(db); }});
    jobs.push_back({"core.sweep", std::chrono::seconds(300), [](Database& db) {
                        std::string now = now_iso();
                        db.write([&](Tx& tx) {
                            tx.exec("DELETE FROM sessions WHERE expires_at < ?", {now});
                            tx.exec("DELETE FROM jwe_replay WHERE expires_at < ?", {now});
                            tx.exec("DELETE FROM idempotency WHERE created_at < ?",
                                    {iso_utc(Clock::now() - std::chrono::hours(48))});
                        });
                    }});
}
}  // namespace

// Call this once app().db and the areas are set up: the thread copies the job list a single time,
// and jobs added later are not seen.
void start_scheduler() {
    std::signal(SIGUSR1, request_run_all);
    g_sched.th = std::thread([] {
        std::vector<Area::Job> jobs;
        core_jobs(jobs);
        for (auto& a : app().areas)
            for (auto& j : a->jobs()) jobs.push_back(j);
        // first run a few seconds after start
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bool all = false;
        for (;;) {
            for (auto& j : jobs) {
                {
                    // Stop is checked between jobs only; a job already running is finished first.
                    std::lock_guard lk(g_sched.mu);
                    if (g_sched.stop) return;
                }
                try {
                    if (all) {
                        // The result is ignored because the job runs either way. The call still
                        // moves a free lease forward, so the job does not come due again in the
                        // next round.
                        take_lease(*app().db, j.name, j.every);
                        j.fn(*app().db);
                    } else if (take_lease(*app().db, j.name, j.every)) {
                        j.fn(*app().db);
                    }
                } catch (const std::exception& e) {
                    std::cerr << "job " << j.name << " failed: " << e.what() << "\n";
                }
            }
            try {
                reload_jwe_keys(*app().db);  // every instance follows rotations
            } catch (const std::exception& e) {
                std::cerr << "JWE key reload failed: " << e.what() << "\n";
            }
            if (all) std::cout << "orv-service ran every job on request" << std::endl;
            // Next round after 15 s, or at once when SIGUSR1 asked for every job.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            std::unique_lock lk(g_sched.mu);
            for (;;) {
                // Waits in 50 ms steps because the signal handler cannot notify the condition
                // variable. A stop request wakes it at once.
                if (g_sched.cv.wait_for(lk, std::chrono::milliseconds(50), [] { return g_sched.stop; })) return;
                // Reading and clearing in one step means that several signals during a round lead
                // to one extra round, and none is lost.
                all = g_run_all.exchange(false);
                if (all || std::chrono::steady_clock::now() >= until) break;
            }
        }
    });
}

namespace {
std::mutex g_stop_mu;
std::vector<std::function<void()>> g_stop_hooks;
}  // namespace

void at_service_stop(std::function<void()> fn) {
    std::lock_guard lk(g_stop_mu);
    g_stop_hooks.push_back(std::move(fn));
}

// Runs the hooks in the order they were added. They are swapped out first so that they run without
// the lock: a hook may call at_service_stop without deadlocking, and a second call does not repeat
// hooks already run.
void run_service_stop_hooks() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lk(g_stop_mu);
        hooks.swap(g_stop_hooks);
    }
    for (auto& fn : hooks) {
        try {
            fn();
        } catch (const std::exception& e) {
            std::cerr << "stop hook failed: " << e.what() << "\n";
        }
    }
}

// Blocks until the current job is done, so the database must stay open until this returns. Calling
// it again, or without a started thread, is harmless.
void stop_scheduler() {
    {
        std::lock_guard lk(g_sched.mu);
        g_sched.stop = true;
    }
    g_sched.cv.notify_all();
    if (g_sched.th.joinable()) g_sched.th.join();
}

}  // namespace orv::svc
