// Tables of the uploaded login-machine logs. A file belongs to one tenant and
// is named by the service; its entries carry the tenant and `at` so that a
// search over a tenant's files needs no join.
#include "agents/logs.hpp"

namespace orv::agents {

void register_log_schema(svc::Area& a) {
    // The upload window itself is kept on the tenant's `agents` row (`log_until`,
    // `log_enabled_by`).
    a.migration("agents-0100-log-files", R"SQL(
CREATE TABLE agent_log_files (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  file TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_name TEXT NOT NULL DEFAULT '',
  uploaded_at TEXT NOT NULL,
  from_at TEXT NOT NULL DEFAULT '',
  to_at TEXT NOT NULL DEFAULT '',
  entry_count BIGINT NOT NULL DEFAULT 0,
  size BIGINT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX agent_log_files_name ON agent_log_files (tenant_id, file);
CREATE INDEX agent_log_files_uploaded ON agent_log_files (tenant_id, uploaded_at);
CREATE INDEX agent_log_files_age ON agent_log_files (uploaded_at);
CREATE TABLE agent_log_entries (
  file_id TEXT NOT NULL,
  seq BIGINT NOT NULL,
  tenant_id TEXT NOT NULL,
  entry_id TEXT NOT NULL,
  at BIGINT NOT NULL,
  level TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '',
  code TEXT NOT NULL DEFAULT '',
  device_name TEXT NOT NULL DEFAULT '',
  fields TEXT NOT NULL DEFAULT '{}',
  field_text TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (file_id, seq)
);
CREATE INDEX agent_log_entries_at ON agent_log_entries (tenant_id, at);
CREATE INDEX agent_log_entries_code ON agent_log_entries (tenant_id, code);
)SQL");
    a.unique("agent_log_files_name", "日志文件名冲突，请重试");
}

}  // namespace orv::agents
