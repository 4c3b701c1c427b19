// Raw commit floor of the trading benchmarks: per transaction one keyed read, one
// conditional update and three inserts, the shape of a settlement, through the
// service's own database layer on the same database, from several connections.
// Prints "<transactions per second> <p99 ms>".
//   orv-bench-commit-floor DATABASE_URL TRANSACTIONS CONNECTIONS
#include "core/db.hpp"
#include "core/util.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

// Builds two scratch tables, times a group of threads that draw transaction numbers from one
// shared counter, then merges and sorts the latencies, drops the tables and prints the result. The
// threads share the database object and the counter, while each appends latencies to a vector of
// its own and so needs no lock. The setup has to be committed before the clock starts, and the
// vectors may be read only after the joins.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: orv-bench-commit-floor DATABASE_URL TRANSACTIONS CONNECTIONS\n");
        return 2;
    }
    // Text that is not a number reads as 0 and is raised to 1, so at least one transaction runs
    // and the latency list is not empty at the end.
    const int total = std::max(1, std::atoi(argv[2]));
    const int conns = std::max(1, std::atoi(argv[3]));
    orv::svc::Database db(argv[1], static_cast<std::size_t>(conns));
    constexpr int kRows = 2000;
    {
        auto tx = db.begin(true);
        tx->exec("DROP TABLE IF EXISTS bench_floor_orders");
        tx->exec("DROP TABLE IF EXISTS bench_floor_rows");
        tx->exec(
            "CREATE TABLE bench_floor_orders (id TEXT PRIMARY KEY, paid BIGINT NOT NULL, version BIGINT NOT NULL)");
        tx->exec(
            "CREATE TABLE bench_floor_rows (id TEXT PRIMARY KEY, order_id TEXT NOT NULL, amount BIGINT NOT NULL, "
            "at TEXT NOT NULL)");
        for (int i = 0; i < kRows; ++i)
            tx->exec("INSERT INTO bench_floor_orders (id, paid, version) VALUES (?, 0, 1)", {"o" + std::to_string(i)});
        tx->commit();
    }
    std::atomic<int> next{0};
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(conns));
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < conns; ++c)
        threads.emplace_back([&, c] {
            // fetch_add gives a number to one thread only, so no transaction is run twice; a
            // thread leaves at its first number at or past total.
            for (int n; (n = next.fetch_add(1)) < total;) {
                // 7919 shares no factor with 2000, so neighbouring numbers land on different rows:
                // 1 gives o1919 and 2 gives o1838.
                const std::string id = "o" + std::to_string((n * 7919) % kRows);
                // Taken before the retry loop, so a latency includes the failed attempts of its
                // transaction.
                const auto s = std::chrono::steady_clock::now();
                for (;;) {
                    try {
                        auto tx = db.begin(true);
                        auto r = tx->query_one("SELECT version FROM bench_floor_orders WHERE id = ?", {id});
                        // Zero changed rows means the version moved after it was read; the attempt
                        // is left without a commit and starts over with a fresh read.
                        if (tx->exec("UPDATE bench_floor_orders SET paid = paid + 1, version = version + 1 WHERE id = "
                                     "? AND version = ?",
                                     {id, r->i64(0)}) == 0)
                            continue;
                        for (int k = 0; k < 3; ++k)
                            tx->exec("INSERT INTO bench_floor_rows (id, order_id, amount, at) VALUES (?, ?, 1, ?)",
                                     {orv::svc::new_id(), id, orv::svc::now_iso()});
                        tx->commit();
                        break;
                    } catch (const std::exception&) {
                        // busy or serialisation: try again, as the service would
                    }
                }
                lat[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
            }
        });
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // 1000 latencies give index 990 and a single one gives index 0; the min keeps the index inside
    // the list.
    const double p99 = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
    {
        auto tx = db.begin(true);
        tx->exec("DROP TABLE bench_floor_orders");
        tx->exec("DROP TABLE bench_floor_rows");
        tx->commit();
    }
    std::printf("%.1f %.2f\n", total / secs, p99);
    return 0;
}
