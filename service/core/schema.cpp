// Core tables, the migration runner and the first operator.
#include "core/internal.hpp"
#include "core/permissions.hpp"

#include <iostream>

#include <fmt/format.h>

namespace orv::svc {

namespace {

// The starting shape, not the present one: later migrations add columns to users and tenant_roles.
// Times are TEXT and compared as strings, for example when expired sessions are swept, and
// permission lists are TEXT holding JSON. No foreign keys are declared, so code that deletes a
// user, tenant or role must remove the dependent rows itself.
const char* kCoreSchema = R"SQL(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  avatar TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  must_change_credentials INTEGER NOT NULL DEFAULT 0,
  is_super_admin INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE tenants (
  id TEXT PRIMARY KEY,
  code TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  mode TEXT NOT NULL DEFAULT 'normal',
  permissions_all INTEGER NOT NULL DEFAULT 0,
  permissions TEXT NOT NULL DEFAULT '[]',
  company_name TEXT NOT NULL DEFAULT '',
  company_short_name TEXT NOT NULL DEFAULT '',
  company_logo TEXT NOT NULL DEFAULT '',
  company_contact TEXT NOT NULL DEFAULT '',
  company_phone TEXT NOT NULL DEFAULT '',
  company_address TEXT NOT NULL DEFAULT '',
  company_intro TEXT NOT NULL DEFAULT '',
  customer_service TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE memberships (
  user_id TEXT NOT NULL,
  tenant_id TEXT NOT NULL,
  is_admin INTEGER NOT NULL DEFAULT 0,
  actor_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (user_id, tenant_id)
);
CREATE INDEX memberships_tenant ON memberships (tenant_id);
CREATE TABLE tenant_roles (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  role_key TEXT NOT NULL,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  permissions TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX tenant_roles_tenant ON tenant_roles (tenant_id);
CREATE TABLE member_roles (
  tenant_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  role_id TEXT NOT NULL,
  PRIMARY KEY (tenant_id, user_id, role_id)
);
CREATE TABLE platform_roles (
  id TEXT PRIMARY KEY,
  role_key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  permissions TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE user_platform_roles (
  user_id TEXT NOT NULL,
  role_id TEXT NOT NULL,
  PRIMARY KEY (user_id, role_id)
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  workspace TEXT NOT NULL,
  tenant_id TEXT NOT NULL DEFAULT '',
  actor_id TEXT NOT NULL DEFAULT '',
  client TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  user_agent TEXT NOT NULL DEFAULT '',
  remember INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE INDEX sessions_user ON sessions (user_id);
CREATE INDEX sessions_expires ON sessions (expires_at);
CREATE TABLE jwe_keys (
  kid TEXT PRIMARY KEY,
  private_key TEXT NOT NULL,
  n TEXT NOT NULL,
  e TEXT NOT NULL,
  created_at TEXT NOT NULL,
  retired_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE jwe_replay (
  jti TEXT PRIMARY KEY,
  expires_at TEXT NOT NULL
);
CREATE TABLE idempotency (
  scope TEXT NOT NULL,
  key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  state TEXT NOT NULL,
  status INTEGER NOT NULL DEFAULT 0,
  response TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  PRIMARY KEY (scope, key)
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE counters (
  name TEXT PRIMARY KEY,
  value BIGINT NOT NULL
);
INSERT INTO counters (name, value) VALUES ('identity_epoch', 1);
CREATE TABLE recent_pages (
  identity TEXT NOT NULL,
  path TEXT NOT NULL,
  visited_at TEXT NOT NULL,
  PRIMARY KEY (identity, path)
);
CREATE TABLE account_views (
  user_id TEXT NOT NULL,
  tenant_id TEXT NOT NULL,
  views TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (user_id, tenant_id)
);
CREATE TABLE agents (
  owner TEXT PRIMARY KEY,
  device_name TEXT NOT NULL DEFAULT '',
  user_name TEXT NOT NULL DEFAULT '',
  version TEXT NOT NULL DEFAULT '',
  checked_in_at TEXT NOT NULL DEFAULT '',
  last_seen_at TEXT NOT NULL DEFAULT '',
  required INTEGER NOT NULL DEFAULT 0,
  queued INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE operation_logs (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  tenant_id TEXT NOT NULL DEFAULT '',
  operator_id TEXT NOT NULL DEFAULT '',
  operator_name TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL,
  result TEXT NOT NULL,
  ip TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX operation_logs_created ON operation_logs (created_at);
CREATE TABLE slow_sql (
  id TEXT PRIMARY KEY,
  sql_template TEXT NOT NULL,
  duration_ms DOUBLE PRECISION NOT NULL,
  result TEXT NOT NULL,
  handling_status TEXT NOT NULL,
  last_test TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX slow_sql_created ON slow_sql (created_at);
CREATE TABLE slow_requests (
  id TEXT PRIMARY KEY,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  status INTEGER NOT NULL,
  duration_ms DOUBLE PRECISION NOT NULL,
  result TEXT NOT NULL,
  handling_status TEXT NOT NULL,
  last_test TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX slow_requests_created ON slow_requests (created_at);
CREATE TABLE job_leases (
  name TEXT PRIMARY KEY,
  holder TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  last_run_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE sequences (
  name TEXT PRIMARY KEY,
  value BIGINT NOT NULL
)
)SQL";

// Tenant roles gain a description and an order (backfilled in creation order),
// and their names become unique per tenant: older duplicates get a suffix
// "（2）", "（3）" in creation order first.
const char* kTenantRoleFields = R"SQL(
ALTER TABLE tenant_roles ADD COLUMN description TEXT NOT NULL DEFAULT '';
ALTER TABLE tenant_roles ADD COLUMN sort_order BIGINT NOT NULL DEFAULT 0;
UPDATE tenant_roles SET sort_order = 1 + (SELECT COUNT(*) FROM tenant_roles r2 WHERE r2.tenant_id = tenant_roles.tenant_id
  AND (r2.created_at < tenant_roles.created_at OR (r2.created_at = tenant_roles.created_at AND r2.id < tenant_roles.id)));
UPDATE tenant_roles SET name = name || '（' || CAST(1 + (SELECT COUNT(*) FROM tenant_roles r2
  WHERE r2.tenant_id = tenant_roles.tenant_id AND r2.name = tenant_roles.name AND r2.sort_order < tenant_roles.sort_order) AS TEXT) || '）'
  WHERE EXISTS (SELECT 1 FROM tenant_roles r3 WHERE r3.tenant_id = tenant_roles.tenant_id AND r3.name = tenant_roles.name
  AND r3.sort_order < tenant_roles.sort_order);
CREATE UNIQUE INDEX tenant_roles_name ON tenant_roles (tenant_id, name);
CREATE INDEX member_roles_role ON member_roles (tenant_id, role_id)
)SQL";

// Every sign-in account carries its kind (the words of the user administration),
// taken from what the account holds today.
const char* kUserKind = R"SQL(
ALTER TABLE users ADD COLUMN kind TEXT NOT NULL DEFAULT 'employee';
UPDATE users SET kind = CASE
  WHEN is_super_admin = 1 THEN 'super_admin'
  WHEN EXISTS (SELECT 1 FROM user_platform_roles r WHERE r.user_id = users.id) THEN 'platform_user'
  WHEN EXISTS (SELECT 1 FROM memberships m WHERE m.user_id = users.id AND m.is_admin = 1) THEN 'tenant_admin'
  ELSE 'employee' END;
CREATE INDEX user_platform_roles_role ON user_platform_roles (role_id)
)SQL";

// API keys: only the SHA-256 of a token is kept; the token itself leaves the
// service once, in the answer that creates it.
const char* kApiKeys = R"SQL(
CREATE TABLE api_keys (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  prefix TEXT NOT NULL,
  token_hash TEXT NOT NULL,
  scopes TEXT NOT NULL DEFAULT '[]',
  enabled INTEGER NOT NULL DEFAULT 1,
  expires_at TEXT NOT NULL DEFAULT '',
  last_used_at TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX api_keys_token_hash ON api_keys (token_hash)
)SQL";

// Applies one migration unless its id is already recorded. A database that has the id skips it for
// good, so changing the SQL of a released migration reaches new databases only; a schema change
// needs a new id.
void apply(Database& db, const std::string& area, const MigrationSpec& m) {
    db.write([&](Tx& tx) {
        if (tx.query_one("SELECT id FROM schema_migrations WHERE id = ?", {m.id})) return;
        // The backend decides which of the two scripts runs, so both must lead to an equivalent
        // schema.
        tx.exec_script(db.backend() == Backend::sqlite ? m.sqlite_sql : m.pg_sql);
        // Recorded in the same write as the script, so a migration that fails is not marked as
        // applied and is tried again at the next start.
        tx.exec("INSERT INTO schema_migrations (id, area, applied_at) VALUES (?, ?, ?)", {m.id, area, now_iso()});
    });
}

}  // namespace

// The order matters: the later scripts alter or index tables that the base script creates.
void register_core_migrations(Area& a) {
    a.migration("core-0001-base", kCoreSchema);
    // The steps inside this script depend on each other. sort_order is filled before the renaming,
    // which uses it to tell which duplicate is older, and the unique index comes after both
    // because it could not be built over duplicate names. Roles created at the same moment are
    // ordered by id, so "a" and "b" get 1 and 2.
    a.migration("core-roles-0001-fields", kTenantRoleFields);
    // The first argument is the name of the unique index created by kTenantRoleFields; rename both
    // together.
    a.unique("tenant_roles_name", "角色名称已存在");
    // The first matching case wins, so someone with a platform role who is also a tenant admin
    // becomes platform_user. The kind is computed once, here; role changes made later must set it
    // themselves.
    a.migration("core-users-0001-kind", kUserKind);
    // The unique index keeps two keys from sharing a token hash and serves lookups by hash.
    a.migration("core-apikeys-0001-table", kApiKeys);
    // Registered for both backends; the function itself returns at once on PostgreSQL.
    a.job("core.planner-statistics", std::chrono::hours(6), refresh_planner_statistics);
}

// Brings the database up to date before the service uses it: a lock where several instances can
// share the database, then the bookkeeping table, then each area's migrations in the given order,
// each in its own write. An area that builds on another's tables must therefore come after it in
// the vector.
void run_migrations(Database& db, const std::vector<std::unique_ptr<Area>>& areas) {
    std::unique_ptr<Tx> lock;
    if (db.backend() == Backend::postgresql) {
        // Several instances may start together: one runs the migrations.
        lock = db.begin(false);
        // The advisory lock belongs to this transaction and lasts until it ends. A second instance
        // waits here, then finds the ids recorded and skips the scripts. Every instance must use
        // the same number, or they would not exclude each other.
        lock->query("SELECT 1 FROM (SELECT pg_advisory_xact_lock(727001)) AS l");
    }
    // Must come before the loop, since apply looks up each id in this table. On later starts it
    // changes nothing.
    db.write([&](Tx& tx) {
        tx.exec_script(
            "CREATE TABLE IF NOT EXISTS schema_migrations (id TEXT PRIMARY KEY, area TEXT NOT NULL, "
            "applied_at TEXT NOT NULL)");
    });
    for (const auto& area : areas)
        for (const auto& m : area->migrations()) {
            try {
                apply(db, area->name(), m);
            } catch (const std::exception& e) {
                // The error names the migration and stops the start-up. Those already applied stay
                // applied, so the next start resumes at the failed one.
                throw std::runtime_error(fmt::format("migration {} failed: {}", m.id, e.what()));
            }
        }
    // Ends the transaction and lets a waiting instance proceed, so it must stay after the last
    // migration. On SQLite no lock was taken and the pointer is null.
    if (lock) lock->commit();
    // Indexes just created get statistics now instead of at the job's first turn.
    refresh_planner_statistics(db);
}

// SQLite's planner chooses between indexes from the statistics ANALYZE keeps; without
// them a new index looks better than it is. A sampled ANALYZE (about ten thousand rows
// per index) at start-up and then every few hours keeps them current at little cost
// (PostgreSQL's autovacuum keeps its own statistics).
void refresh_planner_statistics(Database& db) {
    if (db.backend() != Backend::sqlite) return;
    // The limit is a setting of the connection, so it has to be set in the same script as the
    // ANALYZE it bounds.
    db.write([](Tx& tx) { tx.exec_script("PRAGMA analysis_limit=10000; ANALYZE"); });
}

// Next value of a named sequence, inside tx. Two first uses at once must not both create the
// counter row: the insert of the second waits for the first and then does nothing.
long long next_sequence(Tx& tx, const std::string& name) {
    // The row starts at 0 and is raised below, so the first call returns 1 and the second 2.
    tx.exec("INSERT INTO sequences (name, value) VALUES (?, 0) ON CONFLICT (name) DO NOTHING", {name});
    // The updated row stays locked until tx ends, so on PostgreSQL concurrent callers of one name
    // take turns. If tx rolls back, the raise is undone and the number is handed out again. Long
    // transactions should therefore ask for their number late.
    tx.exec("UPDATE sequences SET value = value + 1 WHERE name = ?", {name});
    // Reads this transaction's own update, which no other caller can change before tx ends.
    auto r = tx.query_one("SELECT value FROM sequences WHERE name = ?", {name});
    return r ? r->i64(0) : 1;
}

// Creates the first super admin when there is none, and otherwise changes nothing: a different
// configured name or password has no effect on an existing operator. Needs the migrations to have
// run, since the insert uses the kind column added by core-users-0001-kind.
void ensure_operator(Database& db, const Config& cfg) {
    std::string username = cfg.admin_username.empty() ? "admin" : cfg.admin_username;
    bool generated = cfg.admin_password.empty();
    std::string password = generated ? random_password(16) : cfg.admin_password;
    bool created = false;
    std::string hash;
    // A cheap read first, so an ordinary start needs neither the hashing nor a write.
    bool exists =
        db.read([&](Tx& tx) { return tx.query_one("SELECT id FROM users WHERE is_super_admin = 1").has_value(); });
    if (exists) return;
    // Hashed before the write begins, which keeps the transaction short.
    hash = password_hash(password);
    try {
        db.write([&](Tx& tx) {
            // Checked again inside the write, because another instance may have created the
            // operator since the read above.
            if (tx.query_one("SELECT id FROM users WHERE is_super_admin = 1")) return;
            std::string now = now_iso();
            std::string uid = new_id();
            // must_change_credentials is 1 even for a configured password. kind is given
            // explicitly because the column's default is 'employee'.
            tx.exec(
                "INSERT INTO users (id, username, password_hash, display_name, enabled, must_change_credentials, "
                "is_super_admin, kind, created_at, updated_at) VALUES (?, ?, ?, ?, 1, 1, 1, 'super_admin', ?, ?)",
                {uid, username, hash, "超级管理员", now, now});
            // The role may exist without an operator, and role_key is unique, so it is added only
            // when absent. Its permissions are the platform keys as they stand now, stored as a
            // JSON array; an existing role is not updated here.
            if (!tx.query_one("SELECT id FROM platform_roles WHERE role_key = 'super_admin'")) {
                tx.exec(
                    "INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) "
                    "VALUES (?, 'super_admin', '超级管理员', 1, ?, ?, ?)",
                    {new_id(), json::serialize(json::value_from(perm::platform_keys())), now, now});
            }
            // Stays false when the check above returned early, so the notice below is tied to an
            // account inserted by this call.
            created = true;
        });
    } catch (const std::exception& e) {
        // Two instances can both pass the check; the slower one then breaks a unique constraint,
        // which means that the work is already done. Other errors go to the caller.
        if (!is_unique_violation(e)) throw;
    }
    // Each instance generates its own password, so only the one whose insert went through may
    // print it; another's would not work. A configured password is not echoed.
    if (created) {
        std::cout << "Initial operator sign-in (shown once; you must change it at first sign-in):\n"
                  << "  username: " << username << "\n"
                  << "  password: " << (generated ? password : std::string("(as given by --admin-password)")) << "\n"
                  << std::flush;
    }
}

}  // namespace orv::svc
