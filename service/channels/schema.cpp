// The channels area's tables: the switch of each trading platform and the
// operator's sync accounts (their credentials and session live in the sync
// account's platform login).
#include "channels/channels.hpp"

namespace orv::channels {

namespace {

const char* const kChannels = R"SQL(
CREATE TABLE channels (
  code TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
INSERT INTO channels (code, name, enabled, created_at, updated_at)
  VALUES ('pangxie', '螃蟹', 1, '1970-01-01T00:00:00.000Z', '1970-01-01T00:00:00.000Z');
INSERT INTO channels (code, name, enabled, created_at, updated_at)
  VALUES ('panzhi', '盼之', 1, '1970-01-01T00:00:00.000Z', '1970-01-01T00:00:00.000Z')
)SQL";

const char* const kSyncAccounts = R"SQL(
CREATE TABLE sync_accounts (
  id TEXT PRIMARY KEY,
  channel_code TEXT NOT NULL,
  account_type TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX sync_accounts_channel ON sync_accounts (channel_code)
)SQL";

}  // namespace

void register_schema(svc::Area& a) {
    a.migration("channels-0001-channels", kChannels);
    a.migration("channels-0002-sync-accounts", kSyncAccounts);
    a.unique("sync_accounts_channel", "该交易平台已有同步账号");
}

}  // namespace orv::channels
