// orv-bench-agent-service: the service itself (the same start-up and flags as
// orv-service) with a benchmark driver inside, because the items are queued the
// way the service's own areas queue them: in one of its transactions, which
// wakes the runners when it commits. No endpoint creates platform logins or
// work items yet, so the driver seeds them:
//
//   - waits for $ORV_BENCH_DIR/go.json:
//       {owner, control, token, platform, prefix, stores, items, single, warmup, delays: [ms...]}
//   - takes one session per seller "<prefix>-<i>" from the stand-in (POST /sessions) and stores
//     it as a store login of `owner`, sealed with the data folder's key (store_session);
//   - per delay: sets the stand-in's delay rule, queues `items` session checks in one
//     transaction and times them to the last stored result (throughput); once their
//     records are written, queues `single` items one at a time, each timed from the commit
//     that queues it to the commit that stores its result (after `warmup` untimed ones);
//   - writes $ORV_BENCH_DIR/result.json and prints "bench done".
#include "core/internal.hpp"
#include "http.hpp"
#include "platforms/logins.hpp"
#include "platforms/work.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

int orv_service_main(int argc, char** argv);

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace pa = orv::platforms_area;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Results of the driver's items, as their storing transactions commit.
struct Results {
    std::mutex mu;
    std::condition_variable cv;
    long long stored = 0, failed = 0;
    Clock::time_point last;
    std::string last_failure;
} g_results;

json::value control(const json::object& go, const std::string& method, const std::string& path,
                    const json::value& body = nullptr) {
    orv::platforms::HttpRequest r;
    r.method = method;
    r.url = std::string(go.at("control").as_string()) + path;
    r.headers = {{"Authorization", "Bearer " + std::string(go.at("token").as_string())},
                 {"Content-Type", "application/json"}};
    if (!body.is_null()) r.body = json::serialize(body);
    auto resp = orv::platforms::http_perform(r);
    if (resp.status < 200 || resp.status >= 300)
        throw std::runtime_error("stand-in " + method + " " + path + ": HTTP " + std::to_string(resp.status) + " " +
                                 resp.body + resp.error);
    return resp.body.empty() ? json::value(json::object{}) : json::parse(resp.body);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

template <class D>
double ms(D d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

long long waiting_for(long long target) {
    std::unique_lock lk(g_results.mu);
    g_results.cv.wait_for(lk, 120s, [&] { return g_results.stored >= target; });
    return g_results.stored;
}

json::object run(const json::object& go) {
    auto& a = orv::svc::app();
    const std::string owner(go.at("owner").as_string());
    const std::string platform(go.at("platform").as_string());
    const std::string prefix(go.at("prefix").as_string());
    const int stores = static_cast<int>(go.at("stores").to_number<double>());
    const int items = static_cast<int>(go.at("items").to_number<double>());
    const int single = static_cast<int>(go.at("single").to_number<double>());
    const int warmup = static_cast<int>(go.at("warmup").to_number<double>());

    // The logins, each with a fresh session of its own seller.
    std::vector<std::string> logins;
    for (int i = 0; i < stores; ++i) {
        const std::string account = prefix + "-" + std::to_string(i);
        auto s = control(go, "POST", "/sessions", json::object{{"platform", platform}, {"account", account}});
        json::array cookies;
        for (auto& c : s.at("cookies").as_array())
            cookies.push_back(json::object{{"name", c.at("name")}, {"value", c.at("value")}});
        const std::string id = "bench-store-" + std::to_string(i);
        a.db->write([&](orv::svc::Tx& tx) {
            pa::create_login(tx, {.id = id,
                                  .owner = owner,
                                  .kind = "store",
                                  .platform = platform,
                                  .identity = "merchant",
                                  .title = "店铺" + std::to_string(i),
                                  .subtitle = account});
            pa::store_session(
                tx, id, json::object{{"cookies", cookies}, {"userAgent", "orv-bench"}, {"headers", json::object{}}},
                std::string(s.at("userId").as_string()), account);
        });
        logins.push_back(id);
    }

    auto queue = [&](orv::svc::Tx& tx, int k) {
        pa::enqueue(tx, {.owner = owner,
                         .login_id = logins[static_cast<std::size_t>(k) % logins.size()],
                         .op = "session.check",
                         .platform = platform,
                         .context = json::object{{"storeName", "店铺"}},
                         .origin_kind = "bench",
                         .origin_id = std::to_string(k)});
    };

    json::array phases;
    for (auto& d : go.at("delays").as_array()) {
        const int delay = static_cast<int>(d.to_number<double>());
        control(go, "DELETE", "/faults");
        if (delay > 0)
            control(go, "POST", "/faults", json::object{{"platform", platform}, {"kind", "delay"}, {"ms", delay}});
        long long failed_before = 0, base = 0;
        {
            std::lock_guard lk(g_results.mu);
            failed_before = g_results.failed;
            base = g_results.stored;
        }

        // Throughput: every item queued in one transaction.
        a.db->write([&](orv::svc::Tx& tx) {
            for (int k = 0; k < items; ++k) queue(tx, k);
        });
        const auto t0 = Clock::now();
        long long got = waiting_for(base + items);
        Clock::time_point last;
        {
            std::lock_guard lk(g_results.mu);
            last = g_results.last;
        }
        if (got < base + items) throw std::runtime_error("items not finished: " + std::to_string(got - base));
        const double seconds = ms(last - t0) / 1000.0;

        // Round trip, one item at a time, once the records of the run above are written
        // (the log queue writes them after the results' commits).
        auto written = [&] {
            return a.db->read(
                [&](orv::svc::Tx& tx) { return tx.query_one("SELECT COUNT(*) FROM platform_exchanges")->i64(0); });
        };
        for (auto before = written(), waited = 0LL; waited < 30000; waited += 250) {
            std::this_thread::sleep_for(250ms);
            auto now = written();
            if (now == before) break;
            before = now;
        }
        std::vector<double> trips;
        for (int k = 0; k < warmup + single; ++k) {
            {
                std::lock_guard lk(g_results.mu);
                base = g_results.stored;
            }
            a.db->write([&](orv::svc::Tx& tx) { queue(tx, k); });
            const auto q = Clock::now();
            if (waiting_for(base + 1) < base + 1) throw std::runtime_error("a single item did not finish");
            std::lock_guard lk(g_results.mu);
            if (k >= warmup) trips.push_back(ms(g_results.last - q));
        }
        // Where the single items' time went, from the rows' own times (milliseconds).
        std::vector<double> to_lease, leased_to_done, exchange;
        a.db->read([&](orv::svc::Tx& tx) {
            for (auto& r : tx.query("SELECT w.created_at, w.leased_at, w.finished_at, "
                                    "(SELECT MAX(e.duration_ms) FROM platform_exchanges e WHERE e.work_id = w.id) "
                                    "FROM platform_work w WHERE w.origin_kind = 'bench' "
                                    "ORDER BY w.id DESC LIMIT ?",
                                    {static_cast<long long>(single)})) {
                auto c = orv::svc::parse_iso(r.str(0)), l = orv::svc::parse_iso(r.str(1)),
                     f = orv::svc::parse_iso(r.str(2));
                if (!c || !l || !f) continue;
                to_lease.push_back(ms(*l - *c));
                leased_to_done.push_back(ms(*f - *l));
                exchange.push_back(static_cast<double>(r.i64(3)));
            }
        });
        long long failures = 0;
        std::string why;
        {
            std::lock_guard lk(g_results.mu);
            failures = g_results.failed - failed_before;
            why = g_results.last_failure;
        }
        phases.push_back(json::object{{"delayMs", delay},
                                      {"items", items},
                                      {"seconds", seconds},
                                      {"throughput", items / seconds},
                                      {"failures", failures},
                                      {"lastFailure", why},
                                      {"single", single},
                                      {"singleP50Ms", percentile(trips, 0.5)},
                                      {"singleP99Ms", percentile(trips, 0.99)},
                                      {"queuedToLeasedP50Ms", percentile(to_lease, 0.5)},
                                      {"leasedToStoredP50Ms", percentile(leased_to_done, 0.5)},
                                      {"exchangeP50Ms", percentile(exchange, 0.5)}});
        std::cout << "bench phase " << json::serialize(phases.back()) << std::endl;
    }
    control(go, "DELETE", "/faults");
    return json::object{{"stores", stores}, {"phases", std::move(phases)}};
}

void driver(fs::path dir) {
    const auto go_file = dir / "go.json";
    while (!fs::exists(go_file)) std::this_thread::sleep_for(50ms);
    json::object result;
    try {
        std::ifstream in(go_file);
        std::stringstream text;
        text << in.rdbuf();
        result = run(json::parse(text.str()).as_object());
    } catch (const std::exception& e) {
        result = json::object{{"error", e.what()}};
    }
    {
        std::ofstream out(dir / "result.json.tmp");
        out << json::serialize(result);
    }
    fs::rename(dir / "result.json.tmp", dir / "result.json");
    std::cout << "bench done" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("ORV_BENCH_DIR");
    if (dir && *dir) {
        pa::on_result("bench", [](orv::svc::Tx& tx, const pa::WorkResult& r) {
            const bool ok = r.outcome == "ok";
            std::string why = ok ? std::string() : json::serialize(r.failure);
            tx.after_commit([ok, why] {
                std::lock_guard lk(g_results.mu);
                ++g_results.stored;
                if (!ok) {
                    ++g_results.failed;
                    g_results.last_failure = why;
                }
                g_results.last = Clock::now();
                g_results.cv.notify_all();
            });
        });
        std::thread(driver, fs::path(dir)).detach();
    }
    return orv_service_main(argc, argv);
}
