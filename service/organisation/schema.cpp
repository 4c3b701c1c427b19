// The organisation area's tables. The first migration keeps the id it had
// when these tables were created by the core, so databases that already ran
// it skip it; later migrations carry the area's prefix.
#include "organisation/organisation.hpp"

namespace orv::organisation {

namespace {

const char* const kOrganisationSchema = R"SQL(
CREATE TABLE departments (
  tenant_id TEXT NOT NULL,
  id TEXT NOT NULL,
  name TEXT NOT NULL,
  parent_id TEXT NOT NULL DEFAULT '',
  sort_order BIGINT NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, id)
);
CREATE TABLE employees (
  tenant_id TEXT NOT NULL,
  id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  name TEXT NOT NULL,
  department_id TEXT NOT NULL DEFAULT '',
  can_recover INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, id)
);
CREATE TABLE dictionary_items (
  tenant_id TEXT NOT NULL,
  id TEXT NOT NULL,
  type TEXT NOT NULL,
  label TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, id)
);
CREATE INDEX dictionary_items_type ON dictionary_items (tenant_id, type)
)SQL";

// A dictionary item's identifier is unique per tenant and type (it was per
// tenant): the same word may name a channel and a tag.
const char* const kDictionaryKeySqlite = R"SQL(
CREATE TABLE dictionary_items_rekeyed (
  tenant_id TEXT NOT NULL,
  id TEXT NOT NULL,
  type TEXT NOT NULL,
  label TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
INSERT INTO dictionary_items_rekeyed (tenant_id, id, type, label, enabled, deleted, created_at, updated_at)
  SELECT tenant_id, id, type, label, enabled, deleted, created_at, updated_at FROM dictionary_items;
DROP TABLE dictionary_items;
ALTER TABLE dictionary_items_rekeyed RENAME TO dictionary_items;
CREATE UNIQUE INDEX dictionary_items_key ON dictionary_items (tenant_id, type, id)
)SQL";

const char* const kDictionaryKeyPg = R"SQL(
ALTER TABLE dictionary_items DROP CONSTRAINT dictionary_items_pkey;
DROP INDEX dictionary_items_type;
ALTER TABLE dictionary_items ADD CONSTRAINT dictionary_items_key PRIMARY KEY (tenant_id, type, id)
)SQL";

// The users data version (counters row "users_version") is raised by triggers
// on every table the user list is built from, whoever writes them; the list's
// serialised answer is cached on it.
const char* const kUserTables[] = {"users",        "memberships",    "member_roles", "user_platform_roles",
                                   "tenant_roles", "platform_roles", "tenants",      "employees"};

std::string sqlite_users_version() {
    std::string sql = "INSERT INTO counters (name, value) VALUES ('users_version', 1);\n";
    for (const char* table : kUserTables)
        for (const char* event : {"INSERT", "UPDATE", "DELETE"})
            sql += std::string("CREATE TRIGGER ") + table + "_users_version_" + event + " AFTER " + event + " ON " +
                   table + " BEGIN UPDATE counters SET value = value + 1 WHERE name = 'users_version'; END;\n";
    return sql;
}

std::string pg_users_version() {
    // Once per statement; the row lock on the counter orders concurrent writers.
    std::string sql =
        "INSERT INTO counters (name, value) VALUES ('users_version', 1);\n"
        "CREATE FUNCTION users_version_raise() RETURNS trigger LANGUAGE plpgsql AS $$\n"
        "BEGIN\n"
        "  UPDATE counters SET value = value + 1 WHERE name = 'users_version';\n"
        "  RETURN NULL;\n"
        "END $$;\n";
    for (const char* table : kUserTables)
        sql += std::string("CREATE TRIGGER ") + table + "_users_version AFTER INSERT OR UPDATE OR DELETE ON " + table +
               " FOR EACH STATEMENT EXECUTE FUNCTION users_version_raise();\n";
    return sql;
}

}  // namespace

void register_schema(svc::Area& a) {
    a.migration("core-0002-org-catalog", kOrganisationSchema);
    a.migration("organisation-0001-dictionary-key", kDictionaryKeySqlite, kDictionaryKeyPg);
    // a tenant's business settings (one row, written on the first save)
    a.migration("organisation-0002-tenant-settings", R"SQL(
CREATE TABLE tenant_settings (
  tenant_id TEXT PRIMARY KEY,
  sale_wait_reminder_days BIGINT NOT NULL DEFAULT 7,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
)
)SQL");
    a.migration("organisation-0003-users-version", sqlite_users_version(), pg_users_version());
    a.unique("dictionary_items_key", "该类型下已有此标识（含已删除的字典项），请换一个标识");
}

}  // namespace orv::organisation
