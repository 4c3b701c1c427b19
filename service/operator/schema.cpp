// Tables of the operator area: the tenants' lifecycle columns, the tenants list's
// data version, unique platform role names and the customer-service outbox.
#include "operator/operator.hpp"

#include <string>

namespace orv::operator_area {

namespace {

// The customer-service system becomes a switch with a binding code; a deleted
// tenant keeps its row (and data) until its purge, which runs as a resumable
// job claimed by one instance at a time.
const char* kTenantColumns = R"SQL(
ALTER TABLE tenants ADD COLUMN customer_service_open INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tenants ADD COLUMN binding_code TEXT;
ALTER TABLE tenants ADD COLUMN deleted_at TEXT;
ALTER TABLE tenants ADD COLUMN deleted_by TEXT NOT NULL DEFAULT '';
ALTER TABLE tenants ADD COLUMN deleted_by_name TEXT NOT NULL DEFAULT '';
ALTER TABLE tenants ADD COLUMN purge_requested_at TEXT;
ALTER TABLE tenants ADD COLUMN purge_requested_by TEXT NOT NULL DEFAULT '';
ALTER TABLE tenants ADD COLUMN purge_state TEXT NOT NULL DEFAULT '';
ALTER TABLE tenants ADD COLUMN purge_progress TEXT NOT NULL DEFAULT '{}';
ALTER TABLE tenants ADD COLUMN purge_claimed_by TEXT NOT NULL DEFAULT '';
ALTER TABLE tenants ADD COLUMN purge_claim_until TEXT NOT NULL DEFAULT '';
ALTER TABLE tenants DROP COLUMN customer_service;
CREATE UNIQUE INDEX tenants_binding_code ON tenants (binding_code);
CREATE INDEX tenants_purge_state ON tenants (purge_state)
)SQL";

// The tenants list is served from a text built once per version of these tables.
const char* kListVersion = R"SQL(
CREATE TABLE operator_state (
  name TEXT PRIMARY KEY,
  version BIGINT NOT NULL
);
INSERT INTO operator_state (name, version) VALUES ('tenants', 1)
)SQL";

constexpr const char* kVersionTables[] = {"tenants", "memberships", "users"};

std::string sqlite_version_triggers() {
    std::string sql;
    for (const char* table : kVersionTables)
        for (const char* event : {"INSERT", "UPDATE", "DELETE"})
            sql += std::string("CREATE TRIGGER ") + table + "_tenants_version_" + event + " AFTER " + event + " ON " +
                   table + " BEGIN UPDATE operator_state SET version = version + 1 WHERE name = 'tenants'; END;\n";
    return sql;
}

std::string pg_version_triggers() {
    std::string sql =
        "CREATE FUNCTION tenants_version_raise() RETURNS trigger LANGUAGE plpgsql AS $$\n"
        "BEGIN\n"
        "  UPDATE operator_state SET version = version + 1 WHERE name = 'tenants';\n"
        "  RETURN NULL;\n"
        "END $$;\n";
    for (const char* table : kVersionTables)
        sql += std::string("CREATE TRIGGER ") + table + "_tenants_version AFTER INSERT OR UPDATE OR DELETE ON " +
               table + " FOR EACH STATEMENT EXECUTE FUNCTION tenants_version_raise();\n";
    return sql;
}

const char* kPlatformRoleNames = R"SQL(
CREATE UNIQUE INDEX platform_roles_name ON platform_roles (name)
)SQL";

// The outbox of the customer-service push: written in the transaction of each
// account status change, delivered by the worker, at least once and in order per account.
const char* kCallbackEvents = R"SQL(
CREATE TABLE cs_callback_events (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at TEXT NOT NULL,
  claimed_by TEXT NOT NULL DEFAULT '',
  claim_until TEXT NOT NULL DEFAULT '',
  last_status INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  finished_at TEXT
);
CREATE INDEX cs_callback_events_due ON cs_callback_events (state, next_attempt_at);
CREATE INDEX cs_callback_events_account ON cs_callback_events (account_id, created_at);
CREATE INDEX cs_callback_events_tenant ON cs_callback_events (tenant_id)
)SQL";

}  // namespace

void register_schema(svc::Area& a) {
    a.migration("operator-0001-tenants", kTenantColumns);
    a.migration("operator-0002-tenants-version", kListVersion);
    a.migration("operator-0003-tenants-version-triggers", sqlite_version_triggers(), pg_version_triggers());
    a.migration("operator-0004-platform-role-names", kPlatformRoleNames);
    a.migration("operator-0005-cs-callback-events", kCallbackEvents);
    a.unique("platform_roles_name", "角色名称已存在");
}

}  // namespace orv::operator_area
