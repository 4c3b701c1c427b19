// Retry, cancel, manual completion and re-issue of tasks and their items.
#include "tasks/actions.hpp"

#include "core/errors.hpp"
#include "platforms/logins.hpp"
#include "platforms/work.hpp"
#include "tasks/internal.hpp"
#include "tasks/rules.hpp"

#include <fmt/format.h>

namespace orv::tasks_area {

namespace json = boost::json;

namespace pa = orv::platforms_area;
using svc::Tx;

namespace {

// Binds one placeholder per status, with the task id first to match the SQL. Only ids are
// selected; load_item then reads each row with its task and sub-task fields and, in a PostgreSQL
// write transaction, locks it.
std::vector<ItemRow> items_in(Tx& tx, const std::string& task_id, std::initializer_list<const char*> statuses) {
    std::string marks;
    std::vector<svc::Param> p{task_id};
    for (auto* s : statuses) {
        marks += marks.empty() ? "?" : ", ?";
        p.emplace_back(s);
    }
    std::vector<ItemRow> out;
    for (auto& r : tx.query("SELECT id FROM platform_task_items WHERE task_id = ? AND status IN (" + marks +
                                ") ORDER BY account_number, id",
                            p))
        if (auto it = load_item(tx, r.str(0))) out.push_back(std::move(*it));
    return out;
}

// Keeps the order of the ids and drops those that no longer load, so the result can be shorter
// than the input.
std::vector<ItemRow> named(Tx& tx, const std::vector<std::string>& ids) {
    std::vector<ItemRow> out;
    for (auto& id : ids)
        if (auto it = load_item(tx, id)) out.push_back(std::move(*it));
    return out;
}

bool one_of(const std::string& s, std::initializer_list<const char*> set) {
    for (auto* x : set)
        if (s == x) return true;
    return false;
}

// Back to "排队" for a fresh run of its step; attempts and failure history stay.
void requeue(Tx& tx, ItemRow& it, std::optional<std::string> reissued_by = std::nullopt) {
    // These keys count the failures and waits of the last run. Without dropping them the new run
    // would start with its automatic retries used up, or with the 24-hour wait already partly
    // spent.
    json::object st = it.v.step_state;
    for (auto* k : {"transient", "waiting", "waitSince", "requeries"}) st.erase(k);
    // The row in memory needs the new state as well, because advance hands it.v to the runner's
    // plan before anything is written.
    it.v.step_state = st;
    ItemChange ch;
    ch.step_state = st;
    ch.reissued_by = std::move(reissued_by);
    ch.trail_event = "排队";
    ch.trail_always = true;
    // The old work is withdrawn before advance stores a new work id. Should its result still
    // arrive, on_item_work drops it because the ids differ.
    if (!it.work_id.empty()) pa::cancel(tx, it.work_id);
    advance(tx, it, std::nullopt, std::move(ch));
}

// Wipes what the last run left, including the cancel flag, before the runner starts, so that
// whatever start writes is not erased again. The task must exist, as its type is read without a
// check.
void restart_sync(Tx& tx, const std::string& task_id) {
    tx.exec(
        "UPDATE platform_tasks SET progress = '', summary = '', error = '', cancel_requested = 0, work_id = '' "
        "WHERE id = ?",
        {task_id});
    set_task_status(tx, task_id, "排队");
    auto type = tx.query_one("SELECT type FROM platform_tasks WHERE id = ?", {task_id})->str(0);
    if (auto runner = runner_of_task(type); runner && runner->start) runner->start(tx, task_id);
}

// A publication without a product on the platform: its listing is withdrawn.
void withdraw_unpublished(Tx& tx, const ItemRow& it, const std::string& reason) {
    // An item without a listing has nothing to withdraw. For the rest, the first withdrawal time
    // is kept while the reason is replaced, and a listing that already has an external id is not
    // touched.
    if (it.v.listing_id.empty()) return;
    tx.exec(
        "UPDATE account_listings SET withdrawn_at = COALESCE(withdrawn_at, ?), reason = ? WHERE id = ? AND "
        "external_id = ''",
        {svc::now_iso(), reason, it.v.listing_id});
}

}  // namespace

// One unknown account fails the whole request instead of being skipped. Repeated accounts collapse
// to their first place: a, b, a gives the items of a and b.
std::vector<std::string> resolve_items(Tx& tx, const std::string& task_id, const std::string& subtask_id,
                                       const std::vector<std::string>& account_ids) {
    if (!tx.query_one("SELECT id FROM platform_subtasks WHERE id = ? AND task_id = ?", {subtask_id, task_id}))
        svc::not_found("任务明细不存在");
    std::vector<std::string> out;
    for (auto& a : account_ids) {
        auto r =
            tx.query_one("SELECT id FROM platform_task_items WHERE subtask_id = ? AND account_id = ?", {subtask_id, a});
        if (!r) svc::not_found("任务明细不存在");
        if (std::find(out.begin(), out.end(), r->str(0)) == out.end()) out.push_back(r->str(0));
    }
    return out;
}

// A synchronisation is restarted as a whole, while other types requeue single items. The status of
// every item is checked before the first change. The items' moves also bump the task's version, so
// no separate touch is made here.
void retry(Tx& tx, const ActionRequest& r) {
    if (r.type == "同步账号") {
        auto t = tx.query_one("SELECT status FROM platform_tasks WHERE id = ?", {r.task_id});
        if (!one_of(t->str(0), {"失败", "部分失败", "已取消"})) svc::conflict("没有可重试的明细");
        restart_sync(tx, r.task_id);
        return;
    }
    std::vector<ItemRow> items;
    if (r.has_items) {
        items = named(tx, r.item_ids);
        for (auto& it : items)
            if (!one_of(it.status, {"失败", "待人工"})) svc::conflict("该明细不能重试");
    } else {
        items = items_in(tx, r.task_id, {"失败", "待人工"});
        if (items.empty()) svc::conflict("没有可重试的明细");
    }
    tx.exec("UPDATE platform_tasks SET error = '' WHERE id = ?", {r.task_id});
    for (auto& it : items) requeue(tx, it);
}

void cancel(Tx& tx, const ActionRequest& r) {
    auto t = tx.query_one("SELECT status, scheduled_at FROM platform_tasks WHERE id = ?", {r.task_id});
    std::string status = t->str(0);
    // Worked out once, before the loop, because each cancelled item rolls up into the task's
    // stored status. The times are compared as text, which works as long as both are written in
    // the same ISO form.
    bool scheduled = status == "排队" && !t->null(1) && t->str(1) > svc::now_iso();
    if (r.type == "同步账号") {
        if (status == "排队") {
            tx.exec("UPDATE platform_tasks SET cancel_requested = 1 WHERE id = ?", {r.task_id});
            if (auto w = task_work(tx, r.task_id); !w.empty()) pa::cancel(tx, w);
            set_task_status(tx, r.task_id, "已取消");
            return;
        }
        // A running synchronisation is not set to cancelled here: the flag is stored and the
        // runner told, and the status stays as it is until something else moves it. touch_task
        // makes the flag show as a change of the task.
        if (status == "执行中") {
            tx.exec("UPDATE platform_tasks SET cancel_requested = 1 WHERE id = ?", {r.task_id});
            touch_task(tx, r.task_id);
            if (auto runner = runner_of_task(r.type); runner && runner->cancel) runner->cancel(tx, r.task_id);
            return;
        }
        svc::conflict("没有可取消的明细");
    }
    std::vector<ItemRow> items;
    if (r.has_items) {
        items = named(tx, r.item_ids);
        // The whole list is checked first, with a separate message for a running item, which may
        // become cancellable if it goes back to waiting.
        for (auto& it : items) {
            if (it.status == "执行中") svc::conflict("明细正在执行，请稍后再试");
            if (!one_of(it.status, {"排队", "等待平台", "待人工"})) svc::conflict("该明细不能取消");
        }
    } else {
        items = items_in(tx, r.task_id, {"排队", "等待平台", "待人工"});
        if (items.empty()) svc::conflict("没有可取消的明细");
    }
    for (auto& it : items) {
        if (scheduled) {
            // A scheduled task: its store records are withdrawn; the accounts stay as they are.
            cancel_item(tx, it, "已取消预约");
            withdraw_unpublished(tx, it, "取消预约");
            continue;
        }
        cancel_item(tx, it, "用户取消");
        // For other task types the listing stays, since cancelling, say, an update says nothing
        // about whether the account is offered.
        if (r.type == "上架") withdraw_unpublished(tx, it, "取消上架");
    }
}

std::string complete(Tx& tx, const ActionRequest& r, const std::string& external_id, const std::string& external_code) {
    if (r.type != "上架") svc::conflict("该明细不能手动完成");
    auto items = named(tx, r.item_ids);
    // An item can be completed by hand if it waits for a person, or if it is queued behind a store
    // login that is not verified. A store with no login record does not count as waiting.
    for (auto& it : items) {
        bool waiting_login = false;
        if (it.status == "排队")
            if (auto l = pa::read_login(tx, it.v.store_id)) waiting_login = l->state != "verified";
        if (it.status != "待人工" && !waiting_login) svc::conflict("该明细不能手动完成");
    }
    std::string numbers;
    std::string now = svc::now_iso();
    for (auto& it : items) {
        if (!it.work_id.empty()) pa::cancel(tx, it.work_id);
        ItemChange ch;
        ch.work_id = std::string();
        ch.next_run_at = std::string();
        ch.external_id = external_id;
        // This runs the result hooks of a success, so the listing and account updates below come
        // after them and have the last word.
        move_item(tx, it, "成功", "手动完成", ch);
        if (!it.v.listing_id.empty()) {
            tx.exec(
                "UPDATE account_listings SET external_id = ?, external_code = ?, state = '上架中', withdrawn_at = "
                "NULL WHERE id = ?",
                {external_id, external_code, it.v.listing_id});
            // An account in another state keeps both its status and its listed_at.
            tx.exec("UPDATE game_accounts SET status = '已上架', listed_at = ? WHERE id = ? AND status = '待上架'",
                    {now, it.v.account_id});
            // A read of the entered product confirms the link (a wrong number shows as a failed item).
            NewTask check;
            check.tenant_id = r.tenant_id;
            check.type = "同步";
            check.created_by = r.actor_id;
            check.created_by_name = r.actor_name;
            check.stores.push_back({it.v.store_id, {{it.v.account_id, it.v.listing_id, kModeState, "", false}}});
            // create_task copies the external id from the listing row, so this has to come after
            // the listing update above; otherwise the check would read the old number.
            create_task(tx, check);
        }
        numbers += (numbers.empty() ? "" : "、") + it.v.account_number;
    }
    return numbers;
}

// Stricter than retry for a synchronisation: only a failed one qualifies, and it cannot be
// narrowed to items. For the rest, the actor's name is stored on each requeued item as well as on
// the task.
long long reissue(Tx& tx, const ActionRequest& r) {
    long long n = 0;
    if (r.type == "同步账号") {
        if (r.has_items) svc::conflict("没有可重新发起的明细");
        auto t = tx.query_one("SELECT status FROM platform_tasks WHERE id = ?", {r.task_id});
        if (t->str(0) != "失败") svc::conflict("没有可重新发起的明细");
        restart_sync(tx, r.task_id);
        n = 1;
    } else {
        std::vector<ItemRow> items;
        if (r.has_items) {
            items = named(tx, r.item_ids);
            for (auto& it : items)
                if (!one_of(it.status, {"失败", "待人工"})) svc::conflict("没有可重新发起的明细");
        } else {
            items = items_in(tx, r.task_id, {"失败", "待人工"});
        }
        if (items.empty()) svc::conflict("没有可重新发起的明细");
        tx.exec("UPDATE platform_tasks SET error = '' WHERE id = ?", {r.task_id});
        for (auto& it : items) requeue(tx, it, r.actor_name);
        n = static_cast<long long>(items.size());
    }
    tx.exec("UPDATE platform_tasks SET reissued_by = ?, reissued_at = ? WHERE id = ?",
            {r.actor_name, svc::now_iso(), r.task_id});
    // The restart or requeue has touched the task already; this second touch gives the reissued_by
    // and reissued_at written just above their own version.
    touch_task(tx, r.task_id);
    return n;
}

}  // namespace orv::tasks_area
