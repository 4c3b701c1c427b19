// Visit counting. Each instance appends the public calls it answered to an
// in-memory buffer; a thread writes them every second (or at 5,000 events) in
// one transaction of upserts, and the service's clean stop writes the rest.
// A killed process loses at most the last second of counts.
#include "core/internal.hpp"
#include "selection/selection.hpp"

#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace orv::selection {

namespace {

// Reaching this wakes the writer early; it does not limit the buffer, and recording goes on
// meanwhile.
constexpr std::size_t kFlushAt = 5000;
constexpr std::size_t kKeepAtMost = 200'000;  // held back while the database is away

// mu guards the events and the stop flag and is held only briefly. flush_mu is held for a whole
// database write, so recording a visit never waits for the database. Code that needs both takes
// flush_mu first.
struct Buffer {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<VisitEvent> events;
    bool stop = false;
    std::once_flag started;
    std::thread th;
    std::mutex flush_mu;  // one writer at a time, in order
    // A visit recorded after the stop hook ran started the writer late: it ends with the process.
    ~Buffer() {
        {
            // The flag changes under the mutex, so the writer cannot miss the wake-up between
            // testing its condition and going to sleep.
            std::lock_guard lk(mu);
            stop = true;
        }
        cv.notify_all();
        // Destroying a thread that is still joinable ends the process through std::terminate.
        // After the stop hook has joined it, this does nothing.
        if (th.joinable()) th.join();
    }
};
Buffer g_buf;

// Later code picks the latest instant by comparing these texts, here and in SQL, so their format
// must sort in time order.
std::string iso_ms(std::int64_t ms) { return svc::iso_utc(svc::Clock::time_point(std::chrono::milliseconds(ms))); }

std::string day_of(std::int64_t ms) { return svc::business_day(svc::Clock::time_point(std::chrono::milliseconds(ms))); }

struct DayCount {
    long long visits = 0, lists = 0, details = 0, copies = 0;
    std::string last_at;
};
// The empty texts sort before any real value, so the first event sets them. today_views counts
// only the day in today_day, which stays empty when a batch holds only copies.
struct AccountCount {
    long long views = 0, copies = 0, today_views = 0;
    std::string today_day, last_at;
};
struct TermCount {
    long long count = 0;
    std::string last_at;
};

// Folds the batch into maps first, so a row gets one upsert however many events touch it. The
// upserts add to stored counts, so a batch must take effect exactly once: a failed transaction has
// to leave nothing behind before its events are tried again.
void write_events(svc::Tx& tx, const std::vector<VisitEvent>& events) {
    std::map<std::tuple<std::string, std::string, std::string>, DayCount> days;          // tenant, day, entry
    std::map<std::pair<std::string, std::string>, std::string> visitors;                 // tenant, hash -> last
    std::map<std::tuple<std::string, std::string, std::string>, AccountCount> accounts;  // tenant, account, entry|*
    std::set<std::tuple<std::string, std::string, std::string>> account_visitors;
    std::map<std::tuple<std::string, std::string, std::string>, TermCount> terms;
    std::map<std::tuple<std::string, std::string, std::string, std::string>, long long> term_days;
    for (const auto& e : events) {
        auto at = iso_ms(e.at_ms);
        auto day = day_of(e.at_ms);
        // Leaving the loop turn here keeps the search out of the day, visitor and account counts,
        // so its kind is not looked at.
        if (!e.term.empty()) {  // a search rides on a list view already counted
            auto& t = terms[{e.tenant, e.game_id, e.term}];
            ++t.count;
            t.last_at = std::max(t.last_at, at);
            ++term_days[{e.tenant, e.game_id, e.term, day}];
            continue;
        }
        auto& d = days[{e.tenant, day, e.entry_id}];
        switch (e.kind) {
            case VisitKind::page: ++d.visits; break;
            case VisitKind::list: ++d.lists; break;
            case VisitKind::detail: ++d.details; break;
            case VisitKind::copy: ++d.copies; break;
        }
        d.last_at = std::max(d.last_at, at);
        auto& v = visitors[{e.tenant, e.visitor}];
        v = std::max(v, at);
        if (!e.account_id.empty() && (e.kind == VisitKind::detail || e.kind == VisitKind::copy)) {
            // The event counts once under its entry and once under "*", the sum over all entries
            // that the unfiltered ranking reads. One view through an entry adds 1 to both rows.
            for (const std::string& key : {e.entry_id, std::string("*")}) {
                auto& a = accounts[{e.tenant, e.account_id, key}];
                if (e.kind == VisitKind::detail) {
                    ++a.views;
                    // Events need not arrive in day order. A later day restarts the count, and a
                    // view from an earlier day adds to views only: Tuesday, Tuesday, Monday gives
                    // 3 views and 2 for today.
                    if (a.today_day != day) {
                        if (day > a.today_day) {
                            a.today_day = day;
                            a.today_views = 0;
                        }
                    }
                    if (a.today_day == day) ++a.today_views;
                } else {
                    ++a.copies;
                }
                a.last_at = std::max(a.last_at, at);
            }
            // The set keeps one item per visitor and account, however often the visitor looks.
            // Copies do not make someone a visitor of the account.
            if (e.kind == VisitKind::detail) account_visitors.insert({e.tenant, e.account_id, e.visitor});
        }
    }
    for (const auto& [k, d] : days) {
        const auto& [tenant, day, entry] = k;
        // The stored instant may already be later, for instance from another instance's batch, so
        // it is replaced only by a later one.
        tx.exec(
            "INSERT INTO selection_visit_days (tenant_id, day, entry_id, visits, list_views, detail_views, copies, last_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (tenant_id, day, entry_id) DO UPDATE SET "
            "visits = selection_visit_days.visits + excluded.visits, "
            "list_views = selection_visit_days.list_views + excluded.list_views, "
            "detail_views = selection_visit_days.detail_views + excluded.detail_views, "
            "copies = selection_visit_days.copies + excluded.copies, "
            "last_at = CASE WHEN excluded.last_at > selection_visit_days.last_at THEN excluded.last_at "
            "ELSE selection_visit_days.last_at END",
            {tenant, day, entry, d.visits, d.lists, d.details, d.copies, d.last_at});
    }
    std::map<std::string, long long> new_visitors;
    for (const auto& [k, last] : visitors) {
        // The affected row count tells a new visitor (1) from a known one (0), so the page total
        // grows without recounting the table. The update for known visitors has its own condition
        // that stops last_at from moving back.
        auto n = tx.exec(
            "INSERT INTO selection_visitors (tenant_id, visitor_hash, first_at, last_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (tenant_id, visitor_hash) DO NOTHING",
            {k.first, k.second, last, last});
        if (n > 0)
            new_visitors[k.first] += n;
        else
            tx.exec(
                "UPDATE selection_visitors SET last_at = ? WHERE tenant_id = ? AND visitor_hash = ? AND last_at < ?",
                {last, k.first, k.second, last});
    }
    for (const auto& [tenant, n] : new_visitors)
        tx.exec("UPDATE selection_pages SET visitors = visitors + ? WHERE tenant_id = ?", {n, tenant});
    std::map<std::pair<std::string, std::string>, long long> new_account_visitors;
    for (const auto& [tenant, account, visitor] : account_visitors) {
        auto n = tx.exec(
            "INSERT INTO selection_account_visitors (tenant_id, account_id, visitor_hash) VALUES (?, ?, ?) "
            "ON CONFLICT (tenant_id, account_id, visitor_hash) DO NOTHING",
            {tenant, account, visitor});
        if (n > 0) new_account_visitors[{tenant, account}] += n;
    }
    for (const auto& [k, a] : accounts) {
        const auto& [tenant, account, entry] = k;
        // The visitor set carries no entry, so new account visitors can be credited only to the
        // "*" row. The per-entry rows add 0.
        long long fresh = 0;
        if (entry == "*")
            if (auto it = new_account_visitors.find({tenant, account}); it != new_account_visitors.end())
                fresh = it->second;
        // A batch without views leaves today's count alone, the same day adds to it, an older day
        // is ignored and a newer one replaces it. With 7 stored for Monday, 2 more on Monday give
        // 9, while 2 on Tuesday give 2. The CASE expressions see the stored day from before the
        // update, so their order does not matter.
        tx.exec(
            "INSERT INTO selection_account_stats (tenant_id, account_id, entry_id, views, copies, visitors, today_day, "
            "today_views, last_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (tenant_id, account_id, entry_id) DO UPDATE SET "
            "views = selection_account_stats.views + excluded.views, "
            "copies = selection_account_stats.copies + excluded.copies, "
            "visitors = selection_account_stats.visitors + excluded.visitors, "
            "today_views = CASE WHEN excluded.today_day = '' THEN selection_account_stats.today_views "
            "WHEN selection_account_stats.today_day = excluded.today_day "
            "THEN selection_account_stats.today_views + excluded.today_views "
            "WHEN selection_account_stats.today_day > excluded.today_day THEN selection_account_stats.today_views "
            "ELSE excluded.today_views END, "
            "today_day = CASE WHEN excluded.today_day > selection_account_stats.today_day THEN excluded.today_day "
            "ELSE selection_account_stats.today_day END, "
            "last_at = CASE WHEN excluded.last_at > selection_account_stats.last_at THEN excluded.last_at "
            "ELSE selection_account_stats.last_at END",
            {tenant, account, entry, a.views, a.copies, fresh, a.today_day, a.today_views, a.last_at});
    }
    for (const auto& [k, t] : terms) {
        const auto& [tenant, game, term] = k;
        tx.exec(
            "INSERT INTO selection_search_terms (tenant_id, game_id, term, count, last_at) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT (tenant_id, game_id, term) DO UPDATE SET count = selection_search_terms.count + excluded.count, "
            "last_at = CASE WHEN excluded.last_at > selection_search_terms.last_at THEN excluded.last_at "
            "ELSE selection_search_terms.last_at END",
            {tenant, game, term, t.count, t.last_at});
    }
    // The day rows feed the seven-day trend and are deleted later, which is why the lasting total
    // is kept in a table of its own.
    for (const auto& [k, n] : term_days) {
        const auto& [tenant, game, term, day] = k;
        tx.exec(
            "INSERT INTO selection_search_days (tenant_id, game_id, term, day, count) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT (tenant_id, game_id, term, day) DO UPDATE SET count = selection_search_days.count + "
            "excluded.count",
            {tenant, game, term, day, n});
    }
}

// Writes after each second's wait or an early wake-up. The lock must be released before
// flush_visits, which takes the same non-recursive mutex. On stop it returns without writing, and
// the stop hook writes the rest after joining it.
void flush_loop() {
    for (;;) {
        {
            std::unique_lock lk(g_buf.mu);
            g_buf.cv.wait_for(lk, std::chrono::seconds(1),
                              [] { return g_buf.stop || g_buf.events.size() >= kFlushAt; });
            if (g_buf.stop) return;
        }
        flush_visits();
    }
}

}  // namespace

void record_visit(VisitEvent e) {
    // The first recorded visit starts the writer, so a process that records none has no thread.
    std::call_once(g_buf.started, [] { g_buf.th = std::thread(flush_loop); });
    std::lock_guard lk(g_buf.mu);
    g_buf.events.push_back(std::move(e));
    if (g_buf.events.size() >= kFlushAt) g_buf.cv.notify_one();
}

void flush_visits() {
    // Taken before the events are swapped out, so batches are written in the order they were
    // collected. A caller also waits for a batch already being written, so that batch is finished
    // when it returns.
    std::lock_guard fl(g_buf.flush_mu);
    std::vector<VisitEvent> events;
    {
        std::lock_guard lk(g_buf.mu);
        events.swap(g_buf.events);
    }
    if (events.empty()) return;
    try {
        // The batch is passed by const reference and stays intact, so it can be put back if the
        // write fails.
        svc::app().db->write([&](svc::Tx& tx) { write_events(tx, events); });
    } catch (const std::exception& e) {
        std::cerr << "selection visit counts not written (" << events.size() << " kept): " << e.what() << "\n";
        std::lock_guard lk(g_buf.mu);
        // The failed batch returns to the front, ahead of newer events. One that does not fit is
        // dropped whole: 150,000 failed and 60,000 new events exceed the limit, so only the new
        // ones remain.
        if (g_buf.events.size() + events.size() <= kKeepAtMost)
            g_buf.events.insert(g_buf.events.begin(), events.begin(), events.end());
    }
}

void register_visits(svc::Area& a) {
    // The order matters: the flag and the wake-up end the loop, the join waits for a write in
    // progress, and only then does the last flush take what is left.
    svc::at_service_stop([] {
        {
            std::lock_guard lk(g_buf.mu);
            g_buf.stop = true;
        }
        g_buf.cv.notify_all();
        if (g_buf.th.joinable()) g_buf.th.join();
        flush_visits();
    });
    // Search day rows older than seven days go.
    a.job("selection.search-days", std::chrono::seconds(3600), [](svc::Database& db) {
        // The cutoff day itself is deleted too, which leaves today and the six days before it, the
        // same seven days the statistics show.
        auto cutoff = svc::business_day(svc::Clock::now() - std::chrono::hours(24 * 7));
        db.write([&](svc::Tx& tx) { tx.exec("DELETE FROM selection_search_days WHERE day <= ?", {cutoff}); });
    });
}

}  // namespace orv::selection
