// Tables of the notice store. The counters are written by triggers only, so no writer of
// `notices` can forget them and the bell's counts stay one row read.
#include "notifications/notifications.hpp"

namespace orv::notifications {

namespace {

// The document sits in a table of its own so that many notices can point to one copy. There is no
// foreign key: an empty content_id means no document, and retention does the cleaning up. The
// notices_inbox index has the same order as the list query, and the primary key of notice_counters
// is what the triggers' ON CONFLICT relies on.
const char* const kTables = R"SQL(
CREATE TABLE report_contents (
  id TEXT PRIMARY KEY,
  sending_id TEXT NOT NULL DEFAULT '',
  variant TEXT NOT NULL DEFAULT 'full',
  title TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX report_contents_sending ON report_contents (sending_id);
CREATE TABLE notices (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  workspace TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  report_type TEXT NOT NULL DEFAULT '',
  report_name TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  period_label TEXT NOT NULL DEFAULT '',
  content_id TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  coalesce_key TEXT,
  sending_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  read_at TEXT
);
CREATE INDEX notices_inbox ON notices (user_id, workspace, created_at DESC, id DESC);
CREATE INDEX notices_unread ON notices (user_id, workspace) WHERE read_at IS NULL;
CREATE INDEX notices_sending ON notices (sending_id);
CREATE INDEX notices_coalesce ON notices (user_id, workspace, coalesce_key) WHERE coalesce_key IS NOT NULL;
CREATE INDEX notices_created ON notices (created_at);
CREATE INDEX notices_content ON notices (content_id);
CREATE TABLE notice_counters (
  user_id TEXT NOT NULL,
  workspace TEXT NOT NULL,
  total BIGINT NOT NULL DEFAULT 0,
  unread BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, workspace)
)
)SQL";

// The first notice of an inbox creates its counter row and later ones add to it. From total 3 and
// unread 1, an unread insert gives 4 and 2, reading it gives 4 and 1, and deleting it then gives 3
// and 1. The update trigger fires only when read_at changes between NULL and a value, so rewriting
// a read time does not count twice.
const char* const kTriggersSqlite = R"SQL(
CREATE TRIGGER notices_count_insert AFTER INSERT ON notices BEGIN
  INSERT INTO notice_counters (user_id, workspace, total, unread)
  VALUES (NEW.user_id, NEW.workspace, 1, CASE WHEN NEW.read_at IS NULL THEN 1 ELSE 0 END)
  ON CONFLICT (user_id, workspace) DO UPDATE SET total = notice_counters.total + 1,
    unread = notice_counters.unread + excluded.unread;
END;
CREATE TRIGGER notices_count_delete AFTER DELETE ON notices BEGIN
  UPDATE notice_counters SET total = total - 1, unread = unread - (CASE WHEN OLD.read_at IS NULL THEN 1 ELSE 0 END)
  WHERE user_id = OLD.user_id AND workspace = OLD.workspace;
END;
CREATE TRIGGER notices_count_read AFTER UPDATE OF read_at ON notices
WHEN (OLD.read_at IS NULL) <> (NEW.read_at IS NULL) BEGIN
  UPDATE notice_counters SET unread = unread + (CASE WHEN NEW.read_at IS NULL THEN 1 ELSE -1 END)
  WHERE user_id = NEW.user_id AND workspace = NEW.workspace;
END
)SQL";

// The same counting rules in one function that branches on TG_OP; a change to either variant has
// to be made in both. Here the test for a real change of read state sits inside the function,
// because the trigger fires on each update that names read_at.
const char* const kTriggersPg = R"SQL(
CREATE FUNCTION notices_count() RETURNS trigger AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO notice_counters (user_id, workspace, total, unread)
    VALUES (NEW.user_id, NEW.workspace, 1, CASE WHEN NEW.read_at IS NULL THEN 1 ELSE 0 END)
    ON CONFLICT (user_id, workspace) DO UPDATE SET total = notice_counters.total + 1,
      unread = notice_counters.unread + EXCLUDED.unread;
    RETURN NEW;
  ELSIF TG_OP = 'DELETE' THEN
    UPDATE notice_counters SET total = total - 1, unread = unread - (CASE WHEN OLD.read_at IS NULL THEN 1 ELSE 0 END)
    WHERE user_id = OLD.user_id AND workspace = OLD.workspace;
    RETURN OLD;
  ELSE
    IF (OLD.read_at IS NULL) <> (NEW.read_at IS NULL) THEN
      UPDATE notice_counters SET unread = unread + (CASE WHEN NEW.read_at IS NULL THEN 1 ELSE -1 END)
      WHERE user_id = NEW.user_id AND workspace = NEW.workspace;
    END IF;
    RETURN NEW;
  END IF;
END
$$ LANGUAGE plpgsql;
CREATE TRIGGER notices_count AFTER INSERT OR DELETE OR UPDATE OF read_at ON notices
  FOR EACH ROW EXECUTE FUNCTION notices_count()
)SQL";

}  // namespace

void register_schema(svc::Area& a) {
    // The tables come first because the triggers refer to notices and notice_counters. The
    // triggers are passed as two texts, SQLite then PostgreSQL, since the two databases define
    // triggers differently.
    a.migration("notifications-0001-notices", kTables);
    a.migration("notifications-0002-notice-counters", kTriggersSqlite, kTriggersPg);
}

}  // namespace orv::notifications
