// Several instances on one database: each publishes its lost-record counts per
// kind and its request statistics to `log_instances` every 30 s; the answers add
// up this instance's live figures and the rows of the other instances seen in
// the last 90 s. One instance alone answers exactly what its memory holds.
#include "logs/logs.hpp"

#include "core/internal.hpp"
#include "core/util.hpp"

#include <chrono>
#include <map>

namespace orv::logs {

namespace {

namespace json = boost::json;
using svc::Row;
using svc::Tx;

// Adds up figures that separate processes keep in memory, by way of one table row per process. The
// publish job writes this instance's counters as JSON text; dropped_of and request_stats_answer
// start from the live memory figures and then add the parsed rows that others() returns. Own
// figures come from memory alone, because others() leaves out this instance's row, which would
// count them twice. The limit below spans three publication periods, so one late run does not drop
// an instance from the sums.
constexpr auto kLive = std::chrono::seconds(90);

// Keyed by record kind, the shape in which dropped_of looks up one kind in another instance's row.
json::object dropped_json() {
    json::object o;
    for (const auto& [kind, n] : svc::app().log_queue.dropped_by_kind()) o[kind] = n;
    return o;
}

// These key names are the format between instances: request_stats_answer reads the same names
// back, and a name it does not find counts as zero or empty text. Change both sides together.
json::array stats_json() {
    json::array out;
    for (const auto& f : svc::app().stats.raw())
        out.push_back(json::object{{"method", f.method},
                                   {"path", f.path},
                                   {"count", f.count},
                                   {"sumMs", f.sum_ms},
                                   {"maxMs", f.max_ms},
                                   {"failures", f.failures},
                                   {"lastAt", f.last_at},
                                   {"p95Ms", f.p95_ms}});
    return out;
}

// Updates first and inserts when no row was touched, so later runs reuse the instance's row.
// started_at is written by the insert alone and stays as first stored.
void publish(svc::Database& db) {
    auto& a = svc::app();
    std::string now = svc::now_iso();
    std::string dropped = svc::serialize_json(dropped_json()), stats = svc::serialize_json(stats_json());
    db.write([&](Tx& tx) {
        if (tx.exec("UPDATE log_instances SET seen_at = ?, dropped = ?, request_stats = ? WHERE instance_id = ?",
                    {now, dropped, stats, a.instance_id}) == 0)
            tx.exec(
                "INSERT INTO log_instances (instance_id, started_at, seen_at, dropped, request_stats) VALUES (?, ?, ?, "
                "?, ?)",
                {a.instance_id, a.started_at, now, dropped, stats});
    });
}

// The other instances seen in the last 90 s.
std::vector<Row> others(Tx& tx, const std::string& columns) {
    // The column list is pasted into the SQL text, so it must come from code, not from input; the
    // values are bound. seen_at compares as text because both sides have the fixed-width UTC form.
    return tx.query("SELECT " + columns + " FROM log_instances WHERE instance_id <> ? AND seen_at >= ?",
                    {svc::app().instance_id, svc::iso_utc(svc::Clock::now() - kLive)});
}

// A JSON number may come back as signed, unsigned or double, so all three are accepted. A missing
// key (null pointer) or another type counts as 0.
double number(const json::value* v) {
    if (!v) return 0;
    if (v->is_int64()) return static_cast<double>(v->as_int64());
    if (v->is_uint64()) return static_cast<double>(v->as_uint64());
    if (v->is_double()) return v->as_double();
    return 0;
}

std::string text(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Malformed text gives a JSON null instead of an exception, so callers test is_object or is_array
// and skip that row.
json::value parse(const std::string& s) {
    boost::system::error_code ec;
    auto v = json::parse(s, ec);
    return ec ? json::value() : v;
}

}  // namespace

// With 3 lost here and two other live rows holding 2 and no entry for the kind, the answer is 3 +
// 2 + 0 = 5.
long long dropped_of(Tx& tx, const std::string& kind) {
    auto mine = svc::app().log_queue.dropped_by_kind();
    long long n = mine.count(kind) ? mine[kind] : 0;
    for (const auto& r : others(tx, "dropped")) {
        auto v = parse(r.str(0));
        if (v.is_object()) n += static_cast<long long>(number(v.as_object().if_contains(kind)));
    }
    return n;
}

json::object request_stats_answer(Tx& tx) {
    struct Sum {
        svc::RouteFigures f;
        double avg = 0;  // this instance's running average, while no other instance served the route
        bool shared = false;
    };
    std::map<std::pair<std::string, std::string>, Sum> sums;
    // The snapshot supplies just the running average; counts and sums come from raw() next. That
    // assignment replaces the whole f, so it has to run before the other instances' rows are
    // added.
    for (const auto& s : svc::app().stats.snapshot()) {
        const auto& o = s.as_object();
        auto& e = sums[{text(o, "method"), text(o, "path")}];
        e.avg = number(o.if_contains("avgMs"));
    }
    for (const auto& f : svc::app().stats.raw()) sums[{f.method, f.path}].f = f;
    std::string since = svc::app().started_at;
    for (const auto& r : others(tx, "started_at, request_stats")) {
        // The earliest start among the instances counted; an empty started_at is ignored, as it
        // would sort first.
        if (!r.str(0).empty() && r.str(0) < since) since = r.str(0);
        auto v = parse(r.str(1));
        if (!v.is_array()) continue;
        for (const auto& item : v.as_array()) {
            if (!item.is_object()) continue;
            const auto& o = item.as_object();
            auto& e = sums[{text(o, "method"), text(o, "path")}];
            e.f.method = text(o, "method");
            e.f.path = text(o, "path");
            e.f.count += static_cast<long long>(number(o.if_contains("count")));
            e.f.sum_ms += number(o.if_contains("sumMs"));
            e.f.max_ms = std::max(e.f.max_ms, number(o.if_contains("maxMs")));
            e.f.failures += static_cast<long long>(number(o.if_contains("failures")));
            e.f.last_at = std::max(e.f.last_at, text(o, "lastAt"));
            // Percentiles cannot be added, so the merged figure is the largest one: 40 ms here and
            // 90 ms elsewhere give 90.
            e.f.p95_ms = std::max(e.f.p95_ms, number(o.if_contains("p95Ms")));
            e.shared = true;
        }
    }
    json::array items;
    for (const auto& [key, e] : sums) {
        // Leaves out routes without requests, which also keeps the division below from dividing by
        // zero.
        if (e.f.count == 0) continue;
        // Shared routes are weighted by count: 3 requests totalling 30 ms and 1 of 50 ms give 80 /
        // 4 = 20 ms.
        double avg = e.shared ? e.f.sum_ms / static_cast<double>(e.f.count) : e.avg;
        items.push_back(json::object{{"method", key.first},
                                     {"path", key.second},
                                     {"count", e.f.count},
                                     {"avgMs", avg},
                                     {"p95Ms", e.f.p95_ms},
                                     {"maxMs", e.f.max_ms},
                                     {"failures", e.f.failures},
                                     {"lastAt", e.f.last_at}});
    }
    return json::object{{"since", since}, {"items", std::move(items)}};
}

void register_instances(svc::Area& a) {
    // Each instance runs its own publication (a lease of its own name): the job name carries a
    // random part drawn when the area registers, once per process.
    static const std::string name = "logs.instance-" + svc::random_hex(6);
    a.job(name, std::chrono::seconds(30), publish);
}

}  // namespace orv::logs
