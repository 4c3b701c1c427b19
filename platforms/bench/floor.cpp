// orv-bench-market-floor: the benchmark's floor. The adapter library alone runs the same
// operations directly on the stand-in marketplace, with the same sessions and concurrency
// as the pipeline under test, and prints its figures as one JSON line.
//
//   orv-bench-market-floor --control URL [--token T] --platform pangxie|panzhi --url BASE
//       [--sessions 200] [--ops 10000] [--concurrency 16] [--op session.check]
//       [--params JSON] [--sequential N] [--prefix floor]
//
// Sellers "<prefix>-<i>" are added through the control API (or reused), one session each;
// operation k runs with session k mod sessions. `--sequential N` also measures N requests
// one at a time (single-request p50/p99). `--params` is the operation's parameters; for
// product.publish a merchant code "<prefix>-<k>" is added to each.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "http.hpp"
#include "orv/platforms/adapter.hpp"

namespace json = boost::json;
using namespace orv::platforms;

namespace {

// control and url have no default, and main stops with the usage text when either is empty.
struct Options {
    std::string control, token = "orv-market", platform = "pangxie", url, op = "session.check", prefix = "floor";
    int sessions = 200, ops = 10000, concurrency = 16, sequential = 0;
    json::object params;
};

// A null body sends no request body. Any status outside 2xx throws, and the answer must be JSON
// because it is always parsed.
json::value control(const Options& o, const std::string& method, const std::string& path, const json::value& body) {
    HttpRequest r;
    r.method = method;
    r.url = o.control + path;
    r.headers = {{"Authorization", "Bearer " + o.token}, {"Content-Type", "application/json"}};
    if (!body.is_null()) r.body = json::serialize(body);
    auto resp = http_perform(r);
    if (resp.status < 200 || resp.status >= 300)
        throw std::runtime_error("control " + path + ": HTTP " + std::to_string(resp.status) + " " + resp.body +
                                 resp.error);
    return json::parse(resp.body);
}

// Sorts its own copy and takes the nearest rank. For 200 samples and p = 0.99, 0.99 * 199 + 0.5 =
// 197.51, so index 197, the 198th smallest. An empty list gives 0, as for the single-request
// figures without --sequential.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Options come in name and value pairs. Sessions and concurrency are raised to at least 1,
    // since operations take k modulo sessions and need a worker to run them; ops may be 0 to
    // measure only the sequential part.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--control")
            o.control = v;
        else if (k == "--token")
            o.token = v;
        else if (k == "--platform")
            o.platform = v;
        else if (k == "--url")
            o.url = v;
        else if (k == "--sessions")
            o.sessions = std::max(1, std::stoi(v));
        else if (k == "--ops")
            o.ops = std::max(0, std::stoi(v));
        else if (k == "--concurrency")
            o.concurrency = std::max(1, std::stoi(v));
        else if (k == "--op")
            o.op = v;
        else if (k == "--params")
            o.params = json::parse(v).as_object();
        else if (k == "--sequential")
            o.sequential = std::max(0, std::stoi(v));
        else if (k == "--prefix")
            o.prefix = v;
        else {
            std::cerr << "unknown option " << k << "\n";
            return 2;
        }
    }
    if (o.control.empty() || o.url.empty()) {
        std::cerr << "usage: orv-bench-market-floor --control URL --platform CODE --url BASE [options]\n";
        return 2;
    }
    try {
        json::array sellers;
        for (int i = 0; i < o.sessions; ++i)
            sellers.push_back(json::object{
                {"platform", o.platform}, {"account", o.prefix + "-" + std::to_string(i)}, {"password", "floor-pass"}});
        // A refusal is ignored because the sellers may exist already. If the control API is really
        // failing, the session requests below throw and end the run.
        try {
            control(o, "POST", "/sellers", json::object{{"sellers", sellers}});
        } catch (const std::exception&) {
            // already there from an earlier run
        }
        // Sized once and only read after the set-up. Calls hold pointers into this vector, so it
        // must not be resized while workers run.
        std::vector<Session> sessions(o.sessions);
        for (int i = 0; i < o.sessions; ++i) {
            auto s = control(o, "POST", "/sessions",
                             json::object{{"platform", o.platform}, {"account", o.prefix + "-" + std::to_string(i)}});
            for (auto& c : s.at("cookies").as_array())
                sessions[i].cookies.push_back({.name = std::string(c.at("name").as_string()),
                                               .value = std::string(c.at("value").as_string()),
                                               .domain = "127.0.0.1",
                                               .path = "/"});
        }
        // One adapter serves the sequential calls and all workers at once.
        auto adapter = make_adapter(o.platform, o.url);
        if (!adapter) throw std::runtime_error("unknown platform " + o.platform);

        // Runs operation k and appends its time to lat, which must belong to the calling thread
        // because it is not locked. The failure counter is shared and therefore atomic.
        auto one = [&](int k, std::vector<double>& lat, std::atomic<int>& failures) {
            json::object params = o.params;
            // The code ends with the number of times already in lat: k = 7 as a worker's third
            // operation gives "floor-7-2".
            if (o.op == "product.publish")
                params["merchantCode"] = o.prefix + "-" + std::to_string(k) + "-" + std::to_string(lat.size());
            // A fresh recorder for each call keeps threads apart and drops the exchanges
            // afterwards, while the cost of recording stays inside the measured time.
            MemoryRecorder rec;
            CallContext ctx;
            // Sessions are reused in turn: with 200 of them, operation 205 runs with session 5.
            ctx.session = &sessions[k % o.sessions];
            ctx.recorder = &rec;
            auto t0 = std::chrono::steady_clock::now();
            auto r = adapter->run(o.op, params, ctx);
            // The time is stored before the failure is looked at, so failed calls count in the
            // percentiles too.
            lat.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            if (r.failure) ++failures;
        };

        std::vector<double> single;
        std::atomic<int> single_failures{0};
        // Runs before any worker starts, so these times are free of competition from the
        // concurrent load.
        for (int k = 0; k < o.sequential; ++k) one(k, single, single_failures);

        std::atomic<int> next{0}, failures{0};
        // One list per worker, created before the threads start, lets each write its own without a
        // lock.
        std::vector<std::vector<double>> per(o.concurrency);
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int w = 0; w < o.concurrency; ++w)
            workers.emplace_back([&, w] {
                // The atomic increment hands each k to exactly one worker. Each stops at its first
                // k that reaches ops, so with 10000 operations and 16 workers next ends at 10016.
                for (int k; (k = next++) < o.ops;) one(k, per[w], failures);
            });
        // The lists may be read only after every join. The measured span therefore runs from
        // before the first thread starts until the slowest worker ends.
        for (auto& t : workers) t.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<double> all;
        for (auto& v : per) all.insert(all.end(), v.begin(), v.end());

        // Throughput counts failed operations as well: 10000 in 4 seconds gives 2500, whatever
        // failures says.
        json::object out{{"platform", o.platform},
                         {"op", o.op},
                         {"ops", o.ops},
                         {"sessions", o.sessions},
                         {"concurrency", o.concurrency},
                         {"seconds", seconds},
                         {"throughput", seconds > 0 ? o.ops / seconds : 0.0},
                         {"failures", failures.load()},
                         {"p50Ms", percentile(all, 0.5)},
                         {"p99Ms", percentile(all, 0.99)},
                         {"singleCount", o.sequential},
                         {"singleFailures", single_failures.load()},
                         {"singleP50Ms", percentile(single, 0.5)},
                         {"singleP99Ms", percentile(single, 0.99)}};
        std::cout << json::serialize(out) << std::endl;
        // The figures are printed even when operations failed; the exit code 1 tells a calling
        // script about it. Code 2 is kept for command-line errors.
        return failures.load() || single_failures.load() ? 1 : 0;
    } catch (const std::exception& e) {
        std::cerr << "orv-bench-market-floor: " << e.what() << "\n";
        return 1;
    }
}
