// The catalogue's tables, in migration order. Migration ids and SQL never
// change once released; add a new migration instead.
#include "catalog/catalog_routes.hpp"
#include "core/context.hpp"

#include <string>

namespace orv::catalog {

namespace {

// Defines the catalogue tables and a counter that rises whenever one of them is written.
// register_catalog_schema hands over the tables first, then the counter, then the triggers,
// because the triggers attach to the former and update the latter. The trigger SQL is generated
// from kVersionTables, separately for SQLite and PostgreSQL. cached_answer compares the counter
// with its stored versions, so a table feeding a cached answer needs these triggers.
const char* const kVersionSchema = R"SQL(
CREATE TABLE catalog_state (
  name TEXT PRIMARY KEY,
  version BIGINT NOT NULL
);
INSERT INTO catalog_state (name, version) VALUES ('catalog', 1);
)SQL";

// Flags are INTEGER 0 or 1 and times are TEXT, which lets one script serve both databases. Tables
// refer to each other by plain id columns without foreign keys, so the database neither refuses an
// unknown id nor removes dependent rows; the writing code has to do that. The unique indexes on
// code_key hold the lowercase code, which makes codes differing only in case collide.
const char* const kSchema = R"SQL(
CREATE TABLE games (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  code TEXT NOT NULL,
  vendor TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  icon_url TEXT NOT NULL DEFAULT '',
  cover_url TEXT NOT NULL DEFAULT '',
  field_settings TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX games_code ON games (code);
CREATE TABLE game_account_types (
  game_id TEXT NOT NULL,
  code TEXT NOT NULL,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  platforms TEXT,
  PRIMARY KEY (game_id, code)
);
CREATE TABLE game_servers (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  parent_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  code TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  selectable INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  platforms TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX game_servers_code ON game_servers (game_id, code);
CREATE INDEX game_servers_parent ON game_servers (parent_id);
CREATE TABLE attribute_groups (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX attribute_groups_game ON attribute_groups (game_id);
CREATE TABLE attribute_definitions (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  group_id TEXT NOT NULL DEFAULT '',
  code TEXT NOT NULL,
  code_key TEXT NOT NULL,
  label TEXT NOT NULL,
  control_type TEXT NOT NULL,
  value_type TEXT NOT NULL,
  rules TEXT NOT NULL DEFAULT '{}',
  unit TEXT NOT NULL DEFAULT '',
  help_text TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  required_on_intake INTEGER NOT NULL DEFAULT 0,
  required_on_listing INTEGER NOT NULL DEFAULT 0,
  is_public INTEGER NOT NULL DEFAULT 0,
  filterable INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX attribute_definitions_code ON attribute_definitions (game_id, code_key);
CREATE TABLE attribute_options (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  attribute_id TEXT NOT NULL,
  code TEXT NOT NULL,
  code_key TEXT NOT NULL,
  label TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX attribute_options_code ON attribute_options (attribute_id, code_key);
CREATE INDEX attribute_options_game ON attribute_options (game_id);
CREATE TABLE platform_value_mappings (
  game_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  platform_name TEXT NOT NULL DEFAULT '',
  method TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  local_key TEXT NOT NULL,
  mapped_values TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (game_id, platform, method, kind, local_key)
);
)SQL";

// The catalogue version is raised by triggers on every table the cached
// answers are built from, whoever writes them.
const char* const kVersionTables[] = {"games",
                                      "game_account_types",
                                      "game_servers",
                                      "attribute_groups",
                                      "attribute_definitions",
                                      "attribute_options",
                                      "platform_value_mappings"};

// A SQLite trigger handles a single event, so seven tables with three events give 21 triggers,
// named like games_catalog_version_INSERT. They fire per row: an UPDATE touching five rows raises
// the version by five, which is harmless because readers only compare for equality.
std::string sqlite_version_triggers() {
    std::string sql;
    for (const char* table : kVersionTables)
        for (const char* event : {"INSERT", "UPDATE", "DELETE"})
            sql += std::string("CREATE TRIGGER ") + table + "_catalog_version_" + event + " AFTER " + event + " ON " +
                   table + " BEGIN UPDATE catalog_state SET version = version + 1 WHERE name = 'catalog'; END;\n";
    return sql;
}

// The function must be created before the triggers that name it. It returns NULL because
// PostgreSQL ignores the result of an AFTER trigger.
std::string pg_version_triggers() {
    // Once per statement; the row lock on catalog_state orders concurrent writers.
    std::string sql =
        "CREATE FUNCTION catalog_version_raise() RETURNS trigger LANGUAGE plpgsql AS $$\n"
        "BEGIN\n"
        "  UPDATE catalog_state SET version = version + 1 WHERE name = 'catalog';\n"
        "  RETURN NULL;\n"
        "END $$;\n";
    // One trigger covers all three events here, so there are seven in total. A statement-level
    // trigger also fires when no row matched, in which case the version rises without a change and
    // cached answers are rebuilt once.
    for (const char* table : kVersionTables)
        sql += std::string("CREATE TRIGGER ") + table + "_catalog_version AFTER INSERT OR UPDATE OR DELETE ON " +
               table + " FOR EACH STATEMENT EXECUTE FUNCTION catalog_version_raise();\n";
    return sql;
}

}  // namespace

// The third migration's text is built from kVersionTables at run time, so adding a table to that
// array would alter a released migration. A new table needs its triggers in a migration of its
// own, with SQL for both databases.
void register_catalog_schema(svc::Area& a) {
    a.migration("catalog-0001-games-and-attributes", kSchema);
    a.migration("catalog-0002-version", kVersionSchema);
    a.migration("catalog-0003-version-triggers", sqlite_version_triggers(), pg_version_triggers());
}

}  // namespace orv::catalog
