// Inside the tasks area: items as the engine moves them, shared by the engine,
// the runners and the routes.
#pragma once

#include "tasks/engine.hpp"

#include <optional>
#include <string>
#include <vector>

namespace orv::tasks_area {

struct ItemRow {
    ItemView v;
    std::string status, work_id, message;
};

// What else changes with an item's status.
struct ItemChange {
    std::optional<std::string> work_id, next_run_at /* "" clears */, step, external_id, reissued_by;
    std::optional<json::object> step_state;
    std::optional<long long> attempt;
    std::optional<json::value> data;  // the last step's data, for the result hooks
    bool keep_status = false;         // advance(): keep the item's status while its next step is queued
    std::string trail_event;          // default: the new status
    bool trail_always = false;        // write the trail record even when the status stays
    json::object detail;
};

std::optional<ItemRow> load_item(svc::Tx& tx, const std::string& id);
// Locks several items at once, in id order (PostgreSQL), before a change that moves them one by one:
// a transaction then never holds a task while it waits for one of its items.
void lock_items(svc::Tx& tx, std::vector<std::string> ids);
void move_item(svc::Tx& tx, ItemRow& it, const std::string& to, const std::string& message, const ItemChange& ch);
void advance(svc::Tx& tx, ItemRow& it, std::optional<svc::Clock::time_point> not_before, ItemChange ch);
void apply_outcome(svc::Tx& tx, ItemRow& it, const StepOutcome& out, const json::value* data, ItemChange ch);
bool cancel_item(svc::Tx& tx, ItemRow& it, const std::string& reason);
std::optional<TaskRunner> runner_of_task(const std::string& type);
void ensure_watcher();

}  // namespace orv::tasks_area
