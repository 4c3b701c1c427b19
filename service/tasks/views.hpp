// Reading tasks for the task center and the operator: filters, rows, details.
#pragma once

#include "core/context.hpp"

#include <optional>
#include <string>
#include <vector>

namespace orv::tasks_area {

namespace json = boost::json;

// The list's filters as SQL over `platform_tasks t`, with their parameters.
struct TaskFilter {
    std::string where;  // "t.tenant_id = ? AND ..." (without the view)
    std::vector<svc::Param> params;
    std::string view;  // the view's condition ("" for all)
    std::vector<svc::Param> view_params;
};

// keyword, type, status, channelId and the view (pending / scheduled / active).
// `tenant_id` "" for every tenant (the operator adds tenantId and storeId itself).
TaskFilter read_filter(svc::Ctx& c, const std::string& tenant_id, bool with_view = true);
// "排队" with a future scheduledAt.
std::string scheduled_condition(std::vector<svc::Param>& params);

inline constexpr const char* kTaskCols =
    "t.id, t.tenant_id, t.code, t.type, t.status, t.version, t.scheduled_at, t.created_by, t.created_by_name, "
    "t.created_at, t.finished_at, t.reissued_by, t.reissued_at, t.error, t.account_total, t.pending_auth, t.counts, "
    "t.summary, t.progress, t.next_run_at";

// The PlatformTask of a row selected with kTaskCols; `items_limit` items at most (0: all).
json::object task_json(svc::Tx& tx, const svc::Row& r, long long items_limit);
// The PlatformTaskDetail of a tenant's task; 404 "任务不存在".
json::object task_detail(svc::Tx& tx, const std::string& tenant_id, const std::string& task_id);
// The items of a task as the detail sends them.
json::array items_json(svc::Tx& tx, const std::string& task_id, long long limit);

}  // namespace orv::tasks_area
