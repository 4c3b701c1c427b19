// Tables of the reports area. A scheduled sending is unique per scope, tenant, type and period
// (the partial unique index), whatever the number of service instances scanning.
#include "reports/reports.hpp"

namespace orv::reports {

// Defines the storage of the reports area: subscription settings, customised templates and the log
// of sendings. Subscriptions are keyed by scope, tenant and type, while templates have no tenant
// column, so one template per type serves a whole scope. Sendings carry their own id and hold
// period, recipients, status and retry fields in one row.
void register_schema(svc::Area& a) {
    // The platform uses an empty tenant_id rather than NULL, because unique indexes commonly treat
    // NULLs as distinct and would then admit duplicates. The unique index covers only rows with
    // trigger 'schedule', so manual sendings may repeat a period. It ignores status, so a failed
    // scheduled row still holds its place and a retry has to update it.
    a.migration("reports-0001-tables", R"SQL(
CREATE TABLE report_subscriptions (
  scope TEXT NOT NULL,
  tenant_id TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  send_time TEXT NOT NULL DEFAULT '09:00',
  role_ids TEXT NOT NULL DEFAULT '[]',
  user_ids TEXT NOT NULL DEFAULT '[]',
  schedule_from TEXT NOT NULL DEFAULT '',
  last_sent_at TEXT,
  updated_at TEXT NOT NULL,
  updated_by TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (scope, tenant_id, type)
);
CREATE INDEX report_subscriptions_enabled ON report_subscriptions (enabled);
CREATE TABLE report_templates (
  scope TEXT NOT NULL,
  type TEXT NOT NULL,
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  updated_by TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (scope, type)
);
CREATE TABLE report_sendings (
  id TEXT PRIMARY KEY,
  scope TEXT NOT NULL,
  tenant_id TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL,
  report_name TEXT NOT NULL,
  period_key TEXT NOT NULL,
  period_from TEXT NOT NULL,
  period_to TEXT NOT NULL,
  period_label TEXT NOT NULL,
  trigger TEXT NOT NULL,
  operator_id TEXT NOT NULL DEFAULT '',
  operator_name TEXT NOT NULL DEFAULT '',
  recipient_ids TEXT NOT NULL DEFAULT '[]',
  recipient_names TEXT NOT NULL DEFAULT '[]',
  recipient_count BIGINT NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  attempts BIGINT NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL DEFAULT '',
  lease_owner TEXT NOT NULL DEFAULT '',
  lease_until TEXT,
  resend_of TEXT NOT NULL DEFAULT '',
  resolved_at TEXT,
  created_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE UNIQUE INDEX report_sendings_scheduled ON report_sendings (scope, tenant_id, type, period_key) WHERE trigger = 'schedule';
CREATE INDEX report_sendings_log ON report_sendings (scope, tenant_id, created_at DESC);
CREATE INDEX report_sendings_due ON report_sendings (status, next_attempt_at)
)SQL");
}

}  // namespace orv::reports
