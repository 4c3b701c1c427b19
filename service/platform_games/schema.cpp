// The platform games area's tables.
#include "platform_games/platform_games.hpp"

namespace orv::platform_games {

namespace {

// Holds the SQL of the area's tables as text and hands it to the area as named migrations. The
// directory tables come first, then the snapshot, change and link tables, then an extra index and
// the table for incoming pages. Rows refer to each other by plain text ids with no foreign keys,
// so the code that writes them has to keep the links consistent. In platform_games the unique
// index allows one row per platform game, and batch_import may be NULL, which is distinct from 0.
const char* const kDirectory = R"SQL(
CREATE TABLE platform_games (
  id TEXT PRIMARY KEY,
  platform_game_id TEXT NOT NULL,
  name TEXT NOT NULL,
  icon_url TEXT NOT NULL DEFAULT '',
  opened INTEGER NOT NULL DEFAULT 0,
  batch_import INTEGER,
  template_url TEXT NOT NULL DEFAULT '',
  template_updated_at TEXT NOT NULL DEFAULT '',
  panzhi_game_id TEXT NOT NULL DEFAULT '',
  panzhi_game_name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'disabled',
  status_rank INTEGER NOT NULL DEFAULT 2,
  game_id TEXT NOT NULL DEFAULT '',
  created_game INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  last_seen_run TEXT NOT NULL DEFAULT '',
  sort_key TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX platform_games_platform_id ON platform_games (platform_game_id);
CREATE INDEX platform_games_order ON platform_games (status_rank, opened, sort_key);
CREATE INDEX platform_games_game ON platform_games (game_id);
CREATE TABLE panzhi_games (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL,
  synced_at TEXT NOT NULL
);
CREATE TABLE platform_sync_state (
  kind TEXT PRIMARY KEY,
  run_id TEXT NOT NULL DEFAULT '',
  running INTEGER NOT NULL DEFAULT 0,
  daily INTEGER NOT NULL DEFAULT 0,
  partial INTEGER NOT NULL DEFAULT 0,
  count BIGINT NOT NULL DEFAULT 0,
  opened BIGINT NOT NULL DEFAULT 0,
  checked_at TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  warning TEXT NOT NULL DEFAULT '',
  run_warning TEXT NOT NULL DEFAULT '',
  games BIGINT NOT NULL DEFAULT 0,
  failed BIGINT NOT NULL DEFAULT 0,
  last_daily TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT ''
);
INSERT INTO platform_sync_state (kind) VALUES ('directory');
INSERT INTO platform_sync_state (kind) VALUES ('panzhi-list');
INSERT INTO platform_sync_state (kind) VALUES ('configs')
)SQL";

// A snapshot row is unique per game, platform and platform game, so a new capture has to replace
// the old one, while changes have their own ids and can pile up, indexed by seq within the same
// three columns. The link tables allow one target per field key or server path of a game on a
// platform; two fields may still point to the same definition. Their removed column lets a link be
// marked and kept.
const char* const kSnapshots = R"SQL(
CREATE TABLE game_config_snapshots (
  game_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  platform_game_id TEXT NOT NULL,
  captured_at TEXT NOT NULL DEFAULT '',
  snapshot TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  PRIMARY KEY (game_id, platform, platform_game_id)
);
CREATE TABLE game_config_changes (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  platform_game_id TEXT NOT NULL,
  seq BIGINT NOT NULL,
  kind TEXT NOT NULL,
  field_key TEXT NOT NULL DEFAULT '',
  field_label TEXT NOT NULL DEFAULT '',
  before_value TEXT NOT NULL DEFAULT '',
  after_value TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  result TEXT NOT NULL DEFAULT '',
  detected_at TEXT NOT NULL,
  resolved_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX game_config_changes_game ON game_config_changes (game_id, platform, platform_game_id, seq);
CREATE TABLE platform_field_links (
  game_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  field_key TEXT NOT NULL,
  definition_id TEXT NOT NULL,
  imported_label TEXT NOT NULL DEFAULT '',
  imported_control TEXT NOT NULL DEFAULT '',
  options TEXT NOT NULL DEFAULT '{}',
  removed INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (game_id, platform, field_key)
);
CREATE TABLE platform_server_links (
  game_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  path_key TEXT NOT NULL,
  server_id TEXT NOT NULL,
  imported_name TEXT NOT NULL DEFAULT '',
  platform_id TEXT NOT NULL DEFAULT '',
  removed INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (game_id, platform, path_key)
)
)SQL";

// A directory page on its way in (merged in a few statements, then removed).
const char* const kIncoming = R"SQL(
CREATE TABLE platform_games_incoming (
  run_id TEXT NOT NULL,
  platform_game_id TEXT NOT NULL,
  name TEXT NOT NULL,
  icon_url TEXT NOT NULL,
  opened INTEGER,
  batch_import INTEGER,
  template_url TEXT NOT NULL,
  template_updated_at TEXT NOT NULL,
  new_id TEXT NOT NULL,
  sort_key TEXT NOT NULL,
  PRIMARY KEY (run_id, platform_game_id)
)
)SQL";

}  // namespace

void register_schema(svc::Area& a) {
    a.migration("platform-games-0001-directory", kDirectory);
    a.migration("platform-games-0002-snapshots", kSnapshots);
    // Needs the table from the first migration. The order index starts with status_rank, so it
    // does not serve a search by the status text.
    a.migration("platform-games-0003-status-index", "CREATE INDEX platform_games_status ON platform_games (status)");
    // The key includes run_id, so two runs can hold the same game side by side, but one run can
    // hold it just once. Here opened may be NULL, while platform_games.opened may not, so a merge
    // has to supply a value.
    a.migration("platform-games-0004-incoming", kIncoming);
}

}  // namespace orv::platform_games
