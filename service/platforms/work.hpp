// The platform work queue: every operation on a trading platform that the
// service wants done (tasks' items, directory and configuration syncs,
// session checks, re-logins, interactive calls) is a `platform_work` row.
//
// Runners: with --platform-requests agent (default) the owner's active login
// machine runs the owner's work (service/agents/dispatch.hpp); with direct the
// service's own pool runs tenants' work. Platform-owner work always waits for
// the platform login machine.
//
// A row is `queued`, then `leased` to a device (or this service) for one
// attempt, then `done`, `failed` or `cancelled`. The owner's completion hook
// (on_result, by origin kind) runs inside the transaction that stores the
// result; a result of an outdated attempt changes nothing.
#pragma once

#include "core/context.hpp"
#include "platforms/trail.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orv::platforms_area {

namespace json = boost::json;

struct NewWork {
    std::string owner;     // "tenant:<id>" or "platform"
    std::string login_id;  // the lane (one operation at a time per login); "" for anonymous reads
    std::string op;        // wire name: "product.publish", "session.check", ...
    std::string platform;  // pangxie | panzhi
    json::object params;
    json::object secret_params;          // merged into params when sent; sealed at rest, never logged
    json::object context;                // tenantName, storeName, taskCode, accountNumber, productId, note
    std::string origin_kind, origin_id;  // whose hooks run (e.g. "task-item", id)
    std::string kind = "operation";      // operation | interactive
    int priority = 0;                    // higher first
    std::optional<svc::Clock::time_point> not_before;
    long long lane_gap_seconds = -1;  // -1: the login's interval; see store_interval_gap
};

// The lane gap of a change: the login's interval plus `extra` seconds (-1 - extra; -1 is the
// interval alone). A positive gap stands for itself, 0 for none.
constexpr long long store_interval_gap(long long extra = 0) { return -1 - (extra > 0 ? extra : 0); }

// Queues the work inside the caller's transaction; runners are woken when it commits.
std::string enqueue(svc::Tx& tx, const NewWork& w);
// Cancels queued work (never sent afterwards) or asks the device to stop a
// leased one. False when it had already finished.
bool cancel(svc::Tx& tx, const std::string& work_id);

struct WorkResult {
    std::string work_id, owner, login_id, op, platform, origin_kind, origin_id;
    long long attempt = 0;
    bool recheck = false;
    std::string outcome;   // ok | failed | cancelled
    json::value data;      // the operation's data when ok
    json::object failure;  // {kind, message, httpStatus, bizCode, bizMessage, retryable} when failed
    json::object context;
};
using ResultHook = std::function<void(svc::Tx&, const WorkResult&)>;
using ProgressHook = std::function<void(svc::Tx&, const std::string& work_id, const std::string& origin_id,
                                        const json::value& progress)>;
void on_result(std::string origin_kind, ResultHook hook);
void on_progress(std::string origin_kind, ProgressHook hook);

// Required mode, no online machine of the owner, and due queued work: the
// owner's lists show "等待登录机".
bool waiting_agent(svc::Tx& tx, const std::string& owner);
// A directory sync of the platform owner is queued (PlatformAgentStatus.queued).
bool queued_directory_sync(svc::Tx& tx);

// An interactive call (QR authorisation and its polls): queued at the front,
// run by the owner's machine (or directly in direct mode for tenants), waited
// for at most `timeout`. Call it before opening a write transaction.
struct CallResult {
    bool ok = false;
    json::value data;
    json::object failure;  // {kind, message, ...} when the platform refused
    std::string message;   // Chinese: the refusal or the failure's message
};
CallResult call(const std::string& owner, const std::string& login_id, const std::string& op,
                const json::object& params, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Registration (schema, message handlers, runners) from the area.
void register_work(svc::Area& a);

// ---- used by the runners (dispatch and direct)

struct WorkItem {
    std::string id, owner, tenant_id, login_id, op, platform, kind, origin_kind, origin_id;
    json::object params;  // with the secret params merged in
    json::object context;
    long long attempt = 0;
    bool recheck = false;
    long long deadline_ms = 0;
    std::optional<json::object> session;  // the login's session, when it has one
    long long session_version = 0;
    std::string store_name;  // the login's title
};

// Leases due queued work for one runner, in one transaction: at most
// `capacity` leased to `holder` at once, never two of one login, each login's
// gap and the rows' notBefore respected; work of a login that has no session
// waits (except a password sign-in). `owner` is one owner key, or "tenant:*"
// for the work of every tenant (the service's own runners).
struct ClaimSpec {
    std::string owner;
    std::string holder;      // device id, or "service:<instance>"
    std::string connection;  // the channel's connection id ("" for the service)
    int capacity = 8;
    int limit = 0;  // at most this many now (0: up to the capacity)
};
std::vector<WorkItem> claim_work(const ClaimSpec& spec, bool look_first = true);
// The read claim_work starts with (look_first): whether the runner has room and
// any work of its owner is due (on SQLite; on PostgreSQL always true: the round
// itself is as cheap).
bool worth_claiming(const ClaimSpec& spec);
// Hands leased work back to the queue at once with `recheck` (a lease that
// could not be delivered, or a device that came back without it).
// With `attempt`, only when the lease is still that attempt's.
void requeue(const std::vector<std::string>& work_ids, const std::string& holder, bool recheck, long long attempt = 0);
// Keeps the leases of `holder` on these items (a reconnect that reported them running).
void extend_leases(const std::vector<std::string>& work_ids, const std::string& holder);
// The device's channel closed: its leases end 60 s from now unless it comes
// back; interactive calls waiting for it fail at once.
void device_dropped(const std::string& device_id);
// Leased items of `holder` ("" for any) whose lease ran out go back to the queue with `recheck`.
int expire_leases();
// Leased item ids of a holder.
std::vector<std::pair<std::string, long long>> leased_to(const std::string& holder);
// Stores the result of (work_id, attempt) held by `holder` once, in its own
// transaction: runs the origin's hook, the session rules (sessionUpdate,
// session-expired) and frees the lane. False when the attempt is outdated.
struct Outcome {
    std::string outcome;  // ok | failed | cancelled
    json::value data;
    json::object failure;
    std::optional<json::object> session_update;  // {basedOnVersion, cookies}
};
bool store_result(const std::string& work_id, long long attempt, const std::string& holder, const Outcome& o);
// Several results in one commit (those that arrived while the last group was stored);
// one transaction each when one of them fails. Per result: stored, outdated
// (changes nothing), or failed (a hook refused it; not acknowledged, so the
// machine sends it again). Throws when the database is unavailable.
struct ResultIn {
    std::string work_id;
    long long attempt = 0;
    std::string holder;
    Outcome outcome;
    // The exchanges the runner reports with the result, recorded after the commit
    // unless the item had already ended with this attempt (a result sent again);
    // `sender` names the runner, the rest of the origin comes from the item.
    json::array exchanges;
    ExchangeOrigin sender;
};
enum class StoreOutcome { stored, outdated, failed };
std::vector<StoreOutcome> store_results(const std::vector<ResultIn>& batch);
// Stores a batch like store_results and, in the same commit, leases the next
// work of the given runners (as claim_work does, one list per spec): the
// results' slots and lanes are free for that very round. Falls back to
// store_results and claim_work when the one transaction fails.
struct StoredAndClaimed {
    std::vector<StoreOutcome> outcomes;
    std::vector<std::vector<WorkItem>> claimed;
};
StoredAndClaimed store_and_claim(const std::vector<ResultIn>& batch, const std::vector<ClaimSpec>& specs);
// A progress report of (work_id, attempt): extends the lease, runs the origin's progress hook.
void report_progress(const std::string& work_id, long long attempt, const std::string& holder,
                     const json::value& progress);
// Wakes the runners (after enqueue commits, after a result).
void wake_runners();

}  // namespace orv::platforms_area
