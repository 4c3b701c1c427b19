// GET /workbench/todos: the to-do counters the header bell lists, each from an
// indexed count, kept 10 s per tenant and cost flag.
#include "agents/channel.hpp"
#include "agents/presence.hpp"
#include "core/contract.gen.hpp"
#include "core/rows.hpp"
#include "workbench/figures.hpp"
#include "workbench/workbench.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <unordered_map>

namespace orv::workbench {

using svc::Ctx;
using svc::Reply;
using svc::Tx;
namespace json = boost::json;

namespace {

// A task unchanged for this long while it should be moving is "stuck".
constexpr std::chrono::hours kStuckAfter{2};
// Counted from the moment the text is stored, so a slow read does not use up its own lifetime.
constexpr std::chrono::seconds kTodoCacheFor{10};

struct Cached {
    svc::Clock::time_point at;
    std::string text;
};
// Guards cache and pending together. It is not held while the counts are read or while a request
// waits, so one slow tenant does not hold up the others.
std::mutex cache_mu;
std::unordered_map<std::string, Cached> cache;
// Keys whose counts are being read now. An entry left behind would hand out its old text once the
// cached one had expired, so both outcomes of the read erase it.
std::unordered_map<std::string, std::shared_future<std::string>> pending;

// No row and a NULL first column both count as 0.
long long count_of(Tx& tx, const std::string& sql, const std::vector<svc::Param>& p) {
    auto r = tx.query_one(sql, p);
    return r && !r->null(0) ? r->i64(0) : 0;
}

json::object todo(std::string_view key, long long count, const char* path) {
    std::string_view label;
    for (const auto& w : contract::kWorkbenchTodo)
        if (w.value == key) label = w.label;
    return json::object{{"key", key}, {"label", label}, {"count", count}, {"path", path}};
}

// Builds the to-dos in the order the reply lists them. One snapshot serves both aged and problem;
// the other counts run their own queries on the same tx.
json::array compute(Tx& tx, const std::string& tenant, bool has_cost) {
    json::array out;
    const std::string now = svc::now_iso();

    const Snapshot stock = read_snapshot(tx, tenant, "");
    auto a = todo("aged", stock.aged, "/accounts?sortBy=acquiredAt&sortOrder=asc");
    // Without the cost permission the amount is left out altogether, which is why the cache key
    // carries that flag.
    if (has_cost) a["amount"] = svc::Money::from_cents(stock.aged_cost).str();
    out.push_back(std::move(a));

    // A yes-or-no shown as 1 or 0. A missing status or online field counts as offline, but where
    // no agent is required the count stays 0.
    long long offline = 0;
    if (agents::agent_required()) {
        auto st = agents::agent_status(tx, agents::Owner::tenant(tenant));
        const bool online = st && st->contains("online") && st->at("online").as_bool();
        offline = online ? 0 : 1;
    }
    out.push_back(todo("agentOffline", offline, "/stores"));

    out.push_back(todo("problem", stock.problem_count, "/accounts?accountStatus=问题号"));

    out.push_back(todo("profitPending",
                       count_of(tx,
                                "SELECT COUNT(*) FROM account_sales WHERE tenant_id = ? AND price_status = '待确认' "
                                "AND status <> '已取消'",
                                {tenant}),
                       "/accounts?tab=sales"));

    const long long issues = count_of(
        tx, "SELECT COUNT(*) FROM account_issues WHERE tenant_id = ? AND status = 'open' AND type = '改价未同步'",
        {tenant});
    // Listings that are withdrawn, of kind selection or refused in review do not count as failed
    // pushes.
    const long long push_errors =
        count_of(tx,
                 "SELECT COUNT(*) FROM account_listings WHERE tenant_id = ? AND push_error <> '' AND withdrawn_at IS "
                 "NULL AND kind <> 'selection' AND review_result <> '审核被拒'",
                 {tenant});
    out.push_back(todo("pushFailed", issues + push_errors, "/tasks"));

    out.push_back(todo("storeExpired",
                       count_of(tx,
                                "SELECT COUNT(*) FROM channel_accounts s JOIN platform_logins l ON l.id = s.id WHERE "
                                "s.tenant_id = ? AND s.enabled = 1 AND l.state = 'expired'",
                                {tenant}),
                       "/stores"));

    // At 12:00 the limit is 10:00: a task last updated at 09:59 counts, one updated at exactly
    // 10:00 does not. Tasks scheduled for later are left out until their time comes.
    const std::string stale = svc::iso_utc(svc::Clock::now() - kStuckAfter);
    out.push_back(todo("stuck",
                       count_of(tx,
                                "SELECT COUNT(*) FROM platform_tasks WHERE tenant_id = ? AND status IN ('排队', "
                                "'执行中', '等待平台') AND (scheduled_at IS NULL OR scheduled_at <= ?) AND "
                                "updated_at < ?",
                                {tenant, now, stale}),
                       "/tasks"));
    return out;
}

Reply list_todos(Ctx& c) {
    const std::string& tenant = c.tenant();
    const bool has_cost = c.can("account.cost");
    const std::string key = tenant + (has_cost ? "|1" : "|0");
    std::promise<std::string> mine;
    std::shared_future<std::string> wait_for;
    {
        // Looking in both maps and adding to pending under one lock gives a key one reader at a
        // time.
        std::lock_guard lock(cache_mu);
        if (auto it = cache.find(key); it != cache.end() && svc::Clock::now() - it->second.at < kTodoCacheFor)
            return Reply::json_text(200, it->second.text);
        // A second request while the counts are read waits for the first.
        if (auto it = pending.find(key); it != pending.end())
            wait_for = it->second;
        else
            pending.emplace(key, mine.get_future().share());
    }
    // A valid future means another request is reading; get() waits for its text or rethrows its
    // exception.
    if (wait_for.valid()) return Reply::json_text(200, wait_for.get());
    std::string text;
    try {
        text = svc::serialize_json(json::object{{"todos", compute(c.tx(), tenant, has_cost)}});
    } catch (...) {
        // Waiters get the same exception and nothing is cached, so the next request reads again.
        std::lock_guard lock(cache_mu);
        mine.set_exception(std::current_exception());
        pending.erase(key);
        throw;
    }
    std::lock_guard lock(cache_mu);
    // An expired entry is replaced just by a new request for its own key, so this limit keeps the
    // map from growing without end; clearing costs no more than fresh reads.
    if (cache.size() > 4096) cache.clear();
    // The text is cached and the pending entry removed under the same lock, so a new request finds
    // one or the other and does not start a second read in between.
    cache[key] = {svc::Clock::now(), text};
    mine.set_value(text);
    pending.erase(key);
    return Reply::json_text(200, text);
}

}  // namespace

void register_todos(svc::Area& a) {
    a.get("/workbench/todos", list_todos).perm("dashboard.view").tenant();
    // Counts the to-dos need that no index of their owners serves.
    a.migration("workbench-0002-todo-indexes", R"SQL(
CREATE INDEX account_sales_price_status ON account_sales (tenant_id, price_status, status);
CREATE INDEX account_listings_push_error ON account_listings (tenant_id, push_error);
)SQL");
}

}  // namespace orv::workbench
