// The task center's routes: the list, the change feed, the detail and the
// actions (retry, cancel, manual completion).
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

#include <set>

namespace orv::tasks_area {

namespace json = boost::json;

namespace pa = orv::platforms_area;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

// Reads the tenant's change counter from the sequences row named "task-feed:" plus the tenant id.
// A tenant without such a row gets "0", so the text is always a number and task_changes can pass
// it to std::stoll.
std::string cursor_of(Tx& tx, const std::string& tenant_id) {
    auto r = tx.query_one("SELECT value FROM sequences WHERE name = ?", {"task-feed:" + tenant_id});
    return std::to_string(r ? r->i64(0) : 0);
}

// The view's own condition and parameters are left out, so this count does not shrink with the
// view the way total does. The scheduled condition stands after f.where because parameters bind by
// position and the filter's already fill the front of p.
long long count_scheduled(Tx& tx, const TaskFilter& f) {
    std::vector<svc::Param> p = f.params;
    std::string cond = scheduled_condition(p);
    return tx
        .query_one("SELECT COUNT(*) FROM platform_tasks t WHERE " + (f.where.empty() ? std::string("1 = 1") : f.where) +
                       " AND " + cond,
                   p)
        ->i64(0);
}

// Returns the WHERE text and fills p to match it, filter parameters first and view parameters
// second. p is overwritten, not extended, so callers append their own parameters only after this
// call. An empty filter becomes "1 = 1" so that a further " AND ..." can follow.
std::string where_with_view(const TaskFilter& f, std::vector<svc::Param>& p) {
    p = f.params;
    std::string w = f.where.empty() ? std::string("1 = 1") : f.where;
    if (!f.view.empty()) {
        w += " AND " + f.view;
        for (auto& x : f.view_params) p.push_back(x);
    }
    return w;
}

Reply list_tasks(Ctx& c) {
    auto& tx = c.tx();
    std::string tenant = c.tenant();
    // Read before the rows, so that a task created in between has a number above this cursor and
    // is still reported when the client sends the cursor back as since.
    std::string cursor = cursor_of(tx, tenant);
    auto f = read_filter(c, tenant);
    auto paging = c.paging(100);
    std::vector<svc::Param> p;
    std::string where = where_with_view(f, p);
    long long total = tx.query_one("SELECT COUNT(*) FROM platform_tasks t WHERE " + where, p)->i64(0);
    // The count above binds p alone. The page query binds a copy with limit and offset at the end,
    // where its last two placeholders are.
    auto q = p;
    q.emplace_back(paging.limit());
    q.emplace_back(paging.offset());
    json::array items;
    // The id breaks ties between tasks created at the same time, which keeps their order fixed
    // from one page to the next.
    for (auto& r : tx.query(std::string("SELECT ") + kTaskCols + " FROM platform_tasks t WHERE " + where +
                                " ORDER BY t.created_at DESC, t.id DESC LIMIT ? OFFSET ?",
                            q))
        items.push_back(task_json(tx, r, 100));
    return json::object{{"items", std::move(items)},
                        {"total", total},
                        {"cursor", cursor},
                        {"waitingAgent", pa::waiting_agent(tx, pa::tenant_owner(tenant))},
                        {"scheduled", count_scheduled(tx, f)}};
}

// Answers in two passes over the same filter and view. The tasks the client names in known come
// back as "remove" or "update", or not at all when unchanged; then tasks created after since come
// back as "new".
Reply task_changes(Ctx& c) {
    auto& tx = c.tx();
    std::string tenant = c.tenant();
    // The committed change counter first: the answer's cursor.
    std::string cursor = cursor_of(tx, tenant);
    long long upto = std::stoll(cursor);
    // A missing parameter is parsed as empty text and gives an empty list. Only malformed text
    // ends in the error below.
    auto known = parse_known(c.query("known").value_or(""));
    if (!known) svc::bad_request("参数 known 格式不正确", "INVALID_QUERY");
    auto f = read_filter(c, tenant);
    std::vector<svc::Param> p;
    std::string where = where_with_view(f, p);
    json::array out;
    std::set<std::string> known_ids;
    // Skipped for an empty list, which would otherwise produce an IN () without placeholders.
    if (!known->empty()) {
        std::string marks;
        std::vector<svc::Param> q = p;
        for (auto& k : *known) {
            marks += marks.empty() ? "?" : ", ?";
            q.emplace_back(k.id);
            known_ids.insert(k.id);
        }
        // The query has no order, so its rows are kept by id and the answer follows the order in
        // which the client listed its tasks.
        std::map<std::string, svc::Row> found;
        for (auto& r : tx.query(std::string("SELECT ") + kTaskCols + " FROM platform_tasks t WHERE " + where +
                                    " AND t.id IN (" + marks + ")",
                                q))
            found.emplace(r.str(0), r);
        std::set<std::string> done;
        for (auto& k : *known) {
            // An id sent twice is answered once, by its first pair.
            if (!done.insert(k.id).second) continue;
            auto it = found.find(k.id);
            // No row means that the task is gone or that it no longer matches the filter or view.
            // The client is told to remove it in both cases.
            if (it == found.end()) {
                out.push_back(json::object{{"key", k.id}, {"type", "remove"}});
                continue;
            }
            // Column 5 of kTaskCols must stay the version, as column 0 must stay the id. A pair
            // without a version, such as "abc:", is always answered with the full task.
            if (k.version && *k.version == it->second.i64(5)) continue;
            out.push_back(json::object{{"key", k.id}, {"type", "update"}, {"data", task_json(tx, it->second, 100)}});
        }
    }
    if (auto s = c.query("since"); s && !s->empty()) {
        // -1 stands for an unusable since. In "12x" the parse stops at position 2 of 3, so the
        // value is dropped; the request then goes on without "new" entries instead of failing.
        long long since = -1;
        try {
            std::size_t pos = 0;
            since = std::stoll(*s, &pos);
            if (pos != s->size()) since = -1;
        } catch (...) {
            since = -1;
        }
        if (since >= 0) {
            auto q = p;
            // The window is open below and closed above: since 40 with cursor 43 gives 41 to 43.
            // Later tasks wait for the next call, whose since can be this cursor.
            q.emplace_back(since);
            q.emplace_back(upto);
            long long n = 0;
            // 300 rows cover the 200 pairs parse_known accepts plus the 100 new tasks sent at
            // most, so known tasks in the window cannot crowd out new ones. The newest come first.
            for (auto& r : tx.query(std::string("SELECT ") + kTaskCols + " FROM platform_tasks t WHERE " + where +
                                        " AND t.created_seq > ? AND t.created_seq <= ? ORDER BY t.created_seq DESC "
                                        "LIMIT 300",
                                    q)) {
                // Already answered in the first pass. Skipping before the counter rises keeps
                // known tasks from using up the 100.
                if (known_ids.count(r.str(0))) continue;
                if (++n > 100) break;
                out.push_back(json::object{{"key", r.str(0)}, {"type", "new"}, {"data", task_json(tx, r, 100)}});
            }
        }
    }
    long long total = tx.query_one("SELECT COUNT(*) FROM platform_tasks t WHERE " + where, p)->i64(0);
    return json::object{{"items", std::move(out)},
                        {"total", total},
                        {"cursor", cursor},
                        {"waitingAgent", pa::waiting_agent(tx, pa::tenant_owner(tenant))},
                        {"scheduled", count_scheduled(tx, f)}};
}

Reply get_task(Ctx& c) { return task_detail(c.tx(), c.tenant(), c.param("id")); }

// The fields are optional because task_action must tell an absent field from an empty one: the
// mere presence of accountIds or taskId makes the request one about single items.
struct ActionBody {
    std::optional<std::vector<std::string>> accountIds;
    std::optional<std::string> taskId;
    std::optional<std::string> externalId;
    std::optional<std::string> externalCode;
    static svc::Rules body_rules() {
        return {{"accountIds", {.label = "账号"}},
                {"taskId", {.label = "子任务", .max_chars = 64}},
                {"externalId", {.label = "平台商品编号"}},
                {"externalCode", {.label = "平台商品编码"}}};
    }
};
// Boost.Describe knows only the members named here, so a new field must be added to this list as
// well.
BOOST_DESCRIBE_STRUCT(ActionBody, (), (accountIds, taskId, externalId, externalCode))

Reply task_action(Ctx& c) {
    // Checked before any query. The branches below rely on it: whatever is neither "retry" nor
    // "cancel" is "complete".
    std::string action = c.param("action");
    if (action != "retry" && action != "cancel" && action != "complete") svc::not_found("操作不存在");
    auto& tx = c.tx();
    std::string tenant = c.tenant();
    // With the tenant in the condition, another tenant's task id gives the same "not found" as an
    // id that does not exist.
    auto task = tx.query_one("SELECT id, type, code FROM platform_tasks WHERE id = ? AND tenant_id = ?",
                             {c.param("id"), tenant});
    if (!task) svc::not_found("任务不存在");
    auto b = c.read<ActionBody>();
    std::string type = task->str(1);
    const auto& me = c.identity();
    ActionRequest req;
    req.task_id = task->str(0);
    req.type = type;
    req.tenant_id = tenant;
    req.actor_id = me.actor_id;
    req.actor_name = me.display_name.empty() ? me.username : me.display_name;
    // Either field is enough to switch to single items, and then both are required: taskId alone,
    // or with an empty accountIds, ends in "任务明细不存在".
    req.has_items = b.accountIds.has_value() || b.taskId.has_value();
    if (req.has_items) {
        if (type == "同步账号") svc::bad_request("同步任务没有明细");
        if (!b.taskId || !b.accountIds || b.accountIds->empty()) svc::not_found("任务明细不存在");
        req.subtask_id = *b.taskId;
        req.item_ids = resolve_items(tx, req.task_id, req.subtask_id, *b.accountIds);
    }
    // The route lets in holders of any one of four permissions, so the one that fits this action
    // and task type has to be checked here.
    if (action == "complete") {
        if (!me.can("account.listing-review")) svc::forbidden("没有权限执行此操作");
    } else {
        // Types other than the two named, 更新商品 among them, need the listing-create permission.
        std::string perm = type == "同步账号" ? "platforms.sync"
                           : type == "下架"   ? "account.listing-withdraw"
                                              : "account.listing-create";
        if (!me.can(perm)) svc::forbidden("没有权限执行此操作");
    }
    std::string log;
    if (action == "retry") {
        retry(tx, req);
        log = fmt::format("重试任务 {}", task->str(2));
    } else if (action == "cancel") {
        cancel(tx, req);
        log = fmt::format("取消任务 {}", task->str(2));
    } else {
        // Completion is refused for a whole task, since one product number and code are entered
        // for the chosen items.
        if (!req.has_items) svc::not_found("任务明细不存在");
        std::string ext = svc::trim(b.externalId.value_or("")), code = svc::trim(b.externalCode.value_or(""));
        if (ext.empty()) svc::bad_request("请填写平台商品编号");
        // Measured after trimming and in characters, not bytes, so Chinese text gets the same 100
        // as Latin text. The code may stay empty; the number may not.
        if (svc::utf8_length(ext) > 100 || svc::utf8_length(code) > 100) svc::bad_request("最多 100 个字符");
        auto numbers = complete(tx, req, ext, code);
        log = fmt::format("手动完成 {} 账号 {}", task->str(2), numbers);
    }
    c.oplog(log);
    // Read last and through the same transaction, so the answer shows the task as the action left
    // it.
    return task_detail(tx, tenant, req.task_id);
}

}  // namespace

void register_routes(svc::Area& a) {
    a.get("/platform-tasks", list_tasks).perm("account.view").tenant();
    a.get("/platform-tasks/changes", task_changes).perm("account.view").tenant();
    a.get("/platform-tasks/{id}", get_task).perm("account.view").tenant();
    a.post("/platform-tasks/{id}/actions/{action}", task_action)
        .any({"platforms.sync", "account.listing-withdraw", "account.listing-create", "account.listing-review"})
        .tenant();
}

}  // namespace orv::tasks_area
