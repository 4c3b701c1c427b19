// The service's own platform runners.
#include "platforms/direct.hpp"

#include "core/internal.hpp"
#include "platforms/platforms.hpp"
#include "platforms/trail.hpp"
#include "platforms/work.hpp"

#include <orv/platforms/adapter.hpp>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orv::platforms_area {

namespace {

// Gathers the exchanges in memory while the adapter runs, so they can be written together once the
// call is over.
class CollectingRecorder : public orv::platforms::Recorder {
public:
    void record(orv::platforms::Exchange e) override { exchanges.push_back(orv::platforms::to_json(e)); }
    json::array exchanges;
};

// mu guards stop, wakes and running. It is not held during a platform request, so kicks and
// cancellations get through while items run.
struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    // A counter rather than a flag: each thread compares it with its own last seen value, so one
    // kick reaches all of them and none can use it up for the others.
    long long wakes = 0;
    std::vector<std::thread> threads;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> running;  // work id -> cancel flag

    // Threads start in the body, after every member is initialised, because run() uses the mutex
    // and counters at once.
    explicit Pool(int n) {
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { run(); });
    }
    ~Pool() { shut(); }
    // No new work; running items stop between two requests; waits for the threads.
    void shut() {
        {
            // stop is set under mu so that a thread between testing the wait condition and falling
            // asleep can't miss it.
            std::lock_guard lk(mu);
            stop = true;
            for (auto& [id, flag] : running) flag->store(true);
        }
        cv.notify_all();
        // The joinable test lets the destructor call shut() again after an explicit stop.
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }
    void kick() {
        {
            std::lock_guard lk(mu);
            wakes += 1;
        }
        cv.notify_all();
    }
    // The outer loop sleeps until a kick; the inner one takes items one by one until none is left.
    void run() {
        long long seen = 0;
        std::string holder = "service:" + svc::app().instance_id;
        for (;;) {
            {
                std::unique_lock lk(mu);
                cv.wait(lk, [&] { return stop || wakes != seen; });
                if (stop) return;
                // Noted before claiming: if wakes moves from 3 to 4 while this thread drains the
                // queue, the next wait returns at once and it looks again.
                seen = wakes;
            }
            for (;;) {
                std::vector<WorkItem> items;
                try {
                    // A single item per claim leaves the rest for the other threads, while
                    // capacity states the size of the whole pool.
                    items = claim_work({.owner = "tenant:*",
                                        .holder = holder,
                                        .connection = "",
                                        .capacity = svc::app().cfg.platform_workers,
                                        .limit = 1});
                } catch (const std::exception& e) {
                    // items stays empty after a failed claim, so the thread returns to waiting and
                    // tries again at the next kick.
                    std::cerr << "direct runner: " << e.what() << "\n";
                }
                if (items.empty()) break;
                run_item(items[0], holder);
                {
                    std::lock_guard lk(mu);
                    if (stop) return;
                }
            }
        }
    }
    void run_item(const WorkItem& item, const std::string& holder) {
        // Registered before the request starts, so direct_cancel and shut() can reach it. The
        // shared pointer keeps the flag alive for this function after the map entry is erased.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lk(mu);
            running[item.id] = flag;
        }
        DirectCall c;
        c.platform = item.platform;
        c.op = item.op;
        c.tenant_id = item.tenant_id;
        c.login_id = item.login_id;
        c.store_name = item.store_name;
        c.params = item.params;
        if (item.session) c.session = *item.session;
        c.context = item.context;
        c.work_id = item.id;
        // Whole seconds, rounded down: 90500 ms becomes 90.
        c.timeout_seconds = static_cast<int>(item.deadline_ms / 1000);
        DirectOutcome r;
        try {
            r = run_direct_flag(c, flag.get());
        } catch (const std::exception& e) {
            // The caller gets a general message and the exception text goes to stderr. ok is still
            // false here, so the outcome becomes "failed".
            r.failure = json::object{{"kind", "network"}, {"message", "平台请求失败"}};
            std::cerr << "direct runner: " << e.what() << "\n";
        }
        {
            std::lock_guard lk(mu);
            running.erase(item.id);
        }
        {
            std::lock_guard lk(mu);
            if (stop) return;  // stopping: the lease stays and runs out, the item comes back for a recheck
        }
        Outcome o;
        // A cancellation outranks success: if the flag was set while the last request finished,
        // the item is stored as "cancelled" even though r.ok is true.
        o.outcome = flag->load() ? "cancelled" : r.ok ? "ok" : "failed";
        o.data = r.data;
        o.failure = r.failure;
        if (!r.rotated.empty() && item.session) {
            auto* cookies = r.rotated.if_contains("cookies");
            // Just the cookies are passed on, together with the session version the item ran with,
            // so the update can be tied to that version.
            if (cookies && cookies->is_array())
                o.session_update = json::object{{"basedOnVersion", item.session_version}, {"cookies", *cookies}};
        }
        try {
            // An exception leaving a thread function would end the process, so a failed store is
            // logged and the thread goes on.
            store_result(item.id, item.attempt, holder, o);
        } catch (const std::exception& e) {
            std::cerr << "direct runner result: " << e.what() << "\n";
        }
    }
    static DirectOutcome run_direct_flag(const DirectCall& c, const std::atomic<bool>* cancelled);
};

std::mutex g_pool_mu;
// Never destroyed (the runner loop may still kick it while the process exits); stop_direct_runners ends it.
std::unique_ptr<Pool>& pool_slot() {
    static auto* p = new std::unique_ptr<Pool>;
    return *p;
}

// Creates the pool on first use with at least one thread, even when the setting is 0. The pointer
// stays usable after the lock is released because stopped pools are kept.
Pool* pool() {
    if (agent_mode()) return nullptr;
    std::lock_guard lk(g_pool_mu);
    auto& p = pool_slot();
    if (!p) p = std::make_unique<Pool>(std::max(1, svc::app().cfg.platform_workers));
    return p.get();
}

// The common path of queued items and run_direct: builds the adapter, runs the operation, records
// its exchanges and converts the result to JSON.
DirectOutcome Pool::run_direct_flag(const DirectCall& c, const std::atomic<bool>* cancelled) {
    DirectOutcome out;
    auto adapter = orv::platforms::make_adapter(c.platform, platform_base_url(c.platform));
    if (!adapter) {
        out.failure = json::object{{"kind", "invalid-input"}, {"message", "交易平台无效"}};
        return out;
    }
    orv::platforms::Session session;
    if (!c.session.empty()) session = orv::platforms::session_from_json(c.session);
    CollectingRecorder recorder;
    orv::platforms::CallContext ctx;
    // The adapter sees a null session rather than an empty one. ctx points at locals of this
    // function, so they must outlive the run call below.
    ctx.session = c.session.empty() ? nullptr : &session;
    ctx.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.timeout_seconds);
    ctx.recorder = &recorder;
    ctx.cancelled = cancelled;
    // A missing or non-string entry reads as empty text.
    auto text = [&](std::string_view k) {
        auto* v = c.context.if_contains(k);
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    ctx.business.tenant_id = c.tenant_id;
    ctx.business.login_id = c.login_id;
    ctx.business.login_name = c.store_name;
    ctx.business.task_code = text("taskCode");
    ctx.business.account_number = text("accountNumber");
    ctx.business.product_id = text("productId");
    ctx.business.note = text("note");
    auto result = adapter->run(c.op, c.params, ctx);
    ExchangeOrigin origin;
    origin.tenant_id = c.tenant_id;
    origin.tenant_name = text("tenantName");
    origin.login_id = c.login_id;
    origin.store_name = c.store_name;
    origin.platform = c.platform;
    origin.operation = c.op;
    origin.work_id = c.work_id;
    origin.relayed = false;
    origin.context = c.context;
    // Written before the result is looked at, so failed operations leave their exchanges too.
    record_exchanges(recorder.exchanges, origin);
    out.ok = result.ok();
    out.data = result.data;
    if (result.failure) out.failure = orv::platforms::to_json(*result.failure);
    if (result.rotated) out.rotated = orv::platforms::to_json(*result.rotated);
    return out;
}

}  // namespace

void direct_kick() {
    if (auto* p = pool()) p->kick();
}

// Lock order is g_pool_mu, then the pool's mu; keep it so, or two threads could block each other.
// An id that is not running here is ignored, and no pool is started just to cancel.
void direct_cancel(const std::string& work_id) {
    if (agent_mode()) return;
    std::lock_guard lk(g_pool_mu);
    auto& p = pool_slot();
    if (!p) return;
    std::lock_guard plk(p->mu);
    if (auto it = p->running.find(work_id); it != p->running.end()) it->second->store(true);
}

// Ends the runners and their threads. A stopped pool is kept (never freed: a caller may still hold
// it and kick it); the next direct work starts a fresh one.
void stop_direct_runners() {
    static auto* stopped = new std::vector<std::unique_ptr<Pool>>;
    std::unique_ptr<Pool> p;
    {
        std::lock_guard lk(g_pool_mu);
        p = std::move(pool_slot());
    }
    if (!p) return;
    // Called without g_pool_mu because it waits for running items, and direct_kick or
    // direct_cancel would otherwise block for that whole time.
    p->shut();
    std::lock_guard lk(g_pool_mu);
    stopped->push_back(std::move(p));
}

// With no cancel flag the call can't be stopped through direct_cancel; timeout_seconds sets its
// deadline. Exceptions reach the caller, unlike in the pool.
DirectOutcome run_direct(const DirectCall& c) { return Pool::run_direct_flag(c, nullptr); }

}  // namespace orv::platforms_area
