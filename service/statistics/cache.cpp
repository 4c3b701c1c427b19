/*
 * Answers statistics calls from an in-process cache of serialized JSON. An entry is found by call,
 * tenant and parameters, and is used only while the data versions in the database, the business
 * day and its lifetime still hold. On a miss one request computes and registers a shared future,
 * and requests that saw the same versions wait for it. One mutex guards the entries, their recency
 * list, the byte total and the pending table, and it is not held while computing. A second mutex
 * guards the count of computations running at once.
 */
#include "statistics/cache.hpp"

#include "core/errors.hpp"
#include "core/internal.hpp"
#include "core/util.hpp"
#include "statistics/cost.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace orv::statistics {

namespace json = boost::json;
using Steady = std::chrono::steady_clock;

namespace {

constexpr auto kClockTtl = std::chrono::seconds(60);
constexpr auto kTtl = std::chrono::minutes(10);
constexpr std::size_t kMaxBytes = 64u << 20;
constexpr int kColdSlots = 2;
constexpr auto kColdWait = std::chrono::seconds(30);

struct Versions {
    long long account = 0, stats = 0, catalog = 0;
    bool operator==(const Versions&) const = default;
};

// Shared as a pointer to const, so a reader can go on using an entry after it has been evicted.
struct Entry {
    Versions versions;
    Steady::time_point expires;
    std::string day;  // the business day it was computed on
    std::string with_cost, without_cost;
    // Both texts plus a flat 128 bytes per entry. The size must not change once stored, because
    // the same amount is subtracted on removal.
    std::size_t bytes() const { return with_cost.size() + without_cost.size() + 128; }
};
using EntryPtr = std::shared_ptr<const Entry>;

struct Slot {
    EntryPtr entry;
    std::list<std::string>::iterator lru;
};

std::mutex mu;
std::unordered_map<std::string, Slot> entries;
std::list<std::string> lru;  // most recent first
std::size_t total_bytes = 0;
struct Pending {
    Versions versions;
    std::shared_future<EntryPtr> result;
};
std::unordered_map<std::string, Pending> pending;

std::mutex cold_mu;
std::condition_variable cold_cv;
int cold_running = 0;

class ColdSlot {
public:
    // Waits up to kColdWait for a free slot; the predicate is checked again after each wake-up, so
    // a spurious one lets nobody in.
    ColdSlot() {
        std::unique_lock lock(cold_mu);
        if (!cold_cv.wait_for(lock, kColdWait, [] { return cold_running < kColdSlots; }))
            svc::too_many("统计任务较多，请稍后再试");
        ++cold_running;
    }
    ~ColdSlot() {
        {
            // The inner block releases the lock before notifying, so the woken waiter can take it
            // at once.
            std::lock_guard lock(cold_mu);
            --cold_running;
        }
        cold_cv.notify_one();
    }
    ColdSlot(const ColdSlot&) = delete;
    ColdSlot& operator=(const ColdSlot&) = delete;
};

Versions read_versions(svc::Tx& tx, const std::string& tenant) {
    auto r = tx.query_one(
        "SELECT (SELECT version FROM account_data_versions WHERE tenant_id = ?),"
        " (SELECT version FROM stat_versions WHERE tenant_id = ?),"
        " (SELECT version FROM catalog_state WHERE name = 'catalog')",
        {tenant, tenant});
    if (!r) return {};
    return {r->i64(0), r->i64(1), r->i64(2)};
}

// The caller must hold mu. The slot is erased last because it holds the size and the list position
// needed by the two steps before.
void forget_locked(std::unordered_map<std::string, Slot>::iterator it) {
    total_bytes -= it->second.entry->bytes();
    lru.erase(it->second.lru);
    entries.erase(it);
}

void store_locked(const std::string& key, EntryPtr e) {
    // An old entry under the same key goes first, so its bytes are not counted twice.
    if (auto it = entries.find(key); it != entries.end()) forget_locked(it);
    if (e->bytes() > kMaxBytes) return;
    while (total_bytes + e->bytes() > kMaxBytes && !lru.empty()) forget_locked(entries.find(lru.back()));
    lru.push_front(key);
    total_bytes += e->bytes();
    entries.emplace(key, Slot{std::move(e), lru.begin()});
}

EntryPtr compute_entry(svc::Tx& tx, const CacheCall& call, const Versions& v,
                       const std::function<json::value(svc::Tx&)>& compute) {
    // Held until the function returns or throws, so serialization counts as part of the work too.
    ColdSlot slot;
    json::value full = compute(tx);
    auto e = std::make_shared<Entry>();
    // These versions were read before computing. If the data's versions move on meanwhile, the
    // next lookup sees a difference and discards the entry.
    e->versions = v;
    e->expires = Steady::now() + (call.clock_dependent ? kClockTtl : kTtl);
    e->day = svc::business_day(svc::Clock::now());
    // The copy must be taken before strip_cost changes the value. Keeping both variants lets
    // callers with and without cost access share one computation.
    json::value without = full;
    strip_cost(full, true);
    strip_cost(without, false);
    e->with_cost = svc::serialize_json(full);
    e->without_cost = svc::serialize_json(without);
    return e;
}

bool enabled() { return svc::app().cfg.statistics_cache; }

}  // namespace

void snapshot_reads(svc::Tx& tx) {
    // PostgreSQL accepts this only before the first query of a transaction, so it has to be called
    // ahead of any read.
    if (tx.backend() == svc::Backend::postgresql) tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
}

std::string cached_answer(svc::Tx& tx, const CacheCall& call, const std::function<json::value(svc::Tx&)>& compute) {
    const Versions v = read_versions(tx, call.tenant);
    auto pick = [&](const EntryPtr& e) { return call.has_cost ? e->with_cost : e->without_cost; };
    if (!enabled()) return pick(compute_entry(tx, call, v, compute));

    // The separator keeps neighbouring fields apart: "ab" with "c" and "a" with "bc" give
    // different keys. has_cost is not part of the key because an entry holds both variants.
    const std::string key = call.call + '\x1f' + call.tenant + '\x1f' + call.params;
    const std::string today = svc::business_day(svc::Clock::now());
    EntryPtr e;
    std::shared_future<EntryPtr> other;
    std::promise<EntryPtr> mine;
    bool computing = false;
    {
        std::lock_guard lock(mu);
        if (auto it = entries.find(key); it != entries.end()) {
            const auto& found = it->second.entry;
            if (found->versions == v && found->expires > Steady::now() && found->day == today) {
                e = found;
                lru.splice(lru.begin(), lru, it->second.lru);
            } else {
                forget_locked(it);
            }
        }
        if (!e) {
            if (auto p = pending.find(key); p != pending.end()) {
                // A running computation for other versions is not joined. Neither other nor
                // computing is set then, so the request computes for itself below and stores
                // nothing.
                if (p->second.versions == v) other = p->second.result;
            } else {
                pending[key] = Pending{v, mine.get_future().share()};
                computing = true;
            }
        }
    }
    if (e) return pick(e);
    if (other.valid()) {
        try {
            return pick(other.get());
        } catch (...) {
            // The first request failed; this one computes for itself.
        }
    }
    if (!computing) return pick(compute_entry(tx, call, v, compute));
    try {
        e = compute_entry(tx, call, v, compute);
    } catch (...) {
        {
            // The pending record goes before the exception is published, so new requests start
            // afresh instead of joining a failed computation.
            std::lock_guard lock(mu);
            pending.erase(key);
        }
        mine.set_exception(std::current_exception());
        throw;
    }
    {
        std::lock_guard lock(mu);
        // Storing and clearing the pending record happen under one lock, so no request can slip in
        // between and start the same work. Waiters hold their own copy of the future and are
        // served afterwards.
        store_locked(key, e);
        pending.erase(key);
    }
    mine.set_value(e);
    return pick(e);
}

json::value cached_value(svc::Tx& tx, const CacheCall& call, const std::function<json::value(svc::Tx&)>& compute) {
    return json::parse(cached_answer(tx, call, compute));
}

// Leaves pending alone: computations under way still answer their waiters and then store their
// entries.
void clear_cache() {
    std::lock_guard lock(mu);
    entries.clear();
    lru.clear();
    total_bytes = 0;
}

}  // namespace orv::statistics
