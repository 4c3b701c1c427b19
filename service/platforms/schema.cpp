// The platforms area's tables: platform logins (the signable identities of
// stores and sync accounts, with their sealed sessions), the platform work
// queue, and the communication, risk-control and trail records.
#include "platforms/platforms.hpp"

namespace orv::platforms_area {

namespace {

// One script serves both SQLite and PostgreSQL, hence the plain types: flags are INTEGER 0 or 1,
// and times and JSON are TEXT. Absent text is mostly '' and not NULL; the nullable columns are
// times such as lease_until and connecting_since, and the result, failure and progress of work not
// there yet. Defaults give a new row its starting state: a login is unverified with
// session_version 0, and work is queued with attempt 0, so the first lease carries attempt 1. No
// foreign keys tie the tables together, so deleting a login row does not by itself remove its work
// or records, and the records carry their own store_name.
const char* const kLogins = R"SQL(
CREATE TABLE platform_logins (
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  tenant_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  platform TEXT NOT NULL,
  identity TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  subtitle TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  login_account TEXT NOT NULL DEFAULT '',
  login_password TEXT NOT NULL DEFAULT '',
  external_user_id TEXT NOT NULL DEFAULT '',
  nickname TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'unverified',
  state_before TEXT NOT NULL DEFAULT '',
  connecting_since TEXT,
  session TEXT NOT NULL DEFAULT '',
  session_version BIGINT NOT NULL DEFAULT 0,
  interval_seconds BIGINT NOT NULL DEFAULT 0,
  lane_ready_at TEXT NOT NULL DEFAULT '',
  last_check_at TEXT,
  last_check_result TEXT NOT NULL DEFAULT '',
  last_relogin_at TEXT,
  message TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX platform_logins_owner ON platform_logins (owner, state);
CREATE TABLE platform_work (
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  tenant_id TEXT NOT NULL DEFAULT '',
  login_id TEXT NOT NULL DEFAULT '',
  op TEXT NOT NULL,
  platform TEXT NOT NULL,
  params TEXT NOT NULL DEFAULT '{}',
  secret_params TEXT NOT NULL DEFAULT '',
  context TEXT NOT NULL DEFAULT '{}',
  origin_kind TEXT NOT NULL DEFAULT '',
  origin_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'operation',
  priority BIGINT NOT NULL DEFAULT 0,
  not_before TEXT NOT NULL,
  lane_gap BIGINT NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'queued',
  attempt BIGINT NOT NULL DEFAULT 0,
  lease_holder TEXT NOT NULL DEFAULT '',
  lease_connection TEXT NOT NULL DEFAULT '',
  session_version BIGINT NOT NULL DEFAULT 0,
  lease_until TEXT,
  leased_at TEXT,
  recheck INTEGER NOT NULL DEFAULT 0,
  result TEXT,
  failure TEXT,
  progress TEXT,
  finished_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX platform_work_due ON platform_work (owner, state, not_before);
CREATE INDEX platform_work_lane ON platform_work (login_id, state);
CREATE INDEX platform_work_origin ON platform_work (origin_kind, origin_id);
CREATE INDEX platform_work_state ON platform_work (state, lease_until);
CREATE TABLE platform_exchanges (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  tenant_id TEXT NOT NULL DEFAULT '',
  login_id TEXT NOT NULL DEFAULT '',
  store_name TEXT NOT NULL DEFAULT '',
  tenant_name TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  operation TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT 'other',
  task_code TEXT NOT NULL DEFAULT '',
  account_number TEXT NOT NULL DEFAULT '',
  product_id TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  method TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  status BIGINT NOT NULL DEFAULT 0,
  biz_code TEXT NOT NULL DEFAULT '',
  biz_message TEXT NOT NULL DEFAULT '',
  duration_ms BIGINT NOT NULL DEFAULT 0,
  relayed INTEGER NOT NULL DEFAULT 0,
  agent_id TEXT NOT NULL DEFAULT '',
  agent_name TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT 'success',
  error_message TEXT NOT NULL DEFAULT '',
  request_headers TEXT NOT NULL DEFAULT '{}',
  response_headers TEXT NOT NULL DEFAULT '{}',
  request_body TEXT NOT NULL DEFAULT '',
  response_body TEXT NOT NULL DEFAULT '',
  request_size BIGINT NOT NULL DEFAULT 0,
  response_size BIGINT NOT NULL DEFAULT 0,
  request_truncated INTEGER NOT NULL DEFAULT 0,
  response_truncated INTEGER NOT NULL DEFAULT 0,
  request_base64 INTEGER NOT NULL DEFAULT 0,
  response_base64 INTEGER NOT NULL DEFAULT 0,
  secrets TEXT NOT NULL DEFAULT '',
  work_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX platform_exchanges_tenant ON platform_exchanges (tenant_id, created_at);
CREATE INDEX platform_exchanges_work ON platform_exchanges (work_id);
CREATE INDEX platform_exchanges_created ON platform_exchanges (created_at);
CREATE TABLE platform_risk_records (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  exchange_id TEXT NOT NULL DEFAULT '',
  tenant_id TEXT NOT NULL DEFAULT '',
  login_id TEXT NOT NULL DEFAULT '',
  store_name TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  operation TEXT NOT NULL DEFAULT '',
  task_code TEXT NOT NULL DEFAULT '',
  method TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  status BIGINT NOT NULL DEFAULT 0,
  biz_code TEXT NOT NULL DEFAULT '',
  biz_message TEXT NOT NULL DEFAULT '',
  relayed INTEGER NOT NULL DEFAULT 0,
  agent_id TEXT NOT NULL DEFAULT '',
  agent_name TEXT NOT NULL DEFAULT '',
  request_headers TEXT NOT NULL DEFAULT '{}',
  response_headers TEXT NOT NULL DEFAULT '{}',
  request_body TEXT NOT NULL DEFAULT '',
  response_body TEXT NOT NULL DEFAULT '',
  request_base64 INTEGER NOT NULL DEFAULT 0,
  response_base64 INTEGER NOT NULL DEFAULT 0,
  secrets TEXT NOT NULL DEFAULT '',
  work_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX platform_risk_records_tenant ON platform_risk_records (tenant_id, created_at);
CREATE INDEX platform_risk_records_created ON platform_risk_records (created_at);
CREATE TABLE trail_logs (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  kind TEXT NOT NULL,
  tenant_id TEXT NOT NULL DEFAULT '',
  login_id TEXT NOT NULL DEFAULT '',
  store_name TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  event TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  task_code TEXT NOT NULL DEFAULT '',
  account_number TEXT NOT NULL DEFAULT '',
  work_id TEXT NOT NULL DEFAULT '',
  operator_id TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX trail_logs_tenant ON trail_logs (tenant_id, kind, created_at);
CREATE INDEX trail_logs_login ON trail_logs (login_id, created_at);
CREATE INDEX trail_logs_created ON trail_logs (created_at)
)SQL";

// The queue in the order work is handed out, per owner: a lease round reads
// only the head of it.
const char* const kWorkClaim = R"SQL(
CREATE INDEX platform_work_claim ON platform_work (owner, state, priority DESC, not_before, id)
)SQL";

}  // namespace

// Registers the two scripts in the order they depend on each other: the second indexes
// platform_work, which the first creates. Neither script uses IF NOT EXISTS, so each must run just
// once per database; a repeat would fail at its first CREATE. CREATE TABLE cannot alter a table
// that is already there, so a new column or index for existing databases needs a further migration
// after these, in the way the second one adds its index.
void register_schema(svc::Area& a) {
    // Creates the five tables with their indexes. Several indexes lead with an equality column and
    // end with a time, for example (tenant_id, created_at), which lets one tenant's records be
    // read in time order without a sort. The separate created_at indexes serve reads by time
    // across tenants, which the tenant indexes cannot do because their first column is the tenant.
    a.migration("platforms-0001-logins-work-records", kLogins);
    // With owner and state fixed, the index yields rows by priority from high to low, then by
    // earliest not_before, then by id to break ties. Two queued items with priorities 5 and 9 come
    // out as 9, 5. The older platform_work_due index has no priority column, so this order would
    // need a sort there. Priority stands before not_before, so an item with priority 100 that is
    // due in an hour still sits at the head; a reader has to skip it and cannot stop at the first
    // row that is not due.
    a.migration("platforms-0002-work-claim-order", kWorkClaim);
}

}  // namespace orv::platforms_area
