// The platform work queue: rows, leases, results, hooks and interactive calls.
#include "platforms/work.hpp"

#include "agents/channel.hpp"
#include "agents/dispatch.hpp"
#include "core/crypto.hpp"
#include "core/internal.hpp"
#include "core/rows.hpp"
#include "core/tenant_state.hpp"
#include "platforms/blobs.hpp"
#include "platforms/direct.hpp"
#include "platforms/logins.hpp"
#include "platforms/platforms.hpp"
#include "platforms/trail.hpp"

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace orv::platforms_area {

namespace {

using svc::Tx;

// Added to an operation's deadline to get its lease: 15 s for an interactive call becomes a 75 s
// lease. device_dropped uses the same span as the time a lost device has to come back.
constexpr auto kLeaseGrace = std::chrono::seconds(60);

// Guards both hook maps. Users copy a hook out under this lock and run it after releasing it, so a
// slow hook does not block registration or other results.
std::mutex g_hooks_mu;
// Built on first use, so a hook can be registered from any static initializer without depending on
// the order in which source files are initialized.
std::map<std::string, ResultHook>& result_hooks() {
    static std::map<std::string, ResultHook> m;
    return m;
}
std::map<std::string, ProgressHook>& progress_hooks() {
    static std::map<std::string, ProgressHook> m;
    return m;
}

// Interactive calls waiting in this process for their item.
struct Waiter {
    // Guards done and result of this one waiter; the map that holds the waiters has its own mutex.
    std::mutex mu;
    std::condition_variable cv;
    // Goes from false to true once. The first outcome to arrive is kept and later ones are
    // ignored.
    bool done = false;
    CallResult result;
};
// Covers the map alone. The entries are shared pointers, so a thread delivering a result can go on
// using a waiter that the waiting call has just erased.
std::mutex g_waiters_mu;
std::map<std::string, std::shared_ptr<Waiter>> g_waiters;

// Hands an outcome to the call waiting for it in this process. Finding no entry is normal: the
// item may belong to a call in another instance, or the call may have given up already. The map
// lock is released before the waiter's lock is taken, so the two are never held together.
void finish_waiter(const std::string& work_id, CallResult r) {
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard lk(g_waiters_mu);
        auto it = g_waiters.find(work_id);
        if (it == g_waiters.end()) return;
        w = it->second;
    }
    {
        std::lock_guard lk(w->mu);
        // Result, dropped connection and expiry can race for one item; whoever comes first decides
        // what the caller sees.
        if (w->done) return;
        w->done = true;
        w->result = std::move(r);
    }
    w->cv.notify_all();
}

// Never throws on bad text: empty, malformed and non-object input such as "[1]" all give an empty
// object. A caller therefore cannot tell damaged text from "{}".
json::object parse_object(const std::string& text) {
    if (text.empty()) return {};
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    return !ec && v.is_object() ? v.as_object() : json::object{};
}

// Like parse_object but keeps any JSON type, with null standing for empty or malformed text.
json::value parse_value(const std::string& text) {
    if (text.empty()) return nullptr;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    return ec ? json::value(nullptr) : v;
}

// Accepts strings only; unlike text() in trail.cpp, a number gives an empty string here.
std::string str_of(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Times in milliseconds: 15 seconds, 10 minutes or 5 minutes. The kind is tested first, so an
// interactive "products.list" gets 15 seconds and not 10 minutes. Claims, lease extensions and
// progress reports all use this, which keeps their leases consistent.
long long deadline_ms_of(const std::string& op, const std::string& kind) {
    if (kind == "interactive") return 15'000;
    if (op == "products.list" || op.starts_with("catalog.")) return 600'000;
    return 300'000;
}

// Ops that run without a stored session.
bool needs_session(const std::string& op) { return op != "session.password-login" && op != "session.recognise"; }

// The runner loop: wakes the runners on new work and every 500 ms (due notBefore,
// lane gaps), expires leases.
struct Loop {
    // Guards stop and woken, the two flags the condition variable waits on.
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false, woken = false;
    std::thread th;
    Loop() {
        // Started in the constructor body, when the mutex, condition variable and flags exist,
        // because run() uses them at once.
        th = std::thread([this] { run(); });
    }
    ~Loop() {
        {
            std::lock_guard lk(mu);
            // Set under the lock, so the thread cannot test the flag, miss the change and then
            // sleep through the notification.
            stop = true;
        }
        cv.notify_all();
        if (th.joinable()) th.join();
        // Comes after the join: by then this thread can no longer call direct_kick() while the
        // direct runners are being stopped.
        stop_direct_runners();
    }
    void wake() {
        {
            std::lock_guard lk(mu);
            // The flag outlasts the notification. A wake that arrives while the thread is busy
            // makes its next wait return at once, and several wakes in that time merge into one
            // pass.
            woken = true;
        }
        cv.notify_all();
    }
    void run() {
        // Dated ten seconds back so that the first pass sweeps expired leases right away.
        auto last_sweep = std::chrono::steady_clock::now() - std::chrono::seconds(10);
        for (;;) {
            {
                std::unique_lock lk(mu);
                cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return stop || woken; });
                if (stop) return;
                // Cleared before the work, not after it, so that new work announced during this
                // pass leads to another one.
                woken = false;
            }
            // Without a database there is nothing to run; the thread goes back to waiting and
            // looks again within 500 ms.
            if (!svc::app().db) continue;
            // An exception leaving a thread function would end the process, so a failed pass is
            // logged and the loop goes on with the next.
            try {
                if (std::chrono::steady_clock::now() - last_sweep >= std::chrono::seconds(1)) {
                    // Wakes can come far more often than once a second; this limits the sweep. The
                    // time is set before the sweep runs, so a sweep that throws is not repeated on
                    // every wake.
                    last_sweep = std::chrono::steady_clock::now();
                    expire_leases();
                }
                agents::pump_local();
                direct_kick();
            } catch (const std::exception& e) {
                std::cerr << "platform work runner: " << e.what() << "\n";
            }
        }
    }
};
// The thread starts with the first call, whether that comes from wake_runners() or from the job in
// register_work.
Loop& loop() {
    static Loop l;
    return l;
}

// Gives -1 when the login no longer exists.
long long current_version(Tx& tx, const std::string& login_id) {
    auto v = tx.query_one("SELECT session_version FROM platform_logins WHERE id = ?", {login_id});
    return v ? v->i64(0) : -1;
}

// Pictures a result names by blob id are kept.
void claim_blobs(Tx& tx, const json::value& v) {
    // Walks objects and arrays to any depth, so {"images":[{"blobId":"a"}]} claims "a"; other
    // values end the descent. It runs in the transaction that stores the result, which ties the
    // claims to that result.
    if (v.is_object()) {
        auto& o = v.as_object();
        if (auto* b = o.if_contains("blobId"); b && b->is_string()) claim_blob(tx, std::string(b->as_string()));
        for (auto& [k, e] : o) claim_blobs(tx, e);
    } else if (v.is_array()) {
        for (auto& e : v.as_array()) claim_blobs(tx, e);
    }
}

// Builds what a result hook receives. The row is the one read before the update, so its columns
// show the item as it was leased; the outcome comes from the runner.
WorkResult result_of(const svc::Row& r, long long attempt, const Outcome& o) {
    WorkResult w;
    w.work_id = r.str("id");
    w.owner = r.str("owner");
    w.login_id = r.str("login_id");
    w.op = r.str("op");
    w.platform = r.str("platform");
    w.origin_kind = r.str("origin_kind");
    w.origin_id = r.str("origin_id");
    w.attempt = attempt;
    w.recheck = r.boolean("recheck");
    w.outcome = o.outcome;
    w.data = o.data;
    w.failure = o.failure;
    w.context = parse_object(r.str("context"));
    return w;
}

// work_cols() cuts this list at its commas to add the table alias. The entries must therefore stay
// plain column names: an expression containing a comma would be split in two.
const char* kRowCols =
    "id, owner, tenant_id, login_id, op, platform, params, secret_params, context, origin_kind, origin_id, kind, "
    "state, attempt, lease_holder, recheck, lane_gap, session_version";

}  // namespace

// Also starts the loop thread if nothing has done so yet.
void wake_runners() { loop().wake(); }

// Adds the item inside the caller's transaction, so it exists only if that transaction commits
// together with whatever else the caller changed.
std::string enqueue(Tx& tx, const NewWork& w) {
    if (w.op.empty()) throw std::invalid_argument("work without an operation");
    // An empty platform is filled in from the login. Without a login, or with one that cannot be
    // found, it stays empty.
    std::string platform = w.platform;
    if (platform.empty() && !w.login_id.empty())
        if (auto l = read_login(tx, w.login_id)) platform = l->platform;
    // Claims order by priority, then notBefore, then id. As these ids sort by creation, items that
    // tie on the first two run in the order they were added.
    std::string id = ordered_id();
    svc::insert_row(tx, "platform_work",
                    {{"id", id},
                     {"owner", w.owner},
                     {"tenant_id", owner_tenant(w.owner)},
                     {"login_id", w.login_id},
                     {"op", w.op},
                     {"platform", platform},
                     {"params", json::serialize(w.params)},
                     {"secret_params",
                      w.secret_params.empty() ? std::string() : svc::seal_secret(json::serialize(w.secret_params))},
                     {"context", json::serialize(w.context)},
                     {"origin_kind", w.origin_kind},
                     {"origin_id", w.origin_id},
                     {"kind", w.kind},
                     {"priority", w.priority},
                     {"not_before", svc::iso_utc(w.not_before.value_or(svc::Clock::now()))},
                     {"lane_gap", w.lane_gap_seconds},
                     {"state", "queued"}});
    // Waking has to wait for the commit, since a runner that looked earlier would not see the row
    // and would go back to sleep.
    tx.after_commit([] { wake_runners(); });
    return id;
}

// A queued item ends here. A leased one is only asked to stop: true then means that the request
// was made, and the row stays leased until its holder reports or the lease runs out. Finished and
// unknown items give false.
bool cancel(Tx& tx, const std::string& work_id) {
    auto r = tx.query_one("SELECT state, lease_holder, attempt FROM platform_work WHERE id = ?", {work_id});
    if (!r) return false;
    std::string now = svc::now_iso();
    // The state is tested again in the update. If a runner leases the item between the read and
    // the write, no row changes and the answer is false.
    if (r->str(0) == "queued")
        return tx.exec(
                   "UPDATE platform_work SET state = 'cancelled', finished_at = ?, updated_at = ? "
                   "WHERE id = ? AND state = 'queued'",
                   {now, now, work_id}) == 1;
    if (r->str(0) == "leased") {
        std::string holder = r->str(1);
        long long attempt = r->i64(2);
        // Holders with this prefix run inside the service and are told directly. Any other holder
        // is a device, which gets its message after the commit. The values are captured by copy
        // because this function has returned by then.
        if (holder.starts_with("service:")) {
            direct_cancel(work_id);
        } else {
            tx.after_commit([holder, work_id, attempt] {
                agents::send_to_device(holder,
                                       json::object{{"t", "item.cancel"}, {"itemId", work_id}, {"attempt", attempt}});
            });
        }
        return true;
    }
    return false;
}

// One hook per origin kind; registering a second one replaces the first. store_in calls it inside
// the transaction that stores the result, so an exception from the hook keeps that result from
// being stored.
void on_result(std::string origin_kind, ResultHook hook) {
    std::lock_guard lk(g_hooks_mu);
    result_hooks()[std::move(origin_kind)] = std::move(hook);
}

// Follows the same rules as on_result; report_progress is its caller.
void on_progress(std::string origin_kind, ProgressHook hook) {
    std::lock_guard lk(g_hooks_mu);
    progress_hooks()[std::move(origin_kind)] = std::move(hook);
}

bool waiting_agent(Tx& tx, const std::string& owner) {
    // Outside agent mode only the platform's own work depends on a device, so a tenant's queue
    // never waits for one.
    if (owner != kPlatformOwner && !agent_mode()) return false;
    // With a device connected the work is simply in line. Below this, an item counts only once its
    // notBefore has passed.
    if (agents::active_peer(agents::Owner::from_key(owner))) return false;
    return tx
        .query_one(
            "SELECT id FROM platform_work WHERE owner = ? AND state = 'queued' AND not_before <= ? "
            "LIMIT 1",
            {owner, svc::now_iso()})
        .has_value();
}

// A sync that is already leased counts as well, so the answer stays true from queueing until the
// item has ended.
bool queued_directory_sync(Tx& tx) {
    return tx
        .query_one(
            "SELECT id FROM platform_work WHERE owner = ? AND state IN ('queued', 'leased') "
            "AND op IN ('catalog.directory', 'catalog.games', 'catalog.publish-config') LIMIT 1",
            {std::string(kPlatformOwner)})
        .has_value();
}

namespace {

// marks(3) gives "?, ?, ?" and marks(0) an empty string. The callers leave out the whole IN clause
// for an empty list.
std::string marks(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

// kRowCols with the work table's alias.
const std::string& work_cols() {
    // Built once: "id, owner" becomes "w.id, w.owner". The alias is needed because the queries
    // join platform_logins, which has id, state and session_version columns too.
    static const std::string cols = [] {
        std::string out;
        for (std::string_view rest = kRowCols; !rest.empty();) {
            auto comma = rest.find(',');
            auto name = rest.substr(0, comma);
            while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
            out += (out.empty() ? "w." : ", w.") + std::string(name);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        return out;
    }();
    return cols;
}

// Leases inside `tx` (see claim_work). The queue is read in its order (best
// first) a page at a time through the claim index, leaving out the lanes that
// are busy or already looked at, so one round costs about its room, not the
// queue's length.
std::vector<WorkItem> claim_in(Tx& tx, const ClaimSpec& spec) {
    std::vector<WorkItem> out;
    auto now = svc::Clock::now();
    // Times are compared as text, here and in SQL, which relies on iso_utc writing them in one
    // form that sorts by time.
    std::string now_s = svc::iso_utc(now);
    bool all_tenants = spec.owner == "tenant:*";
    std::string owner_where = all_tenants ? "w.owner LIKE 'tenant:%'" : "w.owner = ?";
    std::vector<svc::Param> owner_param;
    // The wildcard owner needs no parameter, so this list is empty or has one entry; it must stay
    // in step with owner_where wherever both are used.
    if (!all_tenants) owner_param.push_back(spec.owner);

    // What is leased now: the runner's own items (its room), and the lanes that wait
    // (a login with an operation leased: one at a time per login). Later also every
    // lane whose first due item this round already looked at.
    std::set<std::string> lanes;
    // skip_lanes holds the same logins as lanes, in a form that can be bound to SQL. skip_ids does
    // this for items that belong to no lane.
    std::vector<std::string> skip_lanes, skip_ids;
    long long in_flight = 0;
    // The holder comes first because its placeholder stands before the owner's in the statement.
    std::vector<svc::Param> leased_params{spec.holder};
    leased_params.insert(leased_params.end(), owner_param.begin(), owner_param.end());
    for (auto& r : tx.query("SELECT w.lease_holder, w.login_id, w.kind FROM platform_work w WHERE w.state = 'leased' "
                            "AND (w.lease_holder = ? OR " +
                                owner_where + ")",
                            leased_params)) {
        // The runner's own items use up room whatever their kind. A lane is busy only through an
        // item of kind "operation", so a running interactive call does not hold up its login's
        // queue.
        if (r.str(0) == spec.holder) ++in_flight;
        if (!r.str(1).empty() && r.str(2) == "operation" && lanes.insert(r.str(1)).second)
            skip_lanes.push_back(r.str(1));
    }
    // With a capacity of 5, two items in flight and a limit of 1, the room is 3 and then 1. A
    // limit of 0 means that capacity alone decides.
    long long room = spec.capacity - in_flight;
    if (spec.limit > 0) room = std::min<long long>(room, spec.limit);
    if (room <= 0) return out;

    const std::string due = tx.backend() == svc::Backend::sqlite ? "(CASE WHEN w.not_before <= ? THEN 1 ELSE 0 END) = 1"
                                                                 : "w.not_before <= ?";
    // Every candidate of a round is excluded from the next, by lane or by id, so the rounds move
    // forward through the queue. Sixteen rounds bound the time spent in one transaction when many
    // candidates turn out not to be runnable.
    for (int round = 0; room > 0 && round < 16; ++round) {
        // Due items whose lane may run now (a free lane past its gap, a login that is enabled
        // and has a session unless the operation needs none), best first. On SQLite notBefore
        // is tested inside an expression so that the planner walks the claim index in its
        // order (a range on the due index would read every due row and sort them); PostgreSQL
        // weighs both from its statistics.
        std::vector<svc::Param> params = owner_param;
        // The order must follow the placeholders in the statement: owner, now for notBefore, now
        // for the lane gap, then the skipped lanes and the skipped ids.
        params.push_back(now_s);
        params.push_back(now_s);
        for (auto& l : skip_lanes) params.push_back(l);
        for (auto& i : skip_ids) params.push_back(i);
        // Reads more than the room because later rows of a lane are dropped below: a room of 3
        // reads 14 rows.
        const long long page = room * 2 + 8;
        std::string sql =
            "SELECT " + work_cols() +
            ", l.id AS l_id, l.enabled AS l_enabled, l.state AS l_state, l.lane_ready_at AS l_ready, l.title AS "
            "l_title, l.session AS l_session, l.session_version AS l_version"
            " FROM platform_work w LEFT JOIN platform_logins l ON l.id = w.login_id WHERE " +
            owner_where + " AND w.state = 'queued' AND " + due +
            // a switched-off tenant's work waits; a deleted tenant's is cancelled by the task engine
            " AND (w.tenant_id = '' OR w.tenant_id NOT IN (" + svc::kTenantsAtRestSql + "))" +
            " AND ("
            "w.login_id = '' OR l.id IS NULL OR ("
            "l.enabled = 1 AND (w.op IN ('session.password-login', 'session.recognise') OR l.state IN ('verified', "
            "'connecting')) AND (w.kind = 'interactive' OR ((l.lane_ready_at = '' OR l.lane_ready_at <= ?)" +
            (skip_lanes.empty() ? std::string() : " AND w.login_id NOT IN (" + marks(skip_lanes.size()) + ")") +
            // in the statement's own snapshot: a lane leased since this round began is busy too
            " AND NOT EXISTS (SELECT 1 FROM platform_work b WHERE b.login_id = w.login_id AND b.state = 'leased' "
            "AND b.kind = 'operation')"
            "))))" +
            (skip_ids.empty() ? std::string() : " AND w.id NOT IN (" + marks(skip_ids.size()) + ")") +
            " ORDER BY w.priority DESC, w.not_before, w.id LIMIT " + std::to_string(page);
        auto rows = tx.query(sql, params);
        // A page that is not full has reached the end of the queue, so no further round is needed.
        const bool last_page = static_cast<long long>(rows.size()) < page;
        // The first row of each lane is its head; later rows of a lane wait for it.
        std::vector<svc::Row> candidates;
        for (auto& r : rows) {
            std::string login_id = r.str("login_id");
            if (!login_id.empty() && r.str("kind") != "interactive") {
                if (!lanes.insert(login_id).second) continue;
                // The lane stays closed for the rest of this call even if its head is not leased
                // after all; otherwise a later item of the same login could overtake it.
                skip_lanes.push_back(login_id);
            } else {
                // Interactive calls and items without a login close no lane, so they are excluded
                // one by one; the next round would read them again otherwise.
                skip_ids.push_back(r.str("id"));
            }
            candidates.push_back(std::move(r));
        }
        if (tx.backend() == svc::Backend::postgresql && !candidates.empty()) {
            // Heads another runner is leasing right now are skipped, not waited for. Only the heads
            // are locked: skipping a locked row inside the page read would make the next item of
            // its lane look like the head and run two items of one login at once.
            std::vector<svc::Param> idp;
            for (auto& r : candidates) idp.push_back(r.str("id"));
            std::set<std::string> locked;
            for (auto& r : tx.query("SELECT id FROM platform_work WHERE id IN (" + marks(idp.size()) +
                                        ") AND state = 'queued' FOR UPDATE SKIP LOCKED",
                                    idp))
                locked.insert(r.str(0));
            // Rows that were locked elsewhere, or that left the queued state since the page was
            // read, drop out here.
            std::erase_if(candidates, [&](const svc::Row& r) { return !locked.count(r.str("id")); });
        }
        for (auto& r : candidates) {
            // Candidates beyond the room have not been changed and simply stay queued.
            if (room <= 0) break;
            std::string id = r.str("id"), login_id = r.str("login_id"), op = r.str("op");
            WorkItem item;
            item.id = id;
            item.owner = r.str("owner");
            item.tenant_id = r.str("tenant_id");
            item.login_id = login_id;
            item.op = op;
            item.platform = r.str("platform");
            item.kind = r.str("kind");
            item.origin_kind = r.str("origin_kind");
            item.origin_id = r.str("origin_id");
            item.params = parse_object(r.str("params"));
            // Secret parameters are laid over the plain ones, so a key present in both takes the
            // secret value. If the sealed text cannot be opened, only the plain parameters are
            // passed on.
            if (auto sealed = r.str("secret_params"); !sealed.empty())
                if (auto plain = svc::open_secret(sealed))
                    for (auto& [k, v] : parse_object(*plain)) item.params[k] = v;
            item.context = parse_object(r.str("context"));
            item.recheck = r.boolean("recheck");
            item.deadline_ms = deadline_ms_of(op, item.kind);
            if (!login_id.empty()) {
                // The login as the page read it.
                if (r.null(r.index("l_id"))) {
                    // An item naming a login that does not exist could never get a session, so it
                    // is ended here. It uses no room.
                    tx.exec(
                        "UPDATE platform_work SET state = 'failed', failure = ?, finished_at = ?, updated_at = ? "
                        "WHERE id = ? AND state = 'queued'",
                        {json::serialize(json::object{{"kind", "invalid-input"}, {"message", "登录不存在"}}), now_s,
                         now_s, id});
                    continue;
                }
                bool serialised = item.kind != "interactive";  // interactive calls do not wait for the lane
                const std::string ready = r.str("l_ready"), login_state = r.str("l_state");
                // These checks repeat the query's conditions on the row itself. A candidate that
                // fails one is left queued, not failed, and can be leased once its login allows
                // it.
                if (!r.boolean("l_enabled")) continue;                        // disabled: waits
                if (serialised && !ready.empty() && ready > now_s) continue;  // the lane's gap
                if (needs_session(op) && login_state != "verified" && login_state != "connecting") continue;
                item.store_name = r.str("l_title");
                if (auto sealed = r.str("l_session"); !sealed.empty())  // as open_session reads it
                    if (auto plain = svc::open_secret(sealed))
                        if (auto v = parse_value(*plain); v.is_object()) {
                            item.session = v.as_object();
                            // Comes from the same row as the session, so the two belong together.
                            // The lease stores it, and store_in compares it later to see whether
                            // the login has been given a new session meanwhile.
                            item.session_version = r.i64("l_version");
                        }
                // A session that is missing, cannot be opened or is not an object leaves the item
                // waiting, unless its operation works without one.
                if (!item.session && needs_session(op)) continue;
            }
            // The number identifies this lease. Results and progress have to quote it, which is
            // how a late report from an earlier lease is recognised.
            long long attempt = r.i64("attempt") + 1;
            // An ordinary operation has 300 s plus the 60 s grace, so its lease ends 360 s after
            // the start of this claim.
            std::string until = svc::iso_utc(now + std::chrono::milliseconds(item.deadline_ms) + kLeaseGrace);
            // The state test lets one runner win. If the row was taken or cancelled meanwhile, no
            // row changes and the item is passed over without using room.
            if (tx.exec(
                    "UPDATE platform_work SET state = 'leased', attempt = ?, lease_holder = ?, lease_connection = ?, "
                    "lease_until = ?, leased_at = ?, updated_at = ?, session_version = ? WHERE id = ? AND "
                    "state = 'queued'",
                    {attempt, spec.holder, spec.connection, until, now_s, now_s, item.session_version, id}) != 1)
                continue;
            item.attempt = attempt;
            out.push_back(std::move(item));
            room -= 1;
        }
        if (last_page) break;
    }
    return out;
}

// Whether the runner has room and any work of its owner is due (a read: no
// write transaction, on SQLite the database's one writer, while nothing can be leased).
bool any_due(Tx& tx, const ClaimSpec& spec) {
    // COUNT returns a row even when nothing matches, so the result is read without testing for
    // one.
    if (tx.query_one("SELECT COUNT(*) FROM platform_work WHERE state = 'leased' AND lease_holder = ?", {spec.holder})
            ->i64(0) >= spec.capacity)
        return false;
    // Looser than claim_in: lanes, disabled logins and missing sessions are not looked at. True
    // means that a claim is worth trying, not that it will lease something.
    std::string sql = spec.owner == "tenant:*"
                          ? "SELECT id FROM platform_work WHERE owner LIKE 'tenant:%' AND state = 'queued' AND "
                            "not_before <= ? LIMIT 1"
                          : "SELECT id FROM platform_work WHERE owner = ? AND state = 'queued' AND not_before <= ? "
                            "LIMIT 1";
    std::vector<svc::Param> p;
    if (spec.owner != "tenant:*") p.push_back(spec.owner);
    p.push_back(svc::now_iso());
    return tx.query_one(sql, p).has_value();
}

}  // namespace

bool worth_claiming(const ClaimSpec& spec) {
    auto& db = *svc::app().db;
    // On PostgreSQL a lease round that finds nothing costs what this look costs (and takes
    // no lock): the look would only add its round trips to every round that finds work.
    if (db.backend() == svc::Backend::postgresql) return true;
    return db.read([&](Tx& tx) { return any_due(tx, spec); });
}

std::vector<WorkItem> claim_work(const ClaimSpec& spec, bool look_first) {
    // The look is only a hint taken in a transaction of its own; claim_in decides again from the
    // start.
    if (look_first && !worth_claiming(spec)) return {};
    // The items are returned after the commit, so a runner starts nothing whose lease is not
    // stored yet.
    return svc::app().db->write([&](Tx& tx) { return claim_in(tx, spec); });
}

void requeue(const std::vector<std::string>& work_ids, const std::string& holder, bool recheck, long long attempt) {
    if (work_ids.empty()) return;
    svc::app().db->write([&](Tx& tx) {
        std::string now = svc::now_iso();
        // Only rows still leased to this holder change. An attempt of 0 matches any lease, while 7
        // leaves a row alone that has meanwhile reached 8. The attempt count itself is kept, so
        // the next claim goes on counting from it.
        for (auto& id : work_ids)
            tx.exec(
                "UPDATE platform_work SET state = 'queued', recheck = ?, lease_holder = '', lease_connection = '', "
                "lease_until = NULL, updated_at = ? WHERE id = ? AND state = 'leased' AND lease_holder = ? "
                "AND (? = 0 OR attempt = ?)",
                {recheck, now, id, holder, attempt, attempt});
    });
    wake_runners();
}

void extend_leases(const std::vector<std::string>& work_ids, const std::string& holder) {
    if (work_ids.empty()) return;
    svc::app().db->write([&](Tx& tx) {
        auto now = svc::Clock::now();
        for (auto& id : work_ids) {
            // The operation and its kind are needed to work out the deadline; ids without a row
            // are skipped.
            auto r = tx.query_one("SELECT op, kind FROM platform_work WHERE id = ?", {id});
            if (!r) continue;
            // The new end is counted from now, not added to the old one, so frequent calls do not
            // pile up time. Items this holder no longer leases are left as they are by the
            // conditions of the update.
            std::string until =
                svc::iso_utc(now + std::chrono::milliseconds(deadline_ms_of(r->str(0), r->str(1))) + kLeaseGrace);
            tx.exec(
                "UPDATE platform_work SET lease_until = ?, updated_at = ? WHERE id = ? AND state = 'leased' AND "
                "lease_holder = ?",
                {until, svc::iso_utc(now), id, holder});
        }
    });
}

// The attempt goes with each id so that a caller can tell the current lease of an item from an
// earlier one.
std::vector<std::pair<std::string, long long>> leased_to(const std::string& holder) {
    return svc::app().db->read([&](Tx& tx) {
        std::vector<std::pair<std::string, long long>> out;
        for (auto& r :
             tx.query("SELECT id, attempt FROM platform_work WHERE state = 'leased' AND lease_holder = ?", {holder}))
            out.emplace_back(r.str(0), r.i64(1));
        return out;
    });
}

void device_dropped(const std::string& device_id) {
    std::vector<std::string> interactive;
    svc::app().db->write([&](Tx& tx) {
        auto now = svc::Clock::now();
        std::string now_s = svc::iso_utc(now);
        // Interactive items are ended at once, because someone is waiting for them and a new
        // device session would come too late. The ids are collected for use after the commit.
        for (auto& r : tx.query("SELECT id FROM platform_work WHERE state = 'leased' AND lease_holder = ? AND "
                                "kind = 'interactive'",
                                {device_id}))
            interactive.push_back(r.str(0));
        for (auto& id : interactive)
            tx.exec(
                "UPDATE platform_work SET state = 'failed', failure = ?, finished_at = ?, updated_at = ?, "
                "lease_holder = '', lease_until = NULL WHERE id = ? AND state = 'leased'",
                {json::serialize(json::object{{"kind", "network"}, {"message", "登录机连接已断开，请重试"}}), now_s,
                 now_s, id});
        // The rest keep their lease for the grace period: a reconnect that reports them keeps them.
        std::string until = svc::iso_utc(now + kLeaseGrace);
        // Can only shorten a lease: one with 300 s left is cut to 60 s, one with 20 s left keeps
        // its 20 s.
        tx.exec(
            "UPDATE platform_work SET lease_until = ?, updated_at = ? WHERE state = 'leased' AND lease_holder = ? "
            "AND lease_until > ?",
            {until, now_s, device_id, until});
    });
    // Runs after the commit and outside the transaction. It spares the waiting calls the delay
    // until they next look at the database.
    for (auto& id : interactive) {
        CallResult r;
        r.message = "登录机连接已断开，请重试";
        r.failure = json::object{{"kind", "network"}, {"message", r.message}};
        finish_waiter(id, std::move(r));
    }
}

int expire_leases() {
    std::string cutoff = svc::now_iso();
    // This runs every second, so a read comes first; the write transaction is opened only when
    // some lease has really run out.
    bool any = svc::app().db->read([&](Tx& tx) {
        return tx.query_one("SELECT id FROM platform_work WHERE state = 'leased' AND lease_until < ? LIMIT 1", {cutoff})
            .has_value();
    });
    if (!any) return 0;
    std::vector<std::string> interactive;
    int n = svc::app().db->write([&](Tx& tx) {
        std::string now = svc::now_iso();
        for (auto& r : tx.query("SELECT id FROM platform_work WHERE state = 'leased' AND lease_until < ? AND "
                                "kind = 'interactive'",
                                {now}))
            interactive.push_back(r.str(0));
        // Has to come before the update below, which does not look at the kind: once these rows
        // are failed, it finds only the remaining items.
        for (auto& id : interactive)
            tx.exec(
                "UPDATE platform_work SET state = 'failed', failure = ?, finished_at = ?, updated_at = ? "
                "WHERE id = ? AND state = 'leased'",
                {json::serialize(json::object{{"kind", "timeout"}, {"message", "登录机未返回结果，请稍后重试"}}), now,
                 now, id});
        // The earlier holder may have carried out the operation without reporting it, so the item
        // goes back marked for a recheck. The count covers these requeued items, not the
        // interactive ones that failed.
        return static_cast<int>(
            tx.exec("UPDATE platform_work SET state = 'queued', recheck = 1, lease_holder = '', lease_connection = '', "
                    "lease_until = NULL, updated_at = ? WHERE state = 'leased' AND lease_until < ?",
                    {now, now}));
    });
    for (auto& id : interactive) {
        CallResult r;
        r.message = "登录机未返回结果，请稍后重试";
        finish_waiter(id, std::move(r));
    }
    // Waking is needed only for items that can be leased again.
    if (n > 0) wake_runners();
    return n;
}

namespace {

// Stores one result inside `tx`; false when the attempt is outdated.
// `record_as` is set when the result's exchanges are to be recorded: always but
// for a result of an attempt the item already ended with (sent again).
bool store_in(Tx& tx, const ResultIn& in, CallResult& call_result, bool& interactive,
              std::optional<ExchangeOrigin>& record_as) {
    const std::string& work_id = in.work_id;
    long long attempt = in.attempt;
    const std::string& holder = in.holder;
    const Outcome& o = in.outcome;
    // The login is joined on the left, so an item without one, or whose login was deleted, is
    // still found; its interval and title are then null.
    auto r = tx.query_one("SELECT " + work_cols() +
                              ", l.interval_seconds, l.title FROM platform_work w LEFT JOIN platform_logins l ON "
                              "l.id = w.login_id WHERE w.id = ?",
                          {work_id});
    record_as.reset();
    if (!in.exchanges.empty()) {
        const std::string st = r ? r->str("state") : std::string();
        // Exchanges are worth keeping even when the result is refused, because the requests were
        // really sent. A late report from attempt 1 while the item is at 2 is recorded; attempt 2
        // sent again after the item has ended is not.
        if (!r || r->i64("attempt") != attempt || (st != "done" && st != "failed" && st != "cancelled")) {
            ExchangeOrigin e = in.sender;
            e.work_id = work_id;
            // The sender supplies the device fields. What the row knows about the item replaces
            // the sender's values; without a row they stay as sent.
            if (r) {
                e.tenant_id = r->str("tenant_id");
                e.login_id = r->str("login_id");
                e.platform = r->str("platform");
                e.operation = r->str("op");
                e.context = parse_object(r->str("context"));
                e.store_name = r->str("title");
                e.tenant_name = str_of(e.context, "tenantName");
            }
            record_as = std::move(e);
        }
    }
    if (!r) return false;
    // The result must come from the current lease: right state, attempt and holder. By this point
    // record_as is set, so the exchanges of a refused result are not lost.
    if (r->str("state") != "leased" || r->i64("attempt") != attempt || r->str("lease_holder") != holder) return false;
    std::string now = svc::now_iso();
    // Any outcome other than "ok" and "cancelled" counts as failed. The data is stored only for
    // "ok"; the failure is stored whenever it is not empty.
    std::string state = o.outcome == "ok" ? "done" : o.outcome == "cancelled" ? "cancelled" : "failed";
    tx.exec(
        "UPDATE platform_work SET state = ?, result = ?, failure = ?, finished_at = ?, updated_at = ?, "
        "lease_holder = '', lease_connection = '', lease_until = NULL WHERE id = ? AND attempt = ?",
        {state, o.outcome == "ok" ? svc::Param(json::serialize(o.data)) : svc::Param(nullptr),
         o.failure.empty() ? svc::Param(nullptr) : svc::Param(json::serialize(o.failure)), now, now, work_id, attempt});
    if (o.outcome == "ok") claim_blobs(tx, o.data);
    std::string login_id = r->str("login_id");
    if (!login_id.empty()) {
        long long gap = r->str("kind") == "interactive" ? 0 : r->i64("lane_gap");
        // A negative gap means the login's interval plus an extra: -1 is the interval alone, and
        // -6 with an interval of 30 gives 30 + 5 = 35 seconds. A missing interval counts as 0.
        if (gap < 0) gap = (r->null(r->index("interval_seconds")) ? 0 : r->i64("interval_seconds")) + (-1 - gap);
        // A gap of 0 leaves the lane's earlier ready time in place. Interactive calls always end
        // up here with 0, so they do not delay the queue.
        if (gap > 0)
            tx.exec("UPDATE platform_logins SET lane_ready_at = ? WHERE id = ?",
                    {svc::iso_utc(svc::Clock::now() + std::chrono::seconds(gap)), login_id});
        // Cookies refreshed while the operation ran are passed on with the version they were based
        // on, 0 if none was given. An update without a cookie array is ignored.
        if (o.session_update && r->str("op") != "session.password-login") {
            auto& su = *o.session_update;
            long long based = 0;
            if (auto* b = su.if_contains("basedOnVersion"); b && b->is_number()) based = b->to_number<long long>();
            if (auto* c = su.if_contains("cookies"); c && c->is_array())
                refresh_session(tx, login_id, based, c->as_array());
        }
        // Only the session the item ran with: one stored meanwhile (a new sign-in) stays.
        if (state == "failed" && str_of(o.failure, "kind") == "session-expired" && r->str("op") != "session.check" &&
            current_version(tx, login_id) == r->i64("session_version"))
            mark_expired(tx, login_id, str_of(o.failure, "message"));
    }
    auto wr = result_of(*r, attempt, o);
    // Copied under the lock and called without it. The hook gets the open transaction, so what it
    // writes commits or rolls back together with the result.
    ResultHook hook;
    {
        std::lock_guard lk(g_hooks_mu);
        if (auto it = result_hooks().find(wr.origin_kind); it != result_hooks().end()) hook = it->second;
    }
    if (hook) hook(tx, wr);
    interactive = r->str("kind") == "interactive";
    // Prepared for a waiting call but not delivered here: the transaction can still fail, so
    // Storing::committed hands it over afterwards.
    call_result.ok = o.outcome == "ok";
    call_result.data = o.data;
    call_result.failure = o.failure;
    call_result.message = o.outcome == "ok"          ? std::string()
                          : o.outcome == "cancelled" ? std::string("操作已取消")
                                                     : str_of(o.failure, "message");
    return true;
}

}  // namespace

namespace {

// One batch of results on its way into the database.
struct Storing {
    // A reference, so the batch must outlive this object. The vectors below have one slot per
    // result, at the same index.
    const std::vector<ResultIn>& batch;
    std::vector<StoreOutcome> out;
    std::vector<CallResult> calls;
    std::vector<char> interactive;
    std::vector<std::optional<ExchangeOrigin>> record;
    explicit Storing(const std::vector<ResultIn>& b)
        : batch(b),
          out(b.size(), StoreOutcome::outdated),
          calls(b.size()),
          interactive(b.size(), 0),
          record(b.size()) {}
    // Can run twice for one index, first in the shared transaction and again in the fallback.
    // Outcome, interactive mark and record origin are set anew each time, so nothing from a
    // rolled-back try is acted on.
    void one(Tx& tx, std::size_t i) {
        bool inter = false;
        out[i] = store_in(tx, batch[i], calls[i], inter, record[i]) ? StoreOutcome::stored : StoreOutcome::outdated;
        interactive[i] = inter;
    }
    // After the commit of result i.
    void committed(std::size_t i) {
        // Depends on the record origin alone, so an outdated result can still have its exchanges
        // recorded. The waiter is told only about a stored one.
        if (record[i]) record_exchanges(batch[i].exchanges, *record[i]);
        if (out[i] == StoreOutcome::stored && interactive[i]) finish_waiter(batch[i].work_id, calls[i]);
    }
};

}  // namespace

std::vector<StoreOutcome> store_results(const std::vector<ResultIn>& batch) {
    Storing s(batch);
    if (batch.size() > 1) {
        // One commit for the batch; a failure of one result falls back to one transaction each.
        try {
            svc::app().db->write([&](Tx& tx) {
                for (std::size_t i = 0; i < batch.size(); ++i) s.one(tx, i);
            });
            // Starts after the shared commit, so no waiting call is told about a result that might
            // still be rolled back.
            for (std::size_t i = 0; i < batch.size(); ++i) s.committed(i);
            wake_runners();
            return s.out;
        } catch (const svc::DbError& e) {
            // With the database unavailable the single transactions would fail as well, so the
            // error goes to the caller. Other errors lead on to the loop below.
            if (e.unavailable()) throw;
        } catch (const std::exception&) {
        }
    }
    // Keeps one bad result from holding back the rest: of three results where the second throws,
    // the outcomes are stored, failed, stored. A batch of one starts here directly.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        try {
            svc::app().db->write([&](Tx& tx) { s.one(tx, i); });
            s.committed(i);
        } catch (const std::exception& e) {
            // For a single result the caller gets the exception itself instead of a failed
            // outcome.
            if (batch.size() == 1) throw;
            s.out[i] = StoreOutcome::failed;
            std::cerr << "platform work result " << batch[i].work_id << ": " << e.what() << "\n";
        }
    }
    wake_runners();
    return s.out;
}

// Stores results and leases the next items in one transaction, saving a runner a second commit. If
// that fails, it goes back to separate steps.
StoredAndClaimed store_and_claim(const std::vector<ResultIn>& batch, const std::vector<ClaimSpec>& specs) {
    StoredAndClaimed out;
    out.claimed.resize(specs.size());
    Storing s(batch);
    try {
        svc::app().db->write([&](Tx& tx) {
            for (std::size_t i = 0; i < batch.size(); ++i) s.one(tx, i);
            // Follows the results on purpose: the room and lanes they freed can be used at once.
            // The specs are served in order, and each sees what the ones before it have leased.
            for (std::size_t j = 0; j < specs.size(); ++j) out.claimed[j] = claim_in(tx, specs[j]);
        });
        // The runners leased for here already; the others are woken when a result
        // may have freed something for them.
        bool others = false;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            s.committed(i);
            // A result from a holder that is also claiming here has had its freed room used
            // already. Only a stored result from some other holder makes a wake worthwhile.
            if (s.out[i] == StoreOutcome::stored && std::none_of(specs.begin(), specs.end(), [&](const ClaimSpec& c) {
                    return c.holder == batch[i].holder;
                }))
                others = true;
        }
        if (others) wake_runners();
        out.outcomes = std::move(s.out);
        return out;
    } catch (const svc::DbError& e) {
        if (e.unavailable()) throw;
    } catch (const std::exception&) {
    }
    // Reached only after the shared transaction failed, so storing the same results again does not
    // apply them twice.
    out.outcomes = store_results(batch);
    for (std::size_t j = 0; j < specs.size(); ++j) {
        // The failed transaction may have left items here whose leases were rolled back; they must
        // not reach a runner.
        out.claimed[j].clear();
        try {
            out.claimed[j] = claim_work(specs[j]);
        } catch (const std::exception& e) {
            // A failed claim leaves this spec without items, but the stored outcomes are still
            // returned.
            std::cerr << "platform work lease: " << e.what() << "\n";
        }
    }
    return out;
}

bool store_result(const std::string& work_id, long long attempt, const std::string& holder, const Outcome& o) {
    // False means that the result was outdated. A database error is thrown, as store_results does
    // for a batch of one.
    return store_results({ResultIn{work_id, attempt, holder, o}})[0] == StoreOutcome::stored;
}

void report_progress(const std::string& work_id, long long attempt, const std::string& holder,
                     const json::value& progress) {
    svc::app().db->write([&](Tx& tx) {
        auto r = tx.query_one(
            "SELECT state, attempt, lease_holder, origin_kind, origin_id, op, kind FROM platform_work "
            "WHERE id = ?",
            {work_id});
        // Progress from an earlier attempt or another holder is dropped without an error.
        if (!r || r->str(0) != "leased" || r->i64(1) != attempt || r->str(2) != holder) return;
        auto now = svc::Clock::now();
        // Each report renews the lease for a full deadline from now, so a long operation that
        // keeps reporting does not expire.
        std::string until =
            svc::iso_utc(now + std::chrono::milliseconds(deadline_ms_of(r->str(5), r->str(6))) + kLeaseGrace);
        tx.exec("UPDATE platform_work SET progress = ?, lease_until = ?, updated_at = ? WHERE id = ?",
                {json::serialize(progress), until, svc::iso_utc(now), work_id});
        ProgressHook hook;
        {
            std::lock_guard lk(g_hooks_mu);
            if (auto it = progress_hooks().find(r->str(3)); it != progress_hooks().end()) hook = it->second;
        }
        // Runs in the same transaction as the progress update, so both take effect or neither
        // does.
        if (hook) hook(tx, work_id, r->str(4), progress);
    });
}

// Runs one operation and blocks the calling thread until it ends or the timeout passes. The
// outcome comes either from this process through the waiter or from the database row.
CallResult call(const std::string& owner, const std::string& login_id, const std::string& op,
                const json::object& params, std::chrono::milliseconds timeout) {
    CallResult out;
    bool through_agent = owner == kPlatformOwner || agent_mode();
    // Fails at once when a device is needed and none is connected, instead of queueing an item and
    // waiting out the timeout.
    if (through_agent && !agents::active_peer(agents::Owner::from_key(owner))) {
        out.message = "登录机未在线，请先启动登录机";
        return out;
    }
    auto waiter = std::make_shared<Waiter>();
    std::string id;
    {
        auto& db = *svc::app().db;
        auto tx = db.begin(true);
        NewWork w;
        w.owner = owner;
        w.login_id = login_id;
        w.op = op;
        w.platform = str_of(params, "platform");
        w.params = params;
        w.kind = "interactive";
        // Puts the call ahead of every queued item with a lower priority, whatever their age.
        w.priority = 1000;
        id = enqueue(*tx, w);
        {
            // The waiter must be in the map before the commit. After it, a runner could finish the
            // item at once, and finish_waiter would find nobody to tell.
            std::lock_guard lk(g_waiters_mu);
            g_waiters[id] = waiter;
        }
        tx->commit();
    }
    auto forget = [&] {
        std::lock_guard lk(g_waiters_mu);
        g_waiters.erase(id);
    };
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::unique_lock lk(waiter->mu);
            // Waits in short steps: a result stored in this process wakes it immediately,
            // otherwise the row is looked at about four times a second.
            if (waiter->cv.wait_for(lk, std::chrono::milliseconds(250), [&] { return waiter->done; })) {
                out = waiter->result;
                break;
            }
        }
        // The result may have been stored by another instance.
        auto row = svc::app().db->read([&](Tx& tx) {
            return tx.query_one("SELECT state, result, failure FROM platform_work WHERE id = ?", {id});
        });
        // Any state other than queued or leased is final. The outcome is rebuilt from the row, and
        // a failure without a message gets the text for a cancelled operation.
        if (row && row->str(0) != "queued" && row->str(0) != "leased") {
            out.ok = row->str(0) == "done";
            out.data = parse_value(row->str(1));
            out.failure = parse_object(row->str(2));
            out.message = out.ok ? std::string() : str_of(out.failure, "message");
            if (!out.ok && out.message.empty()) out.message = "操作已取消";
            break;
        }
        // Tested after the row, so a result stored at the last moment is still returned. The item
        // is cancelled if it is queued; if it is leased, its holder is asked to stop.
        if (std::chrono::steady_clock::now() >= until) {
            svc::app().db->write([&](Tx& tx) { cancel(tx, id); });
            out = CallResult{};
            out.message = fmt::format("登录机未在 {} 秒内返回结果，请稍后重试",
                                      std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
            break;
        }
    }
    // All three ways out of the loop lead here. A result that arrives later finds no waiter and is
    // simply kept in its row.
    forget();
    return out;
}

void register_work(svc::Area& a) {
    // Connections left connecting for 15 minutes go back to their state before; leases run out.
    a.job("platforms.connecting-timeout", std::chrono::seconds(60), [](svc::Database& db) {
        bool any = db.read([](Tx& tx) {
            return tx.query_one("SELECT id FROM platform_logins WHERE state = 'connecting' LIMIT 1").has_value();
        });
        // Opened only when some login is connecting, so an idle service does not start a write
        // transaction every minute.
        if (any) db.write([](Tx& tx) { restore_connecting(tx, "", 15 * 60); });
        // Makes sure that the loop thread exists even if nothing has been queued since the start,
        // so that items already in the table get leased.
        loop();
    });
    // The loop thread sweeps too, about once a second; this job does the same independently of
    // that thread. Running both is harmless, since each update tests the state again.
    a.job("platforms.lease-expiry", std::chrono::seconds(30), [](svc::Database&) { expire_leases(); });
}

}  // namespace orv::platforms_area
