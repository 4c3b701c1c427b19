// The platform task engine: every piece of work on the trading platforms is a
// task of one type, split into one sub-task per store and one item per account
// and store. Items run on the platform work queue (platforms/work.hpp), one
// step at a time: each step is one work row (lane = the store's login, gap =
// the store's interval for changes), and the queue's result hook applies the
// outcome to the item.
//
// Every function works inside the caller's transaction. Every change of a task
// (its items, status, progress or summary) raises the task's `version` and the
// tenant's change counter ("task-feed:<tenant>"), which the task center's
// change feed follows.
//
// Stores: a store is known to the engine by its id, which is also the id of
// its platform login (platforms/logins.hpp): the login carries the platform,
// the title, the enabled flag, the state and the interval.
#pragma once

#include "core/db.hpp"
#include "core/util.hpp"

#include <boost/json.hpp>

#include <functional>
#include <optional>
#include <variant>
#include <string>
#include <vector>

namespace orv::tasks_area {

namespace json = boost::json;

// ---- words on the wire (and in the tables)

// Task types, in display order.
inline constexpr const char* kTaskTypes[] = {"上架", "下架", "翻新", "同步", "同步账号", "更新商品"};
// Task status, in display order.
inline constexpr const char* kTaskStatuses[] = {"排队", "执行中", "等待平台", "成功", "部分失败", "失败", "已取消"};
// Item status, in display order.
inline constexpr const char* kItemStatuses[] = {"排队", "执行中", "等待平台", "成功", "失败", "待人工", "已取消"};

// Item modes.
inline constexpr const char* kModeDelist = "delist";
inline constexpr const char* kModeRelistOriginal = "relist-original";
inline constexpr const char* kModePublishNew = "publish-new";
inline constexpr const char* kModeState = "state";
inline constexpr const char* kModeUpdate = "update";

// ---- creating tasks

struct NewItem {
    std::string account_id;
    std::string listing_id;  // the account's listing on this store ("" when none yet)
    std::string mode;        // delist | relist-original | publish-new | state | update ("": the type's own)
    std::string reason;      // e.g. the withdraw reason
    bool relist = false;
};

struct NewSubtask {
    std::string store_id;  // = the store's platform login id
    std::vector<NewItem> items;
    // The items' earliest start (e.g. the store's listing delay); none: at once.
    std::optional<svc::Clock::time_point> not_before{};
};

struct NewTask {
    std::string tenant_id;
    std::string type;                 // one of kTaskTypes
    std::string created_by;           // the creator's actor id, or "system" for tasks the system scheduled
    std::string created_by_name;      // display name ("system" for system tasks)
    std::string created_by_username;  // a user whose display name is "system" is shown as "system（username）"
    std::string started_by;           // actor id (the "own-sync" scope of account issues); default created_by
    std::optional<svc::Clock::time_point> scheduled_at;
    std::vector<NewSubtask> stores;
    // Task-level runners ("同步账号"): the sub-tasks carry no items.
};

struct CreatedTask {
    std::string id;
    std::string code;  // "T20261217-0001"
    long long items = 0;
    // Stores left out: disabled, unknown or of another tenant (their items were not created).
    std::vector<std::string> skipped_stores;
};

// Creates the task, its sub-tasks and items and queues the items' first steps
// (task-level runners: calls the runner's `start`). Throws ApiError 400 for an
// unknown type.
CreatedTask create_task(svc::Tx& tx, const NewTask& t);

// ---- runners

// An item as a runner sees it.
struct ItemView {
    std::string id, tenant_id, task_id, subtask_id, store_id, account_id, listing_id;
    std::string type, mode, reason, task_code, account_number, store_name, platform;
    bool relist = false;
    long long attempt = 0;
    std::string step;         // the current step's name ("" before the first)
    json::object step_state;  // what earlier steps left for the next ones
    std::string external_id;
};

// One step to run on the platform.
struct StepPlan {
    std::string op;         // product.state | product.delist | product.update | ...
    std::string step_name;  // Chinese, shown in the failure history: "读取商品状态", "下架商品", "改价", "回查"
    json::object params;
    bool changes_platform = false;    // gap = the store's interval; reads run without a gap
    std::string note;                 // for the communication log
    long long extra_gap_seconds = 0;  // added to the store's interval before its next change
};

// What the runner makes of a step (or of an item before any step).
struct StepOutcome {
    enum Kind { done, next, wait, manual, fail, cancel } kind = done;
    std::string message;
    std::string external_id;                // the product id, when the step learned it
    json::object step_state;                // merged into the item's step state
    std::optional<long long> wait_seconds;  // wait: the next read after this many seconds (default: back-off)
};

struct ItemRunner {
    // The item's next step, or an outcome without one (e.g. "未关联平台商品编号").
    std::function<std::variant<StepPlan, StepOutcome>(svc::Tx&, const ItemView&)> plan;
    // The step's data from the platform.
    std::function<StepOutcome(svc::Tx&, const ItemView&, const json::value& data)> apply;
};
void register_item_runner(std::string type, ItemRunner r);

// A task-level runner ("同步账号"): `start` is called when the task is created,
// retried or re-issued (progress, summary and error already reset). The runner
// reports with set_progress / set_summary / finish_task and watches
// cancel_requested.
struct TaskRunner {
    std::function<void(svc::Tx&, const std::string& task_id)> start;
    // The tenant cancelled a task in "排队" or "执行中" (cancel_requested is set).
    std::function<void(svc::Tx&, const std::string& task_id)> cancel;
};
void register_task_runner(std::string type, TaskRunner r);

// ---- result hooks per task type

// An item that reached a final state ("成功", "失败", "待人工", "已取消").
struct ItemResult {
    ItemView item;
    std::string status;
    std::string message;
    json::value data;  // the last step's data (null when none)
};
using ItemResultHook = std::function<void(svc::Tx&, const ItemResult&)>;
void on_item_result(std::string type, ItemResultHook hook);

// ---- cancelling and checks

// Cancels the open items ("排队", "等待平台", "待人工") of a store, with a reason
// (e.g. "店铺已停用"). Items running now are left to finish. Returns the count.
int cancel_store_items(svc::Tx& tx, const std::string& store_id, const std::string& reason);
// The same for the items of one listing.
int cancel_listing_items(svc::Tx& tx, const std::string& listing_id, const std::string& reason);
// True while the listing has an unfinished item ("排队", "执行中", "等待平台", "待人工") of a task
// of this type ("" for any type).
bool has_open_item(svc::Tx& tx, const std::string& listing_id, const std::string& type = {});

// Now plus `seconds` of the engine's delays (ORV_TASK_DELAY_SCALE shortens them for tests).
svc::Clock::time_point after_seconds(long long seconds);

// Puts the listing's items that wait for the dealer ("待人工") back to work: each plans its next
// step now, with `step_state` merged into its own (e.g. a restarted follow-up). Returns the count.
int resume_listing_items(svc::Tx& tx, const std::string& listing_id, const json::object& step_state = {});

// ---- task-level progress (synchronisations)

// {game, stage, done, total, tab, page, pages, fetched}
void set_progress(svc::Tx& tx, const std::string& task_id, const json::object& progress);
// {done, total, created, linked, updated, unchanged, duplicate, ignored, failed, images}
void set_summary(svc::Tx& tx, const std::string& task_id, const json::object& summary);
// Sets the status of a task without items ("执行中", "成功", "部分失败", "失败", "已取消") and its error.
void set_task_status(svc::Tx& tx, const std::string& task_id, const std::string& status, const std::string& error = {});
// The tenant asked to stop the task (a synchronisation stops after its current batch).
bool cancel_requested(svc::Tx& tx, const std::string& task_id);
// The task-level runner's current work row and attempt (results of other rows are outdated).
void set_task_work(svc::Tx& tx, const std::string& task_id, const std::string& work_id);
std::string task_work(svc::Tx& tx, const std::string& task_id);

// Raises the task's version and the tenant's change counter (used by every writer above).
void touch_task(svc::Tx& tx, const std::string& task_id);

}  // namespace orv::tasks_area
