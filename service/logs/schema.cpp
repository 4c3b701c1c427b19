// Indexes that the log lists page through, the operation log's day counts and
// the instances' published figures.
#include "logs/logs.hpp"

namespace orv::logs {

namespace {

// Every list reads newest first by (created_at, id); the filters with their own
// index lead with their column.
const char* const kOperationLogIndexes = R"SQL(
DROP INDEX operation_logs_created;
CREATE INDEX operation_logs_created_id ON operation_logs (created_at, id);
CREATE INDEX operation_logs_tenant ON operation_logs (tenant_id, created_at, id);
CREATE INDEX operation_logs_operator ON operation_logs (operator_id, created_at, id);
CREATE TABLE operation_log_days (
  day TEXT NOT NULL,
  scope TEXT NOT NULL,
  scope_key TEXT NOT NULL,
  n BIGINT NOT NULL,
  PRIMARY KEY (day, scope, scope_key)
)
)SQL";

// With handling_status leading, the rows of one status already lie in (created_at, id) order, so a
// page of them needs no sort.
const char* const kSlowLogIndexes = R"SQL(
DROP INDEX slow_sql_created;
CREATE INDEX slow_sql_created_id ON slow_sql (created_at, id);
CREATE INDEX slow_sql_handling ON slow_sql (handling_status, created_at, id);
DROP INDEX slow_requests_created;
CREATE INDEX slow_requests_created_id ON slow_requests (created_at, id);
CREATE INDEX slow_requests_handling ON slow_requests (handling_status, created_at, id)
)SQL";

// The store and task indexes keep time order within one value. Those on account_number and
// product_id hold no time, so rows found through them are sorted afterwards.
const char* const kExchangeIndexes = R"SQL(
DROP INDEX platform_exchanges_created;
CREATE INDEX platform_exchanges_created_id ON platform_exchanges (created_at, id);
CREATE INDEX platform_exchanges_store ON platform_exchanges (login_id, created_at);
CREATE INDEX platform_exchanges_task ON platform_exchanges (task_code, created_at);
CREATE INDEX platform_exchanges_account ON platform_exchanges (account_number);
CREATE INDEX platform_exchanges_product ON platform_exchanges (product_id);
DROP INDEX platform_risk_records_created;
CREATE INDEX platform_risk_records_created_id ON platform_risk_records (created_at, id)
)SQL";

// The trail lists filter on the product, its title and the task type, which the writers
// also keep in the record's detail; they get columns of their own.
const char* const kTrailColumns = R"SQL(
ALTER TABLE trail_logs ADD COLUMN product_id TEXT NOT NULL DEFAULT '';
ALTER TABLE trail_logs ADD COLUMN product_code TEXT NOT NULL DEFAULT '';
ALTER TABLE trail_logs ADD COLUMN task_type TEXT NOT NULL DEFAULT '';
ALTER TABLE trail_logs ADD COLUMN title TEXT NOT NULL DEFAULT '';
ALTER TABLE trail_logs ADD COLUMN result TEXT NOT NULL DEFAULT 'success'
)SQL";

// Rows whose detail is not valid JSON are skipped and keep the column defaults. COALESCE turns an
// absent key into '', as the columns are NOT NULL, and the cast makes text of numbers:
// {"productId":123} gives '123'. An absent result makes the first comparison NULL, so the event
// alone decides and otherwise ELSE gives 'success'.
const char* const kTrailBackfillSqlite = R"SQL(
UPDATE trail_logs SET
  product_id = COALESCE(CAST(json_extract(detail, '$.productId') AS TEXT), ''),
  product_code = CASE WHEN kind = 'inventory' THEN COALESCE(CAST(json_extract(detail, '$.code') AS TEXT), '') ELSE '' END,
  task_type = COALESCE(CAST(json_extract(detail, '$.taskType') AS TEXT), ''),
  title = COALESCE(CAST(json_extract(detail, '$.title') AS TEXT), ''),
  result = CASE WHEN json_extract(detail, '$.result') = 'failure' OR event IN ('失败', '巡检失效', '登录失效')
           THEN 'failure' ELSE 'success' END
WHERE json_valid(detail)
)SQL";

// Gives the same columns as the SQLite text; ->> already yields text, so no cast back is needed.
// The LIKE test keeps details that do not start with a brace away from the jsonb cast, which fails
// on text that is not JSON.
const char* const kTrailBackfillPg = R"SQL(
UPDATE trail_logs SET
  product_id = COALESCE(detail::jsonb->>'productId', ''),
  product_code = CASE WHEN kind = 'inventory' THEN COALESCE(detail::jsonb->>'code', '') ELSE '' END,
  task_type = COALESCE(detail::jsonb->>'taskType', ''),
  title = COALESCE(detail::jsonb->>'title', ''),
  result = CASE WHEN detail::jsonb->>'result' = 'failure' OR event IN ('失败', '巡检失效', '登录失效')
           THEN 'failure' ELSE 'success' END
WHERE detail LIKE '{%'
)SQL";

// Most of these lead with kind, so that a list fixed to one kind reads only its own rows. The
// index on (created_at, id) alone serves reads across kinds, such as the retention job's
// oldest-first deletes.
const char* const kTrailIndexes = R"SQL(
DROP INDEX trail_logs_created;
CREATE INDEX trail_logs_kind ON trail_logs (kind, created_at, id);
CREATE INDEX trail_logs_kind_task ON trail_logs (kind, task_code, created_at);
CREATE INDEX trail_logs_kind_store ON trail_logs (kind, login_id, created_at);
CREATE INDEX trail_logs_kind_tenant ON trail_logs (kind, tenant_id, created_at);
CREATE INDEX trail_logs_account ON trail_logs (account_number);
CREATE INDEX trail_logs_product ON trail_logs (product_id);
CREATE INDEX trail_logs_product_code ON trail_logs (product_code);
CREATE INDEX trail_logs_created_id ON trail_logs (created_at, id)
)SQL";

// The totals read one scope's days: all, one tenant's or one operator's.
const char* const kDayScopeIndex = R"SQL(
CREATE INDEX operation_log_days_scope ON operation_log_days (scope, scope_key, day)
)SQL";

// One row per instance. The defaults are an empty JSON object and array, so both columns parse
// before any figures are written. The retention job deletes a row once seen_at is more than a day
// old.
const char* const kInstances = R"SQL(
CREATE TABLE log_instances (
  instance_id TEXT PRIMARY KEY,
  started_at TEXT NOT NULL,
  seen_at TEXT NOT NULL,
  dropped TEXT NOT NULL DEFAULT '{}',
  request_stats TEXT NOT NULL DEFAULT '[]'
)
)SQL";

}  // namespace

void register_schema(svc::Area& a) {
    // The migrations below drop indexes and alter tables that must already exist, hence the areas
    // named here come first.
    a.after("platforms");
    a.after("tasks");
    a.after("stores");
    a.after("channels");
    a.migration("logs-0001-operation-log-indexes-days", kOperationLogIndexes);
    a.migration("logs-0002-slow-log-indexes", kSlowLogIndexes);
    a.migration("logs-0003-exchange-indexes", kExchangeIndexes);
    // The next three build on each other: the columns are added, then filled from detail, then
    // indexed. Indexing last also spares the backfill from maintaining the product indexes row by
    // row.
    a.migration("logs-0004-trail-columns", kTrailColumns);
    // Takes one text for SQLite and one for PostgreSQL, since their JSON functions differ; the
    // other migrations use SQL that both accept.
    a.migration("logs-0005-trail-backfill", kTrailBackfillSqlite, kTrailBackfillPg);
    a.migration("logs-0006-trail-indexes", kTrailIndexes);
    a.migration("logs-0007-instances", kInstances);
    // Needs operation_log_days, which the first migration creates. That table's primary key leads
    // with day, so it does not help a read of one scope over many days.
    a.migration("logs-0008-day-count-scope", kDayScopeIndex);
}

}  // namespace orv::logs
