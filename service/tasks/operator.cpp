// The operator's tenant tasks: every tenant's tasks, a task's detail and the
// re-issue of failed or manual work.
#include "core/rows.hpp"
#include "platforms/platforms.hpp"
#include "platforms/work.hpp"
#include "tasks/actions.hpp"
#include "tasks/internal.hpp"
#include "tasks/rules.hpp"
#include "tasks/tasks.hpp"
#include "tasks/views.hpp"

#include <boost/describe.hpp>
#include <fmt/format.h>

#include <map>

namespace orv::tasks_area {

namespace json = boost::json;

namespace pa = orv::platforms_area;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

// Progress has two sources: a synchronisation reports it in its stored summary, other types are
// counted from the states of their items. Both branches return the same three keys, so the list
// can treat all tasks alike.
json::object short_summary(const json::object& task) {
    auto counts = Counts::from_json(task.at("counts"));
    if (task.at("type").as_string() == "同步账号") {
        auto& s = task.at("summary");
        // A summary that is not an object, a missing key or a value that is not a number counts as
        // 0, so a task without figures yet can still be listed.
        auto num = [&](const char* k) -> long long {
            if (!s.is_object()) return 0;
            auto* v = s.as_object().if_contains(k);
            return v && v->is_number() ? v->to_number<long long>() : 0;
        };
        return json::object{{"done", num("done")}, {"total", num("total")}, {"failed", num("failed")}};
    }
    // Done means that an item has come to rest, not that it went well. With 3 成功, 1 失败, 1 待人工 and
    // 1 已取消, done is 6 and failed is 1; items waiting for a person are not counted as failed.
    long long done = counts.at("成功") + counts.at("失败") + counts.at("待人工") + counts.at("已取消");
    return json::object{{"done", done}, {"total", counts.total()}, {"failed", counts.at("失败")}};
}

// One queued piece of work that is already due is enough. Work put off to a later time does not
// count, and items with no matching work fall out through the join.
bool task_waits_for_agent(Tx& tx, const std::string& task_id) {
    return tx
        .query_one(
            "SELECT w.id FROM platform_task_items i JOIN platform_work w ON w.id = i.work_id WHERE i.task_id = ? AND "
            "w.state = 'queued' AND w.not_before <= ? LIMIT 1",
            {task_id, svc::now_iso()})
        .has_value();
}

Reply list_tenant_tasks(Ctx& c) {
    auto& tx = c.tx();
    auto f = read_filter(c, "");
    // Keeps the condition and its value in step, and leaves out the AND before the first
    // condition.
    auto add = [&](const std::string& cond, const std::string& v) {
        f.where += (f.where.empty() ? "" : " AND ") + cond;
        f.params.emplace_back(v);
    };
    if (auto v = c.query("tenantId"); v && !v->empty()) add("t.tenant_id = ?", *v);
    if (auto v = c.query("storeId"); v && !v->empty())
        add("EXISTS (SELECT 1 FROM platform_subtasks s WHERE s.task_id = t.id AND s.store_id = ?)", *v);
    auto paging = c.paging(100);
    // The values follow the order of the text: filter first, then view. `1 = 1` stands in for an
    // empty filter so that both the WHERE and an appended view condition remain valid SQL.
    std::vector<svc::Param> p = f.params;
    std::string where = f.where.empty() ? std::string("1 = 1") : f.where;
    if (!f.view.empty()) {
        where += " AND " + f.view;
        for (auto& x : f.view_params) p.push_back(x);
    }
    long long total = tx.query_one("SELECT COUNT(*) FROM platform_tasks t WHERE " + where, p)->i64(0);
    auto q = p;
    q.emplace_back(paging.limit());
    q.emplace_back(paging.offset());
    std::map<std::string, std::string> names;
    for (auto& r : tx.query("SELECT id, name FROM tenants ORDER BY name, id")) names[r.str(0)] = r.str(1);
    // The answer is kept per tenant, so a page with many tasks of one tenant asks waiting_agent
    // once. The query per task then runs only for tenants where that answer was yes.
    std::map<std::string, bool> agent_waiting;
    json::array items;
    for (auto& r : tx.query(std::string("SELECT ") + kTaskCols + " FROM platform_tasks t WHERE " + where +
                                " ORDER BY t.created_at DESC, t.id DESC LIMIT ? OFFSET ?",
                            q)) {
        // The tenant and the task id are taken by position, so `kTaskCols` has to begin with the
        // id followed by the tenant.
        auto t = task_json(tx, r, 1);
        std::string tenant = r.str(1);
        if (!agent_waiting.count(tenant)) agent_waiting[tenant] = pa::waiting_agent(tx, pa::tenant_owner(tenant));
        bool waiting = agent_waiting[tenant] && task_waits_for_agent(tx, r.str(0));
        items.push_back(json::object{{"tenantId", tenant},
                                     {"tenantName", names[tenant]},
                                     {"id", t.at("id")},
                                     {"code", t.at("code")},
                                     {"type", t.at("type")},
                                     {"channelName", t.at("channelName")},
                                     {"status", t.at("status")},
                                     {"waitingAgent", waiting},
                                     {"waitingLoginStores", t.at("waitingLoginStores")},
                                     {"reissuedBy", t.at("reissuedBy")},
                                     {"counts", t.at("counts")},
                                     {"summary", short_summary(t)},
                                     {"error", t.at("error")},
                                     {"createdAt", t.at("createdAt")}});
    }
    // These two lists feed the choices beside the table. They ignore the filters and the page, so
    // picking one tenant does not remove the others from the choice.
    json::array tenants, stores;
    for (auto& r : tx.query("SELECT id, name FROM tenants ORDER BY name, id"))
        tenants.push_back(json::object{{"id", r.str(0)}, {"name", r.str(1)}});
    for (auto& r : tx.query("SELECT c.id, c.store_name, c.notes, c.channel_code, c.tenant_id FROM channel_accounts c "
                            "ORDER BY c.tenant_id, c.channel_code, c.created_at, c.id")) {
        // The first non-empty one wins: the store's name, then its notes, then the name of its
        // platform. A store with an empty name and the note `second shop` is shown as `second
        // shop`.
        std::string name = !r.str(1).empty() ? r.str(1) : !r.str(2).empty() ? r.str(2) : pa::platform_name(r.str(3));
        stores.push_back(json::object{{"id", r.str(0)}, {"name", name}, {"tenantId", r.str(4)}});
    }
    return json::object{
        {"items", std::move(items)}, {"total", total}, {"tenants", std::move(tenants)}, {"stores", std::move(stores)}};
}

// An unknown tenant gives an empty name and no error, so the detail and the audit text can still
// be built.
std::string tenant_name(Tx& tx, const std::string& id) {
    auto r = tx.query_one("SELECT name FROM tenants WHERE id = ?", {id});
    return r ? r->str(0) : std::string();
}

Reply get_tenant_task(Ctx& c) {
    auto& tx = c.tx();
    std::string tenant = c.param("tenantId");
    auto d = task_detail(tx, tenant, c.param("taskId"));
    // A reference into `d`, as are the values read below, so `d` has to stay alive and unchanged
    // until the reply is built.
    auto& s = d.at("summary");
    auto num = [&](const char* k) -> long long {
        if (!s.is_object()) return 0;
        auto* v = s.as_object().if_contains(k);
        return v && v->is_number() ? v->to_number<long long>() : 0;
    };
    json::object summary;
    if (d.at("type").as_string() == "同步账号") {
        summary = json::object{{"done", num("done")},       {"total", num("total")},     {"linked", num("linked")},
                               {"updated", num("updated")}, {"ignored", num("ignored")}, {"failed", num("failed")}};
    } else {
        // Gives the same six keys as a synchronisation, filled from the item states. With 4 成功, 1
        // 失败, 1 待人工 and 2 已取消, done is 8, updated 4, ignored 2 and failed 1; the item waiting for
        // a person shows up only in done. Nothing is linked by these types, hence the fixed 0.
        auto counts = Counts::from_json(d.at("counts"));
        summary =
            json::object{{"done", counts.at("成功") + counts.at("失败") + counts.at("待人工") + counts.at("已取消")},
                         {"total", counts.total()},
                         {"linked", 0},
                         {"updated", counts.at("成功")},
                         {"ignored", counts.at("已取消")},
                         {"failed", counts.at("失败")}};
    }
    json::array items;
    // Copies chosen fields only, so whatever else task_detail puts into an item does not reach
    // this reply. `at` throws on a missing key: a field renamed there has to be renamed here too.
    for (auto& v : d.at("items").as_array()) {
        auto& i = v.as_object();
        items.push_back(json::object{{"taskId", i.at("taskId")},
                                     {"accountId", i.at("accountId")},
                                     {"externalId", i.at("externalId")},
                                     {"number", i.at("number")},
                                     {"channelName", i.at("channelName")},
                                     {"status", i.at("status")},
                                     {"message", i.at("message")},
                                     {"reissuedBy", i.at("reissuedBy")},
                                     {"failures", i.at("failures")},
                                     {"updatedAt", i.at("updatedAt")}});
    }
    return json::object{{"tenantId", tenant},
                        {"tenantName", tenant_name(tx, tenant)},
                        {"channelName", d.at("channelName")},
                        {"type", d.at("type")},
                        {"code", d.at("code")},
                        {"id", d.at("id")},
                        {"status", d.at("status")},
                        {"createdAt", d.at("createdAt")},
                        {"reissuedBy", d.at("reissuedBy")},
                        {"reissuedAt", d.at("reissuedAt")},
                        {"error", d.at("error")},
                        {"summary", std::move(summary)},
                        {"items", std::move(items)}};
}

struct ReissueBody {
    // Optional, so that a field left out can be told from one sent empty: leaving both out
    // re-issues the whole task, while an empty list does not.
    std::optional<std::vector<std::string>> accountIds;
    std::optional<std::string> taskId;
    static svc::Rules body_rules() {
        return {{"accountIds", {.label = "账号"}}, {"taskId", {.label = "子任务", .max_chars = 64}}};
    }
};
// Lists the members for code that walks the struct by reflection. A new field has to be added here
// as well as to the struct.
BOOST_DESCRIBE_STRUCT(ReissueBody, (), (accountIds, taskId))

Reply reissue_task(Ctx& c) {
    auto& tx = c.tx();
    std::string tenant = c.param("tenantId");
    // Looked up by task and tenant together, so a task id under the wrong tenant in the path is
    // not found. The row is dereferenced below, which relies on not_found not returning.
    auto task = tx.query_one("SELECT id, type, code FROM platform_tasks WHERE id = ? AND tenant_id = ?",
                             {c.param("taskId"), tenant});
    if (!task) svc::not_found("任务不存在");
    auto b = c.read<ReissueBody>();
    const auto& me = c.identity();
    ActionRequest req;
    req.task_id = task->str(0);
    req.type = task->str(1);
    req.tenant_id = tenant;
    req.actor_id = me.actor_id;
    // The actor is the operator, while `tenant_id` above is the tenant from the path; the two must
    // not be mixed up. The user name stands in for an empty display name.
    req.actor_name = me.display_name.empty() ? me.username : me.display_name;
    // One field is enough to make this a request for single items, and then both are required.
    // `{"accountIds": []}` therefore ends as not found and cannot slip through as a re-issue of
    // the whole task.
    req.has_items = b.accountIds.has_value() || b.taskId.has_value();
    if (req.has_items) {
        if (req.type == "同步账号") svc::bad_request("同步任务没有明细");
        if (!b.taskId || !b.accountIds || b.accountIds->empty()) svc::not_found("任务明细不存在");
        // The body's `taskId` names a subtask, unlike the `taskId` in the path. The accounts are
        // resolved to items within that subtask, so the request carries item ids from here on.
        req.subtask_id = *b.taskId;
        req.item_ids = resolve_items(tx, req.task_id, req.subtask_id, *b.accountIds);
    }
    // The number returned goes into both the audit record and the reply, so the re-issue has to
    // come before the log entry.
    long long n = reissue(tx, req);
    // The platform's audit log, naming the tenant.
    svc::write_oplog(tx, "platform", tenant, me.actor_id, req.actor_name,
                     fmt::format("重新发起{}的{}任务 {}（{} 条）", tenant_name(tx, tenant), req.type, task->str(2), n),
                     "success", c.ip());
    return json::object{{"count", n}};
}

}  // namespace

void register_operator_routes(svc::Area& a) {
    // Reading needs the view permission and re-issuing the manage permission. All three are
    // platform routes, which is why the tenant comes from the path or a filter and not from the
    // caller.
    a.get("/saas/tenant-tasks", list_tenant_tasks).perm("platform.tasks.view").platform();
    a.get("/saas/tenant-tasks/{tenantId}/{taskId}", get_tenant_task).perm("platform.tasks.view").platform();
    a.post("/saas/tenant-tasks/{tenantId}/{taskId}/reissue", reissue_task).perm("platform.tasks.manage").platform();
}

}  // namespace orv::tasks_area
