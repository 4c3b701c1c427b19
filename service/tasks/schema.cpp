// The task area's tables: tasks, their per-store sub-tasks, items and failure records.
#include "tasks/tasks.hpp"

namespace orv::tasks_area {

namespace {

// A task has sub-tasks, one per store, and these have items, which carry the ids of both levels so
// that they can be found without a join. No foreign keys are declared, so the code that writes or
// deletes rows must keep these ids consistent. Times are stored as text, and NULL marks one that
// is not set. The default counts '{}' parse to all zeros through Counts. The change feed depends
// on version, which must change for a client to get an update, and on created_seq, which places a
// new task in its window. Failures belong to an item and record its attempt.
const char* const kTasks = R"SQL(
CREATE TABLE platform_tasks (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  code TEXT NOT NULL,
  type TEXT NOT NULL,
  status TEXT NOT NULL,
  version BIGINT NOT NULL DEFAULT 1,
  created_seq BIGINT NOT NULL,
  change_seq BIGINT NOT NULL,
  scheduled_at TEXT,
  created_by TEXT NOT NULL DEFAULT '',
  created_by_name TEXT NOT NULL DEFAULT '',
  started_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  reissued_by TEXT NOT NULL DEFAULT '',
  reissued_at TEXT,
  error TEXT NOT NULL DEFAULT '',
  next_run_at TEXT,
  cancel_requested INTEGER NOT NULL DEFAULT 0,
  progress TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  counts TEXT NOT NULL DEFAULT '{}',
  account_total BIGINT NOT NULL DEFAULT 0,
  pending_auth BIGINT NOT NULL DEFAULT 0,
  work_id TEXT NOT NULL DEFAULT '',
  attempt BIGINT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX platform_tasks_code ON platform_tasks (tenant_id, code);
CREATE INDEX platform_tasks_created ON platform_tasks (tenant_id, created_at, id);
CREATE INDEX platform_tasks_status ON platform_tasks (tenant_id, status, created_at);
CREATE INDEX platform_tasks_seq ON platform_tasks (tenant_id, created_seq);
CREATE INDEX platform_tasks_next_run ON platform_tasks (status, next_run_at);
CREATE TABLE platform_subtasks (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  store_id TEXT NOT NULL,
  channel_code TEXT NOT NULL DEFAULT '',
  store_label TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  counts TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX platform_subtasks_task ON platform_subtasks (task_id);
CREATE INDEX platform_subtasks_store ON platform_subtasks (store_id, status);
CREATE TABLE platform_task_items (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  subtask_id TEXT NOT NULL,
  store_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  account_number TEXT NOT NULL DEFAULT '',
  listing_id TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL,
  status TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  relist INTEGER NOT NULL DEFAULT 0,
  external_id TEXT NOT NULL DEFAULT '',
  reissued_by TEXT NOT NULL DEFAULT '',
  attempt BIGINT NOT NULL DEFAULT 0,
  step TEXT NOT NULL DEFAULT '',
  step_state TEXT NOT NULL DEFAULT '{}',
  next_run_at TEXT,
  work_id TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL
);
CREATE INDEX platform_task_items_task ON platform_task_items (task_id, subtask_id);
CREATE INDEX platform_task_items_due ON platform_task_items (status, next_run_at);
CREATE INDEX platform_task_items_store ON platform_task_items (store_id, status);
CREATE INDEX platform_task_items_account ON platform_task_items (account_id);
CREATE INDEX platform_task_items_listing ON platform_task_items (listing_id, status);
CREATE INDEX platform_task_items_external ON platform_task_items (tenant_id, external_id);
CREATE INDEX platform_task_items_number ON platform_task_items (tenant_id, account_number);
CREATE INDEX platform_task_items_work ON platform_task_items (work_id);
CREATE TABLE platform_task_failures (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  attempt BIGINT NOT NULL,
  at TEXT NOT NULL,
  step TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  request TEXT NOT NULL DEFAULT '',
  http_status BIGINT,
  response TEXT NOT NULL DEFAULT '',
  work_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX platform_task_failures_item ON platform_task_failures (item_id, at)
)SQL";

}  // namespace

// Runs first among the registrations in register_tasks, after the areas that one names as its
// predecessors.
void register_schema(svc::Area& a) {
    // The whole script is passed as a single migration, tables and indexes together.
    a.migration("tasks-0001-tasks", kTasks);
    // The first argument has to equal the name of the unique index in kTasks, so renaming one
    // means renaming the other. The index covers tenant and code together: two tenants may both
    // have a T20261217-0001, while a second one within the same tenant is refused with this
    // message.
    a.unique("platform_tasks_code", "任务编号已存在");
}

}  // namespace orv::tasks_area
