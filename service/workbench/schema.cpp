// The workbench area's tables, in order.
#include "workbench/workbench.hpp"

namespace orv::workbench {

void register_schema(svc::Area& a) {
    // The team feed: one row per business moment, written in the transaction of the change.
    a.migration("workbench-0001-activity-events", R"SQL(
CREATE TABLE activity_events (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  at TEXT NOT NULL,
  actor_id TEXT NOT NULL DEFAULT '',
  system INTEGER NOT NULL DEFAULT 0,
  account_id TEXT NOT NULL DEFAULT '',
  account_number TEXT NOT NULL DEFAULT '',
  game_name TEXT NOT NULL DEFAULT '',
  store_name TEXT NOT NULL DEFAULT '',
  count BIGINT,
  detail TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX activity_events_feed ON activity_events (tenant_id, at, id);
CREATE INDEX activity_events_at ON activity_events (at);
)SQL");
}

}  // namespace orv::workbench
