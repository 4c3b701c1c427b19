// The task engine: creation, item state changes with their counters, the
// steps on the platform work queue and the outcomes of their results.
#include "tasks/engine.hpp"

#include "core/context.hpp"
#include "core/errors.hpp"
#include "core/internal.hpp"
#include "core/rows.hpp"
#include "platforms/logins.hpp"
#include "platforms/platforms.hpp"
#include "platforms/trail.hpp"
#include "platforms/work.hpp"
#include "stores/stores.hpp"
#include "tasks/internal.hpp"
#include "tasks/rules.hpp"
#include "tasks/tasks.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace orv::tasks_area {

namespace pa = orv::platforms_area;
using svc::Tx;

namespace {

// Guards the three registries below. It is not recursive, so runners and hooks are copied out
// under the lock and called after it is released; a hook that creates a task would otherwise block
// on its own thread.
std::mutex g_mu;
std::map<std::string, ItemRunner>& item_runners() {
    static std::map<std::string, ItemRunner> m;
    return m;
}
std::map<std::string, TaskRunner>& task_runners() {
    static std::map<std::string, TaskRunner> m;
    return m;
}
std::map<std::string, std::vector<ItemResultHook>>& result_hooks() {
    static std::map<std::string, std::vector<ItemResultHook>> m;
    return m;
}

// Returns a copy, so the caller can use the runner without the lock even if the type is registered
// again meanwhile.
std::optional<ItemRunner> item_runner(const std::string& type) {
    std::lock_guard lk(g_mu);
    auto it = item_runners().find(type);
    if (it == item_runners().end()) return std::nullopt;
    return it->second;
}

std::optional<TaskRunner> task_runner(const std::string& type) {
    std::lock_guard lk(g_mu);
    auto it = task_runners().find(type);
    if (it == task_runners().end()) return std::nullopt;
    return it->second;
}

// Empty, malformed or non-object text becomes an empty object, so a damaged step_state reads as a
// fresh one instead of stopping the item.
json::object parse_object(const std::string& text) {
    if (text.empty()) return {};
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    return !ec && v.is_object() ? v.as_object() : json::object{};
}

// A missing key or a value of another type counts as 0, which lets counters start without being
// set up. A number that does not fit a whole long long, such as 1.5, makes to_number throw.
long long num_of(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    return v && v->is_number() ? v->to_number<long long>() : 0;
}

std::string str_of(const json::object& o, std::string_view k) {
    auto* v = o.if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// load_item reads these columns by position, so a new one belongs at the end. The query using them
// has to name the item, task and sub-task tables i, t and s.
constexpr const char* kItemCols =
    "i.id, i.tenant_id, i.task_id, i.subtask_id, i.store_id, i.account_id, i.listing_id, i.mode, i.reason, "
    "i.relist, i.attempt, i.step, i.step_state, i.external_id, i.status, i.work_id, i.account_number, "
    "t.type, t.code, s.store_label, s.channel_code, i.message";

}  // namespace

// In a write transaction on PostgreSQL the rows read for a change are locked first, so that
// two transactions (a result and the lease watcher, two instances) never both move one item
// or lose each other's counters. SQLite serialises writes anyway.
bool locks(Tx& tx) { return tx.is_write() && tx.backend() == svc::Backend::postgresql; }

// Sorting gives every caller the same lock order, so two transactions over overlapping sets wait
// for each other instead of deadlocking. For a single id the lock that load_item takes is enough.
void lock_items(Tx& tx, std::vector<std::string> ids) {
    if (!locks(tx) || ids.size() < 2) return;
    std::sort(ids.begin(), ids.end());
    std::string marks;
    std::vector<svc::Param> p;
    for (auto& id : ids) {
        marks += marks.empty() ? "?" : ", ?";
        p.emplace_back(id);
    }
    tx.query("SELECT id FROM platform_task_items WHERE id IN (" + marks + ") ORDER BY id FOR UPDATE", p);
}

// The inner joins mean that an item without its task or sub-task counts as not found. Under
// PostgreSQL only the item row is locked here; count_move locks the sub-task and task rows later,
// so the order is item, sub-task, task.
std::optional<ItemRow> load_item(Tx& tx, const std::string& id) {
    auto r = tx.query_one(std::string("SELECT ") + kItemCols +
                              " FROM platform_task_items i JOIN platform_tasks t ON t.id = i.task_id "
                              "JOIN platform_subtasks s ON s.id = i.subtask_id WHERE i.id = ?" +
                              (locks(tx) ? " FOR UPDATE OF i" : ""),
                          {id});
    if (!r) return std::nullopt;
    ItemRow it;
    auto& v = it.v;
    v.id = r->str(0);
    v.tenant_id = r->str(1);
    v.task_id = r->str(2);
    v.subtask_id = r->str(3);
    v.store_id = r->str(4);
    v.account_id = r->str(5);
    v.listing_id = r->str(6);
    v.mode = r->str(7);
    v.reason = r->str(8);
    v.relist = r->boolean(9);
    v.attempt = r->i64(10);
    v.step = r->str(11);
    v.step_state = parse_object(r->str(12));
    v.external_id = r->str(13);
    it.status = r->str(14);
    it.work_id = r->str(15);
    v.account_number = r->str(16);
    v.type = r->str(17);
    v.task_code = r->str(18);
    v.store_name = r->str(19);
    v.platform = r->str(20);
    it.message = r->str(21);
    return it;
}

namespace {

// Login title of the store (the store's name without the platform).
std::string store_title(Tx& tx, const std::string& store_id) {
    // A store without a login row gives an empty title, so the trail record is still written.
    auto r = tx.query_one("SELECT title FROM platform_logins WHERE id = ?", {store_id});
    return r ? r->str(0) : std::string();
}

// Task-step trail records are written in the transaction of the change itself
// (not through the background record queue): one record per state change, never
// lost under load and never doubled by a result sent again.
void write_step(Tx& tx, const pa::TrailEvent& e) {
    auto cols = pa::trail_columns(e);
    tx.exec(
        "INSERT INTO trail_logs (id, created_at, kind, tenant_id, login_id, store_name, platform, event, message, "
        "task_code, account_number, work_id, operator_id, detail, product_id, product_code, task_type, title, result) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {pa::ordered_id(), svc::now_iso(), e.kind, e.tenant_id, e.login_id, e.store_name, e.platform, e.event,
         e.message, e.task_code, e.account_number, e.work_id, e.operator_id, json::serialize(e.detail), cols.product_id,
         cols.product_code, cols.task_type, cols.title, cols.result});
}

// The record describes the row after the change, so the work id is the new one, or empty once the
// item has stopped. The keys set below replace those of the caller: an "operation" passed in
// detail survives only while the item has no step yet.
void trail(Tx& tx, const ItemRow& it, const std::string& event, const std::string& message, json::object detail = {}) {
    pa::TrailEvent e;
    e.kind = "task-steps";
    e.tenant_id = it.v.tenant_id;
    e.login_id = it.v.store_id;
    e.store_name = store_title(tx, it.v.store_id);
    e.platform = it.v.platform;
    e.event = event;
    e.message = message;
    e.task_code = it.v.task_code;
    e.account_number = it.v.account_number;
    e.work_id = it.work_id;
    detail["taskType"] = it.v.type;
    detail["attempt"] = it.v.attempt;
    if (!it.v.external_id.empty()) detail["productId"] = it.v.external_id;
    if (!it.v.step.empty()) detail["operation"] = it.v.step;
    e.detail = std::move(detail);
    write_step(tx, e);
}

// The task-level counterpart of trail, without store or account. It is called where the task's
// status has changed or the task has just been created, and writes nothing for an unknown task.
void task_trail(Tx& tx, const std::string& task_id, const std::string& status) {
    auto r = tx.query_one("SELECT tenant_id, code, type FROM platform_tasks WHERE id = ?", {task_id});
    if (!r) return;
    pa::TrailEvent e;
    e.kind = "task-steps";
    e.tenant_id = r->str(0);
    e.event = "任务状态";
    e.message = status;
    e.task_code = r->str(1);
    e.detail = json::object{{"taskType", r->str(2)}, {"status", status}};
    write_step(tx, e);
}

// Recomputes a sub-task's and its task's status from their stored counts after
// one item moved from `from` to `to` ("" for a new item).
void count_move(Tx& tx, const std::string& task_id, const std::string& subtask_id, const std::string& from,
                const std::string& to) {
    // Counts are adjusted, not recounted, so each status change must come through here exactly
    // once. With {排队: 2}, a move from 排队 to 执行中 leaves one in each, and roll_up derives the status
    // from that.
    std::string now = svc::now_iso();
    auto s = tx.query_one(
        std::string("SELECT counts FROM platform_subtasks WHERE id = ?") + (locks(tx) ? " FOR UPDATE" : ""),
        {subtask_id});
    if (s) {
        auto c = Counts::parse(s->str(0));
        // The floor of zero keeps a count that was already too low from going negative and
        // distorting the roll-up.
        if (!from.empty()) c[from] = std::max(0LL, c[from] - 1);
        if (!to.empty()) c[to] += 1;
        tx.exec("UPDATE platform_subtasks SET counts = ?, status = ? WHERE id = ?",
                {json::serialize(c.to_json()), roll_up(c), subtask_id});
    }
    auto t = tx.query_one(
        std::string("SELECT counts, status, type FROM platform_tasks WHERE id = ?") + (locks(tx) ? " FOR UPDATE" : ""),
        {task_id});
    if (!t) return;
    auto c = Counts::parse(t->str(0));
    if (!from.empty()) c[from] = std::max(0LL, c[from] - 1);
    if (!to.empty()) c[to] += 1;
    std::string before = t->str(1);
    std::string status = roll_up(c);
    std::optional<std::string> finished;
    if (is_final_task_status(status)) finished = is_final_task_status(before) ? std::nullopt : std::optional(now);
    // A final task keeps its first finished_at through later changes. If an item is requeued and
    // the task opens again, the other branch clears that time, and it fills started_at once the
    // status is something other than 排队.
    if (is_final_task_status(status)) {
        tx.exec(
            "UPDATE platform_tasks SET counts = ?, status = ?, finished_at = COALESCE(finished_at, ?), updated_at = ? "
            "WHERE id = ?",
            {json::serialize(c.to_json()), status, now, now, task_id});
    } else {
        tx.exec(
            "UPDATE platform_tasks SET counts = ?, status = ?, finished_at = NULL, started_at = CASE WHEN ? = '排队' "
            "THEN started_at ELSE COALESCE(started_at, ?) END, updated_at = ? WHERE id = ?",
            {json::serialize(c.to_json()), status, status, now, now, task_id});
    }
    if (status != before) task_trail(tx, task_id, status);
}

// Takes the earliest time among the items waiting for the platform. MIN over no rows yields NULL,
// which clears the task's value when the last of them moves on. Queued items with a later start do
// not count.
void refresh_next_run(Tx& tx, const std::string& task_id) {
    auto r = tx.query_one("SELECT MIN(next_run_at) FROM platform_task_items WHERE task_id = ? AND status = '等待平台'",
                          {task_id});
    tx.exec("UPDATE platform_tasks SET next_run_at = ? WHERE id = ?",
            {r && !r->null(0) ? svc::Param(r->str(0)) : svc::Param(nullptr), task_id});
}

// Read once per process, so a change of the variable needs a restart. Text that does not start
// with a number, zero and negative values fall back to 1. A scale of 0.01 turns a 600-second rest
// into 6 seconds.
double delay_scale() {
    static double scale = [] {
        if (const char* s = std::getenv("ORV_TASK_DELAY_SCALE"); s && *s) {
            char* end = nullptr;
            double v = std::strtod(s, &end);
            if (end != s && v > 0) return v;
        }
        return 1.0;
    }();
    return scale;
}

}  // namespace

// Scales first and then rounds to whole milliseconds: 10 seconds at a scale of 0.05 become 500 ms.
svc::Clock::time_point after_seconds(long long seconds) {
    return svc::Clock::now() +
           std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0 * delay_scale())));
}

// Raises the task's own version and stamps it with the next number of the tenant's sequence, so a
// tenant's tasks can be put in order of their last change.
void touch_task(Tx& tx, const std::string& task_id) {
    // The task's row before the tenant's counter: every writer locks in this order.
    auto r = tx.query_one(
        std::string("SELECT tenant_id FROM platform_tasks WHERE id = ?") + (locks(tx) ? " FOR UPDATE" : ""), {task_id});
    if (!r) return;
    long long seq = svc::next_sequence(tx, "task-feed:" + r->str(0));
    tx.exec("UPDATE platform_tasks SET version = version + 1, change_seq = ?, updated_at = ? WHERE id = ?",
            {seq, svc::now_iso(), task_id});
}

// Moves an item to `to` with its message; keeps the counters, the task's status,
// next run and version, writes the trail record and runs the result hooks of a
// final state.
void move_item(Tx& tx, ItemRow& it, const std::string& to, const std::string& message, const ItemChange& ch) {
    // Saved before the row in memory is overwritten, because the counters, the trail and the hooks
    // below depend on whether the status really changed.
    std::string from = it.status;
    std::string now = svc::now_iso();
    std::vector<svc::Param> p;
    // Optional fields join the statement only when the caller set them; an unset one leaves its
    // column alone. Clause and parameter must be added together, and the item id goes last for the
    // WHERE. Most values are copied into the row in memory too, since callers go on using it.
    std::string set = "status = ?, message = ?, updated_at = ?";
    p = {to, message, now};
    if (ch.work_id) {
        set += ", work_id = ?";
        p.emplace_back(*ch.work_id);
        it.work_id = *ch.work_id;
    }
    // An empty string means no time and is stored as NULL. start_due relies on this, because it
    // picks up items whose next_run_at is not NULL.
    if (ch.next_run_at) {
        set += ", next_run_at = ?";
        if (ch.next_run_at->empty())
            p.emplace_back(nullptr);
        else
            p.emplace_back(*ch.next_run_at);
    }
    if (ch.step) {
        set += ", step = ?";
        p.emplace_back(*ch.step);
        it.v.step = *ch.step;
    }
    if (ch.step_state) {
        set += ", step_state = ?";
        p.emplace_back(json::serialize(*ch.step_state));
        it.v.step_state = *ch.step_state;
    }
    if (ch.external_id) {
        set += ", external_id = ?";
        p.emplace_back(*ch.external_id);
        it.v.external_id = *ch.external_id;
    }
    if (ch.attempt) {
        set += ", attempt = ?";
        p.emplace_back(*ch.attempt);
        it.v.attempt = *ch.attempt;
    }
    if (ch.reissued_by) {
        set += ", reissued_by = ?";
        p.emplace_back(*ch.reissued_by);
    }
    p.emplace_back(it.v.id);
    tx.exec("UPDATE platform_task_items SET " + set + " WHERE id = ?", p);
    it.status = to;
    it.message = message;
    // A move to the same status, such as a step queued for an item that is already queued, must
    // not reach the counters.
    if (from != to) count_move(tx, it.v.task_id, it.v.subtask_id, from, to);
    // Also runs when an item stays in 等待平台, as its time may have changed. It reads the item rows,
    // so it has to follow the update above.
    if (from == "等待平台" || to == "等待平台") refresh_next_run(tx, it.v.task_id);
    touch_task(tx, it.v.task_id);
    // A move within one status leaves no trace unless the caller asks for it, which keeps the
    // record at one line per real change.
    if (from != to || ch.trail_always) {
        json::object detail = ch.detail;
        if (ch.next_run_at && !ch.next_run_at->empty()) detail["nextRun"] = *ch.next_run_at;
        trail(tx, it, ch.trail_event.empty() ? to : ch.trail_event, message, std::move(detail));
    }
    // Hooks fire on entering a final state, not on a repeated move into it. They run inside this
    // transaction, so an exception from a hook that reaches the caller takes the item's change
    // with it.
    if (from != to && is_final_item_status(to)) {
        std::vector<ItemResultHook> hooks;
        {
            std::lock_guard lk(g_mu);
            if (auto h = result_hooks().find(it.v.type); h != result_hooks().end()) hooks = h->second;
        }
        ItemResult res{it.v, to, message, ch.data ? *ch.data : json::value(nullptr)};
        for (auto& h : hooks) h(tx, res);
    }
}

// Plans the item's next step and queues it (not before `not_before`), or applies
// the outcome the runner gave without a step.
void advance(Tx& tx, ItemRow& it, std::optional<svc::Clock::time_point> not_before, ItemChange ch) {
    // Together with apply_outcome this forms a loop: a plan may answer with an outcome, and the
    // outcome "next" leads back here. A runner that answers "next" from plan must therefore change
    // the step state or external id, or the recursion has no end.
    auto runner = item_runner(it.v.type);
    if (!runner) {
        // No runner for this type yet (it comes with a later area): the item waits queued.
        ch.work_id = std::string();
        ch.next_run_at = std::string();
        // An item that is already queued keeps its message; coming from another status, the old
        // message no longer fits and is cleared.
        move_item(tx, it, "排队", it.status == "排队" ? it.message : std::string(), ch);
        return;
    }
    auto planned = runner->plan(tx, it.v);
    if (auto* out = std::get_if<StepOutcome>(&planned)) {
        apply_outcome(tx, it, *out, nullptr, std::move(ch));
        return;
    }
    auto& plan = std::get<StepPlan>(planned);
    auto login = pa::read_login(tx, it.v.store_id);
    pa::NewWork w;
    w.owner = pa::tenant_owner(it.v.tenant_id);
    w.login_id = it.v.store_id;
    w.op = plan.op;
    // The login row decides the platform; the channel code stored with the sub-task stands in when
    // the store has no login.
    w.platform = login ? login->platform : it.v.platform;
    w.params = plan.params;
    auto tn = tx.query_one("SELECT name FROM tenants WHERE id = ?", {it.v.tenant_id});
    w.context = json::object{{"tenantName", tn ? tn->str(0) : std::string()},
                             {"storeName", login ? login->title : std::string()},
                             {"taskCode", it.v.task_code},
                             {"accountNumber", it.v.account_number},
                             {"productId", it.v.external_id},
                             {"note", plan.note.empty() ? plan.step_name : plan.note}};
    w.origin_kind = "task-item";
    w.origin_id = it.v.id;
    w.not_before = not_before;
    w.lane_gap_seconds = plan.changes_platform ? -1 : 0;
    // The work row and the item's reference to it are written in the same transaction, so a result
    // finds an item that carries its work id, and a rollback leaves neither behind.
    std::string work_id = pa::enqueue(tx, w);
    ch.work_id = work_id;
    ch.step = plan.step_name;
    // start_due sets keep_status for an item that is already queued. Other callers leave it off
    // and get 排队, whatever status the item had before.
    std::string to = ch.keep_status ? it.status : std::string("排队");
    // A time set by the caller wins. Otherwise it is the earliest start of the work, or empty,
    // which clears the time of an earlier schedule or wait.
    if (!ch.next_run_at) ch.next_run_at = not_before ? svc::iso_utc(*not_before) : std::string();
    move_item(tx, it, to, to == it.status ? it.message : std::string(), ch);
}

// Turns a runner's answer into an item state. `ch` may already carry the attempt, step state or
// trail settings of the caller, and these are written with the outcome in one move. `data` is the
// platform's result passed on to the hooks, and is null when the outcome came without one.
void apply_outcome(Tx& tx, ItemRow& it, const StepOutcome& out, const json::value* data, ItemChange ch) {
    if (!out.external_id.empty()) ch.external_id = out.external_id;
    // Merged key by key over the state already in `ch`, or else over the stored one. An outcome
    // can therefore overwrite single keys but cannot remove any.
    if (!out.step_state.empty()) {
        json::object st = ch.step_state ? *ch.step_state : it.v.step_state;
        for (auto& [k, v] : out.step_state) st[k] = v;
        ch.step_state = st;
    }
    if (data) ch.data = *data;
    switch (out.kind) {
        case StepOutcome::done:
            // States that end or pause the item clear both fields. A late result then no longer
            // matches the work id, and start_due has no time to act on.
            ch.work_id = std::string();
            ch.next_run_at = std::string();
            move_item(tx, it, "成功", out.message, ch);
            return;
        case StepOutcome::next: {
            json::object st = ch.step_state ? *ch.step_state : it.v.step_state;
            // Both keys belong to the wait that has just ended. If they stayed, the next wait
            // would inherit its start time and count and reach the limit too soon.
            st.erase("waitSince");
            st.erase("requeries");
            ch.step_state = st;
            // The plan reads the row in memory, so state and external id are put there before
            // advance; the database gets them later through `ch`.
            it.v.step_state = st;
            if (out.external_id.size()) it.v.external_id = out.external_id;
            advance(tx, it, std::nullopt, std::move(ch));
            return;
        }
        case StepOutcome::wait: {
            json::object st = ch.step_state ? *ch.step_state : it.v.step_state;
            auto now = svc::Clock::now();
            // Set on the first wait and kept on the following ones, so the limit runs from the
            // start of the whole wait and not from the last query.
            if (!st.contains("waitSince")) st["waitSince"] = svc::iso_utc(now);
            long long n = num_of(st, "requeries") + 1;
            st["requeries"] = n;
            st["waiting"] = true;
            // An unreadable start time counts as now, which keeps the item waiting instead of
            // giving it up at once.
            auto since = svc::parse_iso(str_of(st, "waitSince")).value_or(now);
            // The limit shrinks with the same scale as the delays: 24 hours are 86,400,000 ms, and
            // a scale of 0.001 makes that 86.4 seconds.
            auto limit = std::chrono::milliseconds(static_cast<long long>(24.0 * 3600 * 1000 * delay_scale()));
            // Past the limit no further query is queued. The item goes to a person, and a later
            // retry starts a new wait because requeue drops the wait keys.
            if (now - since >= limit) {
                ch.step_state = st;
                ch.work_id = std::string();
                ch.next_run_at = std::string();
                move_item(tx, it, "待人工", "平台长时间未处理，请到平台核对", ch);
                return;
            }
            ch.step_state = st;
            it.v.step_state = st;
            // A delay named by the runner wins over the one derived from the number of queries
            // made so far.
            auto when = after_seconds(out.wait_seconds ? *out.wait_seconds : requery_delay_seconds(n));
            // The re-query is queued now; the item shows "等待平台" until it is leased.
            auto runner = item_runner(it.v.type);
            auto planned = runner->plan(tx, it.v);
            // With the waiting state in view, the runner may decide that no query is needed; its
            // outcome is then applied in place of the wait.
            if (auto* o2 = std::get_if<StepOutcome>(&planned)) {
                apply_outcome(tx, it, *o2, data, std::move(ch));
                return;
            }
            auto& plan = std::get<StepPlan>(planned);
            auto login = pa::read_login(tx, it.v.store_id);
            pa::NewWork w;
            w.owner = pa::tenant_owner(it.v.tenant_id);
            w.login_id = it.v.store_id;
            w.op = plan.op;
            w.platform = login ? login->platform : it.v.platform;
            w.params = plan.params;
            w.context = json::object{{"storeName", login ? login->title : std::string()},
                                     {"taskCode", it.v.task_code},
                                     {"accountNumber", it.v.account_number},
                                     {"productId", it.v.external_id},
                                     {"note", "回查"}};
            w.origin_kind = "task-item";
            w.origin_id = it.v.id;
            w.not_before = when;
            w.lane_gap_seconds = plan.changes_platform ? -1 : 0;
            ch.work_id = pa::enqueue(tx, w);
            ch.step = plan.step_name;
            ch.next_run_at = svc::iso_utc(when);
            // on_item_work has set the item to 执行中 before a result is applied, so each round of
            // waiting is a real status change with its own trail record.
            move_item(tx, it, "等待平台", out.message, ch);
            return;
        }
        case StepOutcome::manual:
            ch.work_id = std::string();
            ch.next_run_at = std::string();
            move_item(tx, it, "待人工", out.message, ch);
            return;
        case StepOutcome::fail:
            ch.work_id = std::string();
            ch.next_run_at = std::string();
            move_item(tx, it, "失败", out.message, ch);
            return;
        case StepOutcome::cancel:
            ch.work_id = std::string();
            ch.next_run_at = std::string();
            move_item(tx, it, "已取消", out.message, ch);
            return;
    }
}

namespace {

// Stores the step the item is on now, so it has to be called before advance plans another one. The
// HTTP status is kept only if it is a number above zero; otherwise the column is NULL.
void add_failure(Tx& tx, const ItemRow& it, long long attempt, const std::string& message, const pa::WorkResult& r) {
    std::optional<long long> http;
    if (auto* h = r.failure.if_contains("httpStatus"); h && h->is_number() && h->to_number<long long>() > 0)
        http = h->to_number<long long>();
    tx.exec(
        "INSERT INTO platform_task_failures (id, item_id, attempt, at, step, message, request, http_status, response, "
        "work_id) VALUES (?, ?, ?, ?, ?, ?, '', ?, '', ?)",
        {pa::ordered_id(), it.v.id, attempt, svc::now_iso(), it.v.step, message, http, r.work_id});
}

// Entry point for the results of queued item steps. A success goes through the runner's apply to
// an outcome. A failure is sorted by kind into a new run of the step, a timed retry, a stop or a
// case for a person.
void on_item_work(Tx& tx, const pa::WorkResult& r) {
    tx.after_commit([] { ensure_watcher(); });
    auto found = load_item(tx, r.origin_id);
    if (!found) return;
    auto& it = *found;
    if (it.work_id != r.work_id) return;  // a cancelled or superseded step
    // An item that has ended or waits for a person does not take results, even if the work id
    // still matches.
    if (it.status != "排队" && it.status != "执行中" && it.status != "等待平台") return;
    if (it.status != "执行中") {
        // The result came before the lease was noticed: the item ran all the same.
        ItemChange ch;
        ch.detail = json::object{{"operation", r.op}};
        if (it.status == "等待平台") ch.trail_event = "回查";
        move_item(tx, it, "执行中", std::string(), ch);
    }
    auto runner = item_runner(it.v.type);
    if (!runner) return;
    if (r.outcome == "ok") {
        // apply interprets the data and names an outcome; apply_outcome makes the change. The raw
        // data travels along so that the result hooks receive it on a final state.
        auto out = runner->apply(tx, it.v, r.data);
        ItemChange ch;
        ch.data = r.data;
        apply_outcome(tx, it, out, &r.data, std::move(ch));
        return;
    }
    if (r.outcome == "cancelled") {
        // Stopped on the service's request: the item was cancelled or moved on meanwhile.
        ItemChange ch;
        ch.work_id = std::string();
        move_item(tx, it, "已取消", "操作已取消", ch);
        return;
    }
    std::string kind = str_of(r.failure, "kind");
    std::string message = str_of(r.failure, "message");
    if (message.empty()) message = "平台操作失败";
    // Not counted as an attempt and not entered as a failure, because the step itself was not at
    // fault.
    if (kind == "session-expired") {
        // The queue marked the login expired; the step runs again once the store is signed in.
        ItemChange ch;
        ch.keep_status = false;
        ch.trail_event = "排队";
        ch.trail_always = true;
        ch.detail = json::object{{"outcome", "session-expired"}};
        advance(tx, it, std::nullopt, std::move(ch));
        return;
    }
    long long attempt = it.v.attempt + 1;
    // From here on the failure counts: it gets a row of its own under the new attempt number,
    // which `ch` then stores on the item along with the outcome.
    add_failure(tx, it, attempt, message, r);
    ItemChange ch;
    ch.attempt = attempt;
    ch.detail = json::object{{"outcome", kind}};
    // Network faults and timeouts are retried. For an HTTP failure the flag decides: true retries,
    // while false or a value that is not a boolean does not. Without the flag it is retried, as
    // the line below adds.
    bool retryable = kind == "network" || kind == "timeout" ||
                     (kind == "http" && r.failure.contains("retryable") && r.failure.at("retryable").is_bool() &&
                      r.failure.at("retryable").as_bool());
    if (kind == "http" && !r.failure.contains("retryable")) retryable = true;
    if (retryable) {
        // Kept in step_state, so the count outlives the single work row. A manual retry goes
        // through requeue, which drops the key and so gives the item its automatic retries back.
        long long failures = num_of(it.v.step_state, "transient") + 1;
        json::object st = it.v.step_state;
        st["transient"] = failures;
        ch.step_state = st;
        it.v.step_state = st;
        // No delay means that the automatic retries are used up. The text further down names a
        // fixed number of them, so it has to change together with the delays in
        // retry_delay_seconds.
        if (auto d = retry_delay_seconds(failures)) {
            ch.trail_event = "失败";
            ch.trail_always = true;
            // The item goes back to 排队 with the later start as next_run_at, while the trail shows
            // 失败, so the failed try stays visible although the item is not in that status.
            advance(tx, it, after_seconds(*d), std::move(ch));
            return;
        }
        apply_outcome(tx, it, {StepOutcome::fail, fmt::format("{}（已重试 2 次）", message)}, nullptr, std::move(ch));
        return;
    }
    if (kind == "risk") {
        // The store's lane rests for ten minutes; no automatic retry.
        tx.exec("UPDATE platform_logins SET lane_ready_at = ? WHERE id = ?",
                {svc::iso_utc(after_seconds(600)), it.v.store_id});
        apply_outcome(tx, it, {StepOutcome::fail, "平台风控拦截：" + message}, nullptr, std::move(ch));
        return;
    }
    // Left to a person instead of failing, so resume_listing_items can pick the item up again with
    // new step state.
    if (kind == "challenge") {
        apply_outcome(tx, it, {StepOutcome::manual, message}, nullptr, std::move(ch));
        return;
    }
    apply_outcome(tx, it, {StepOutcome::fail, message}, nullptr, std::move(ch));
}

// Scheduled items whose time has come get their first step.
void start_due() {
    auto& db = *svc::app().db;
    // An item waiting for a missing runner has an empty work id too, but advance cleared its
    // next_run_at, so it is not picked up here. At most 200 are taken; the rest follow in the next
    // pass.
    const char* sql =
        "SELECT id FROM platform_task_items WHERE status = '排队' AND work_id = '' AND next_run_at IS NOT NULL AND "
        "next_run_at <= ? LIMIT 200";
    auto rows = db.read([&](Tx& tx) { return tx.query(sql, {svc::now_iso()}); });
    if (rows.empty()) return;
    for (auto& r : rows)
        db.write([&](Tx& tx) {
            auto it = load_item(tx, r.str(0));
            // The list was read outside this transaction, so another instance may have started the
            // item since. Its work id would then be set, and a second step must not be queued.
            if (!it || it->status != "排队" || !it->work_id.empty()) return;
            ItemChange ch;
            // The item is queued already and its record was written at creation, so the start of
            // its first step adds no second one.
            ch.keep_status = true;
            advance(tx, *it, std::nullopt, std::move(ch));
        });
}

// Items whose step the queue has leased turn "执行中". The queue has no lease
// notification, so a light watcher looks at the leased rows of task items.
struct Watcher {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread th;
    Watcher() {
        th = std::thread([this] { run(); });
    }
    // The flag is set under the mutex so that the thread cannot miss it between its check and its
    // wait. The join then lets a running sweep finish before the members go away.
    ~Watcher() {
        {
            std::lock_guard lk(mu);
            stop = true;
        }
        cv.notify_all();
        if (th.joinable()) th.join();
    }
    void run() {
        for (;;) {
            {
                std::unique_lock lk(mu);
                // Sleeps 300 ms between passes and wakes at once on stop. The predicate also
                // absorbs spurious wake-ups.
                cv.wait_for(lk, std::chrono::milliseconds(300), [&] { return stop; });
                if (stop) return;
            }
            // The thread may be running before the database is set up; it then tries again in the
            // next round.
            if (!svc::app().db) continue;
            // An exception leaving a thread function would end the process. Here it costs the rest
            // of the pass, and the remaining rows are found again next time.
            try {
                sweep();
            } catch (const std::exception& e) {
                std::cerr << "task lease watcher: " << e.what() << "\n";
            }
        }
    }
    static void sweep() {
        auto& db = *svc::app().db;
        start_due();
        // Matching both the origin and the item's current work id leaves out leases of steps that
        // have since been replaced.
        const char* sql =
            "SELECT i.id, w.id FROM platform_work w JOIN platform_task_items i ON i.id = w.origin_id AND "
            "i.work_id = w.id WHERE w.state = 'leased' AND w.origin_kind = 'task-item' AND i.status IN ('排队', "
            "'等待平台') LIMIT 200";
        auto rows = db.read([&](Tx& tx) { return tx.query(sql); });
        if (rows.empty()) return;
        // One transaction per item: a transaction never holds a task while it waits for another item.
        for (auto& r : rows)
            db.write([&](Tx& tx) {
                // Everything is checked again under the item's lock, because between the read and
                // this transaction the result may have arrived or the item may have been
                // cancelled. Without this, a finished item could be put back to 执行中.
                auto it = load_item(tx, r.str(0));
                if (!it || it->work_id != r.str(1) || (it->status != "排队" && it->status != "等待平台")) return;
                auto w = tx.query_one("SELECT state, op FROM platform_work WHERE id = ?", {r.str(1)});
                if (!w || w->str(0) != "leased") return;
                ItemChange ch;
                ch.detail = json::object{{"operation", w->str(1)}};
                if (it->status == "等待平台") ch.trail_event = "回查";
                move_item(tx, *it, "执行中", std::string(), ch);
            });
    }
};

// The static starts the thread on the first call, once per process even if several threads call
// together. Later calls cost next to nothing, so ensure_watcher can be called after each commit.
Watcher& watcher() {
    static Watcher w;
    return w;
}

}  // namespace

void ensure_watcher() { watcher(); }

// ---- registration

void register_item_runner(std::string type, ItemRunner r) {
    // Registering a type again replaces its runner, whereas on_item_result adds to a list.
    std::lock_guard lk(g_mu);
    item_runners()[std::move(type)] = std::move(r);
}

void register_task_runner(std::string type, TaskRunner r) {
    std::lock_guard lk(g_mu);
    task_runners()[std::move(type)] = std::move(r);
}

void on_item_result(std::string type, ItemResultHook hook) {
    // The hooks of one type run in the order of registration.
    std::lock_guard lk(g_mu);
    result_hooks()[std::move(type)].push_back(std::move(hook));
}

// ---- creation

CreatedTask create_task(Tx& tx, const NewTask& t) {
    // Creation runs in the caller's transaction: task, sub-tasks and items are stored first, then
    // the items are planned, and the feed numbers are set last.
    if (!is_task_type(t.type)) svc::bad_request("任务类型无效");
    CreatedTask out;
    auto now_tp = svc::Clock::now();
    std::string now = svc::iso_utc(now_tp);
    std::string day = svc::business_day(now_tp);
    // Numbers run per tenant and business day, so each day's codes start a new count.
    long long daily = svc::next_sequence(tx, "task-code:" + t.tenant_id + ":" + day);
    out.code = task_code(day, daily);
    out.id = pa::ordered_id();  // sorts in creation order, also within one millisecond
    std::string name = t.created_by_name;
    // A person whose name is "system" is shown with the user name, or the id if there is none, so
    // that the entry cannot be mistaken for an automatic task.
    if (t.created_by != "system" && name == "system")
        name = "system（" + (t.created_by_username.empty() ? t.created_by : t.created_by_username) + "）";
    if (t.created_by == "system") name = "system";
    // Stores that take items: the tenant's own, enabled.
    struct Store {
        std::string id, platform, label;
        // Points into t.stores, which outlives this function's use of it, so the items are not
        // copied.
        const NewSubtask* spec;
    };
    std::vector<Store> stores;
    for (auto& s : t.stores) {
        auto st = stores::find_store(tx, t.tenant_id, s.store_id);
        // An unknown or unusable store does not fail the task; it is reported in skipped_stores,
        // and the task is created with the others, even if none are left.
        if (!st || !st->usable()) {
            out.skipped_stores.push_back(s.store_id);
            continue;
        }
        stores.push_back({s.store_id, st->channel_code, st->channel_name + "·" + st->title(), &s});
    }
    // Counts distinct accounts over the accepted stores: one account in two stores adds 1 to
    // account_total but yields two items.
    std::set<std::string> accounts;
    for (auto& s : stores)
        for (auto& i : s.spec->items) accounts.insert(i.account_id);
    tx.exec(
        "INSERT INTO platform_tasks (id, tenant_id, code, type, status, version, created_seq, change_seq, "
        "scheduled_at, created_by, created_by_name, started_by, created_at, updated_at, counts, account_total) "
        "VALUES (?, ?, ?, ?, '排队', 1, 0, 0, ?, ?, ?, ?, ?, ?, ?, ?)",
        {out.id, t.tenant_id, out.code, t.type,
         t.scheduled_at ? svc::Param(svc::iso_utc(*t.scheduled_at)) : svc::Param(nullptr), t.created_by, name,
         t.started_by.empty() ? t.created_by : t.started_by, now, now, json::serialize(Counts{}.to_json()),
         static_cast<long long>(accounts.size())});
    std::optional<svc::Clock::time_point> due;
    // A schedule in the past is still stored on the task, but the items start at once.
    if (t.scheduled_at && *t.scheduled_at > now_tp) due = *t.scheduled_at;
    std::vector<std::string> item_ids;
    std::map<std::string, svc::Clock::time_point> item_delay;
    for (auto& s : stores) {
        std::string sub = svc::new_id();
        tx.exec(
            "INSERT INTO platform_subtasks (id, tenant_id, task_id, store_id, channel_code, store_label, status, "
            "counts) VALUES (?, ?, ?, ?, ?, ?, '排队', ?)",
            {sub, t.tenant_id, out.id, s.id, s.platform, s.label, json::serialize(Counts{}.to_json())});
        std::set<std::string> seen;
        for (auto& i : s.spec->items) {
            if (!seen.insert(i.account_id).second) continue;  // one item per account and store
            // The number is copied onto the item. If the account is not found for this tenant, the
            // item is created all the same, with an empty number.
            auto acc = tx.query_one("SELECT number FROM game_accounts WHERE id = ? AND tenant_id = ?",
                                    {i.account_id, t.tenant_id});
            std::string id = svc::new_id();
            // A mode given by the caller wins; otherwise it follows from the task type, with a new
            // publication as the last resort.
            std::string mode = i.mode.empty() ? (t.type == "下架"       ? kModeDelist
                                                 : t.type == "同步"     ? kModeState
                                                 : t.type == "更新商品" ? kModeUpdate
                                                 : t.type == "翻新"     ? kModeRelistOriginal
                                                                        : kModePublishNew)
                                              : i.mode;
            // Taken from the tenant's listing so that the first step already knows the product it
            // deals with. It stays empty for a listing without one, or an item without a listing.
            std::string external;
            if (!i.listing_id.empty())
                if (auto l = tx.query_one("SELECT external_id FROM account_listings WHERE id = ? AND tenant_id = ?",
                                          {i.listing_id, t.tenant_id}))
                    external = l->str(0);
            tx.exec(
                "INSERT INTO platform_task_items (id, tenant_id, task_id, subtask_id, store_id, account_id, "
                "account_number, listing_id, mode, status, reason, relist, external_id, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '排队', ?, ?, ?, ?)",
                {id, t.tenant_id, out.id, sub, s.id, i.account_id, acc ? acc->str(0) : std::string(), i.listing_id,
                 mode, i.reason, i.relist, external, now});
            // The empty `from` marks a new item: it is added to the counts without being taken
            // from another status.
            count_move(tx, out.id, sub, "", "排队");
            item_ids.push_back(id);
            if (s.spec->not_before && *s.spec->not_before > now_tp) item_delay[id] = *s.spec->not_before;
        }
    }
    out.items = static_cast<long long>(item_ids.size());
    task_trail(tx, out.id, "排队");
    // Planning waits until all items are stored and counted. A plan may finish an item at once,
    // and with the others still missing the task would roll up to a final status too early.
    for (auto& id : item_ids) {
        auto it = load_item(tx, id);
        if (!it) continue;
        ItemChange ch;
        ch.trail_event = "排队";
        ch.trail_always = true;
        if (due) {
            // Scheduled: planned when due (the watcher starts it), so that nothing is decided early.
            ch.next_run_at = svc::iso_utc(*due);
            move_item(tx, *it, "排队", std::string(), ch);
            continue;
        }
        auto delay = item_delay.find(id);
        // A store's own start time delays the first step of its items, but the work is planned and
        // queued now, unlike that of a scheduled task.
        advance(tx, *it, delay == item_delay.end() ? std::nullopt : std::optional(delay->second), std::move(ch));
    }
    if (auto runner = task_runner(t.type); runner && runner->start) runner->start(tx, out.id);
    // The change numbers last: created_seq and change_seq are the tenant's next one.
    long long seq = svc::next_sequence(tx, "task-feed:" + t.tenant_id);
    // The moves above have raised the version and used feed numbers. Resetting here lets the new
    // task appear as version 1 with equal numbers: if two items took 5 and 6, the task ends with 7
    // and 7.
    tx.exec("UPDATE platform_tasks SET version = 1, created_seq = ?, change_seq = ? WHERE id = ?", {seq, seq, out.id});
    tx.after_commit([] { ensure_watcher(); });
    return out;
}

// ---- cancelling

namespace {

// `where` goes into the SQL as it is, so it must be a fixed fragment whose values come through
// `p`. Running items are not selected and go on to their end.
int cancel_where(Tx& tx, const std::string& where, const std::vector<svc::Param>& p, const std::string& reason) {
    auto rows = tx.query(
        "SELECT id FROM platform_task_items WHERE " + where + " AND status IN ('排队', '等待平台', '待人工')", p);
    std::vector<std::string> ids;
    for (auto& r : rows) ids.push_back(r.str(0));
    // Taken in id order before the first change, because the loop below goes on to lock sub-tasks
    // and the task while it still has other items to handle.
    lock_items(tx, ids);
    int n = 0;
    for (auto& r : rows) {
        auto it = load_item(tx, r.str(0));
        if (!it) continue;
        if (cancel_item(tx, *it, reason)) n += 1;
    }
    return n;
}

}  // namespace

// Refuses an item that is running or has ended and reports this with false, so that callers count
// real cancellations. The queued work is withdrawn first, while the item still holds its id.
bool cancel_item(Tx& tx, ItemRow& it, const std::string& reason) {
    if (it.status != "排队" && it.status != "等待平台" && it.status != "待人工") return false;
    if (!it.work_id.empty()) pa::cancel(tx, it.work_id);
    ItemChange ch;
    ch.work_id = std::string();
    ch.next_run_at = std::string();
    move_item(tx, it, "已取消", reason, ch);
    return true;
}

int cancel_store_items(Tx& tx, const std::string& store_id, const std::string& reason) {
    return cancel_where(tx, "store_id = ?", {store_id}, reason);
}

int cancel_listing_items(Tx& tx, const std::string& listing_id, const std::string& reason) {
    // Items without a listing store an empty id, so an empty argument would match and cancel all
    // of them.
    if (listing_id.empty()) return 0;
    return cancel_where(tx, "listing_id = ?", {listing_id}, reason);
}

// Waiting for a person counts as open, since such an item can still be resumed. An empty type asks
// about tasks of any type.
bool has_open_item(Tx& tx, const std::string& listing_id, const std::string& type) {
    if (listing_id.empty()) return false;
    std::string sql =
        "SELECT i.id FROM platform_task_items i JOIN platform_tasks t ON t.id = i.task_id WHERE i.listing_id = ? "
        "AND i.status IN ('排队', '执行中', '等待平台', '待人工')";
    std::vector<svc::Param> p{listing_id};
    if (!type.empty()) {
        sql += " AND t.type = ?";
        p.emplace_back(type);
    }
    return tx.query_one(sql + " LIMIT 1", p).has_value();
}

// Continues items that wait for a person with what has become known since. The given keys are laid
// over the stored state, in memory too, as the plan is made from there.
int resume_listing_items(Tx& tx, const std::string& listing_id, const json::object& step_state) {
    if (listing_id.empty()) return 0;
    auto rows = tx.query("SELECT id FROM platform_task_items WHERE listing_id = ? AND status = '待人工'", {listing_id});
    std::vector<std::string> ids;
    for (auto& r : rows) ids.push_back(r.str(0));
    lock_items(tx, ids);
    int n = 0;
    for (auto& id : ids) {
        auto it = load_item(tx, id);
        // Checked again after the lock, as another transaction may have moved the item between the
        // query and now.
        if (!it || it->status != "待人工") continue;
        json::object st = it->v.step_state;
        for (auto& [k, v] : step_state) st[k] = v;
        it->v.step_state = st;
        ItemChange ch;
        ch.step_state = st;
        ch.trail_event = "排队";
        advance(tx, *it, std::nullopt, std::move(ch));
        n += 1;
    }
    return n;
}

// ---- task-level runners

void set_progress(Tx& tx, const std::string& task_id, const json::object& progress) {
    // Writes the whole object in place of the old one, so the caller passes the full progress each
    // time.
    tx.exec("UPDATE platform_tasks SET progress = ? WHERE id = ?", {json::serialize(progress), task_id});
    touch_task(tx, task_id);
}

void set_summary(Tx& tx, const std::string& task_id, const json::object& summary) {
    tx.exec("UPDATE platform_tasks SET summary = ? WHERE id = ?", {json::serialize(summary), task_id});
    touch_task(tx, task_id);
}

// Sets the status directly instead of deriving it from item counts, and gives every sub-task the
// same one. The error is overwritten on each call, and finished_at is set anew for a final status
// or cleared for any other.
void set_task_status(Tx& tx, const std::string& task_id, const std::string& status, const std::string& error) {
    auto r = tx.query_one("SELECT status FROM platform_tasks WHERE id = ?", {task_id});
    if (!r) return;
    std::string now = svc::now_iso();
    bool final = is_final_task_status(status);
    tx.exec(
        "UPDATE platform_tasks SET status = ?, error = ?, finished_at = ?, started_at = CASE WHEN ? = '排队' THEN "
        "started_at ELSE COALESCE(started_at, ?) END, updated_at = ? WHERE id = ?",
        {status, error, final ? svc::Param(now) : svc::Param(nullptr), status, now, now, task_id});
    tx.exec("UPDATE platform_subtasks SET status = ? WHERE task_id = ?", {status, task_id});
    if (r->str(0) != status) task_trail(tx, task_id, status);
    // Runs even if the status is unchanged, because the error may have changed and has to reach
    // the feed.
    touch_task(tx, task_id);
}

bool cancel_requested(Tx& tx, const std::string& task_id) {
    auto r = tx.query_one("SELECT cancel_requested FROM platform_tasks WHERE id = ?", {task_id});
    return r && r->boolean(0);
}

// Each piece of work stored for the task counts as one attempt. The version is not raised here.
void set_task_work(Tx& tx, const std::string& task_id, const std::string& work_id) {
    tx.exec("UPDATE platform_tasks SET work_id = ?, attempt = attempt + 1 WHERE id = ?", {work_id, task_id});
}

// An unknown task gives an empty string, just like a task without work.
std::string task_work(Tx& tx, const std::string& task_id) {
    auto r = tx.query_one("SELECT work_id FROM platform_tasks WHERE id = ?", {task_id});
    return r ? r->str(0) : std::string();
}

std::optional<TaskRunner> runner_of_task(const std::string& type) { return task_runner(type); }

void register_engine(svc::Area& a) {
    // The kind must match the origin_kind that advance and the wait branch put on their work;
    // otherwise the results would not reach the items.
    pa::on_result("task-item", on_item_work);
    // Keeps the lease watcher running on every instance.
    a.job("tasks.watcher", std::chrono::seconds(60), [](svc::Database&) { ensure_watcher(); });
    // A deleted tenant's open items end with the deletion.
    a.on_tenant_change([](Tx& tx, const std::string& tenant_id, svc::Area::TenantEvent ev) {
        if (ev == svc::Area::TenantEvent::deleted) cancel_where(tx, "tenant_id = ?", {tenant_id}, "租户已删除");
    });
}

}  // namespace orv::tasks_area
