// orv-bench-platform-games-floor: the floor of the directory list benchmark.
// The same count and page queries as GET /saas/platform-games with a keyword,
// run directly through SQLite or libpq by N threads for S seconds; prints one
// JSON line {throughput} (count + page pairs per second).
//
//   orv-bench-platform-games-floor --database sqlite:PATH|postgresql://... --keywords a,b,c
//       [--threads 16] [--seconds 5]
#include <sqlite3.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Written with PostgreSQL's numbered placeholders; sqlite_text adapts them. The doubled backslash
// in C++ reaches SQL as a single one.
const char* kCount =
    "SELECT COUNT(*) FROM platform_games WHERE 1 = 1 AND (name LIKE $1 ESCAPE '\\' OR platform_game_id LIKE $2 "
    "ESCAPE '\\')";
const char* kPage =
    "SELECT id, name, icon_url, platform_game_id, opened, batch_import, template_url, template_updated_at, "
    "panzhi_game_id, panzhi_game_name, status, game_id, created_game, error FROM platform_games WHERE 1 = 1 AND "
    "(name LIKE $1 ESCAPE '\\' OR platform_game_id LIKE $2 ESCAPE '\\') ORDER BY status_rank, opened DESC, sort_key "
    "LIMIT 20 OFFSET 0";

// Turns both placeholders into "?", which SQLite numbers by position. This works because each
// query names $1 before $2, once each, so bind indexes 1 and 2 keep their meaning.
std::string sqlite_text(const char* sql) {
    std::string s(sql);
    for (auto p = s.find("$1"); p != std::string::npos; p = s.find("$1")) s.replace(p, 2, "?");
    for (auto p = s.find("$2"); p != std::string::npos; p = s.find("$2")) s.replace(p, 2, "?");
    return s;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty string gives one empty part. The
// result therefore has at least one element, which the modulo in the worker loops relies on.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(',', start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string database, keywords = "1";
    int threads = 16, seconds = 5;
    // Reads options as name and value pairs; a last name without a value is ignored, as is a pair
    // with an unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--database")
            database = v;
        else if (k == "--keywords")
            keywords = v;
        else if (k == "--threads")
            threads = std::stoi(v);
        else if (k == "--seconds")
            seconds = std::stoi(v);
    }
    auto patterns = split(keywords);
    // Makes a "contains" pattern: "abc" becomes "%abc%". A % or _ inside a keyword still acts as a
    // wildcard unless a backslash precedes it.
    for (auto& p : patterns) p = "%" + p + "%";
    std::atomic<long long> done{0}, failures{0};
    // Fixed once before the threads start, so connecting and preparing use up part of the measured
    // time.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool sqlite = database.rfind("sqlite:", 0) == 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // Each thread starts at a different keyword and then cycles: with three keywords,
            // thread 4 begins at index 4 % 3 = 1.
            std::size_t n = t;
            if (sqlite) {
                sqlite3* db = nullptr;
                // The offset 7 skips "sqlite:". Each thread opens its own connection and shares it
                // with no other, which is what NOMUTEX requires.
                if (sqlite3_open_v2(database.c_str() + 7, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
                    SQLITE_OK) {
                    ++failures;
                    return;
                }
                // Waits up to five seconds for a lock before a step fails as busy.
                sqlite3_busy_timeout(db, 5000);
                sqlite3_stmt *count = nullptr, *page = nullptr;
                sqlite3_prepare_v2(db, sqlite_text(kCount).c_str(), -1, &count, nullptr);
                sqlite3_prepare_v2(db, sqlite_text(kPage).c_str(), -1, &page, nullptr);
                while (std::chrono::steady_clock::now() < end) {
                    const auto& p = patterns[n++ % patterns.size()];
                    // one read transaction per request, as the service has
                    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
                    bool ok = true;
                    for (auto* st : {count, page}) {
                        // A statement that has been stepped must be reset before new values can be
                        // bound.
                        sqlite3_reset(st);
                        sqlite3_bind_text(st, 1, p.c_str(), -1, SQLITE_TRANSIENT);
                        sqlite3_bind_text(st, 2, p.c_str(), -1, SQLITE_TRANSIENT);
                        int rc;
                        // Reads every column of every row, so the cost of fetching the values is
                        // part of the measurement.
                        while ((rc = sqlite3_step(st)) == SQLITE_ROW)
                            for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
                        // Any end other than SQLITE_DONE marks the whole pair as failed.
                        ok = ok && rc == SQLITE_DONE;
                    }
                    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
                    ok ? ++done : ++failures;
                }
                // Both statements go before the connection, because sqlite3_close refuses to close
                // while statements remain.
                sqlite3_finalize(count);
                sqlite3_finalize(page);
                sqlite3_close(db);
            } else {
                PGconn* conn = PQconnectdb(database.c_str());
                if (PQstatus(conn) != CONNECTION_OK) {
                    ++failures;
                    // A failed connection attempt still returns an object that must be freed.
                    PQfinish(conn);
                    return;
                }
                PQclear(PQprepare(conn, "count", kCount, 2, nullptr));
                PQclear(PQprepare(conn, "page", kPage, 2, nullptr));
                while (std::chrono::steady_clock::now() < end) {
                    const auto& p = patterns[n++ % patterns.size()];
                    // Both placeholders get the same pattern. The values are zero-terminated text,
                    // so no lengths or formats are passed.
                    const char* values[2] = {p.c_str(), p.c_str()};
                    PQclear(PQexec(conn, "BEGIN READ ONLY"));
                    bool ok = true;
                    for (const char* name : {"count", "page"}) {
                        PGresult* r = PQexecPrepared(conn, name, 2, values, nullptr, nullptr, 0);
                        // An empty result also counts as success; only an error clears ok.
                        ok = ok && PQresultStatus(r) == PGRES_TUPLES_OK;
                        PQclear(r);
                    }
                    // After a failed query PostgreSQL turns this into a rollback, so the next
                    // BEGIN starts a new transaction.
                    PQclear(PQexec(conn, "COMMIT"));
                    ok ? ++done : ++failures;
                }
                PQfinish(conn);
            }
        });
    // The threads hold references to locals of main, and the counters are final only after the
    // joins.
    for (auto& t : pool) t.join();
    // Divides by the requested seconds: 12000 pairs in 5 seconds print 2400.0. A pair begun before
    // the deadline counts even if it ends later.
    std::printf("{\"throughput\": %.1f, \"requests\": %lld, \"failures\": %lld}\n", static_cast<double>(done) / seconds,
                static_cast<long long>(done), static_cast<long long>(failures));
    // Fails only when there were failures and no pair succeeded; partial failures show in the JSON
    // alone.
    return failures > 0 && done == 0 ? 1 : 0;
}
