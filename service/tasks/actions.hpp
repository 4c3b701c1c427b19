// The actions on tasks: the tenant's retry, cancel and manual completion, and the
// operator's re-issue. Each runs inside the request's transaction.
#pragma once

#include "core/db.hpp"

#include <string>
#include <vector>

namespace orv::tasks_area {

struct ActionRequest {
    std::string task_id, type, tenant_id, actor_id, actor_name;
    bool has_items = false;  // the body names a sub-task and accounts
    std::string subtask_id;
    std::vector<std::string> item_ids;
};

// The items of `accountIds` on the sub-task of the task; 404 "任务明细不存在" otherwise.
std::vector<std::string> resolve_items(svc::Tx& tx, const std::string& task_id, const std::string& subtask_id,
                                       const std::vector<std::string>& account_ids);
void retry(svc::Tx& tx, const ActionRequest& r);
void cancel(svc::Tx& tx, const ActionRequest& r);
// Returns the account numbers completed, joined by "、".
std::string complete(svc::Tx& tx, const ActionRequest& r, const std::string& external_id,
                     const std::string& external_code);
// The operator's re-issue; returns the number of items (1 for a synchronisation).
long long reissue(svc::Tx& tx, const ActionRequest& r);

}  // namespace orv::tasks_area
