// Tables of automatic pricing, and the two account columns it works from.
#include "pricing/pricing.hpp"

namespace orv::pricing {

// The first migration carries two SQL texts, one with SQLite triggers and one with a PL/pgSQL
// function, and both must keep the same rule: last_renovated_at only moves forward. If it holds 2
// March and a listing is written with 1 March, it stays at 2 March, and a renovated_at set to NULL
// changes nothing. The dates are TEXT, so "later" means later in text order and needs one common
// format. SQLite needs two triggers because each handles a single event. The backfill from
// existing listings gives accounts their starting value, since the triggers see later writes
// alone.
void register_schema(svc::Area& a) {
    // When an account was last reduced automatically, and the latest renovation
    // of its listings (kept by a trigger, whoever writes the listings).
    a.migration("pricing-0001-account-columns",
                R"SQL(
ALTER TABLE game_accounts ADD COLUMN auto_priced_at TEXT;
ALTER TABLE game_accounts ADD COLUMN last_renovated_at TEXT;
CREATE INDEX game_accounts_pricing ON game_accounts (tenant_id, status, game_id, stocked_at);
UPDATE game_accounts SET last_renovated_at =
  (SELECT MAX(l.renovated_at) FROM account_listings l WHERE l.account_id = game_accounts.id);
CREATE TRIGGER account_listings_renovated_insert AFTER INSERT ON account_listings
WHEN NEW.renovated_at IS NOT NULL BEGIN
  UPDATE game_accounts SET last_renovated_at = NEW.renovated_at
  WHERE id = NEW.account_id AND (last_renovated_at IS NULL OR last_renovated_at < NEW.renovated_at);
END;
CREATE TRIGGER account_listings_renovated_update AFTER UPDATE OF renovated_at ON account_listings
WHEN NEW.renovated_at IS NOT NULL BEGIN
  UPDATE game_accounts SET last_renovated_at = NEW.renovated_at
  WHERE id = NEW.account_id AND (last_renovated_at IS NULL OR last_renovated_at < NEW.renovated_at);
END;
)SQL",
                R"SQL(
ALTER TABLE game_accounts ADD COLUMN auto_priced_at TEXT;
ALTER TABLE game_accounts ADD COLUMN last_renovated_at TEXT;
CREATE INDEX game_accounts_pricing ON game_accounts (tenant_id, status, game_id, stocked_at);
UPDATE game_accounts SET last_renovated_at =
  (SELECT MAX(l.renovated_at) FROM account_listings l WHERE l.account_id = game_accounts.id);
CREATE FUNCTION account_listings_renovated() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.renovated_at IS NOT NULL THEN
    UPDATE game_accounts SET last_renovated_at = NEW.renovated_at
    WHERE id = NEW.account_id AND (last_renovated_at IS NULL OR last_renovated_at < NEW.renovated_at);
  END IF;
  RETURN NULL;
END $$;
CREATE TRIGGER account_listings_renovated AFTER INSERT OR UPDATE OF renovated_at ON account_listings
  FOR EACH ROW EXECUTE FUNCTION account_listings_renovated();
)SQL");
    // Amounts are whole cents and rates basis points, so percent_bp 500 is 5 %. Lists of ids and
    // names are JSON arrays kept as text, '[]' when empty. Batches store names beside the ids, so
    // they stay readable if a name changes later. price_change_stores.change_id holds a
    // price_changes id without a foreign key, so the code that writes both must keep them in step;
    // its quote columns allow NULL for a missing quote. pricing_state has one row per tenant,
    // which a run locks. The primary key of pricing_run_items stops a run from staging an account
    // twice, and run_pricing() empties the table again.
    a.migration("pricing-0002-tables", R"SQL(
CREATE TABLE pricing_rules (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  game_ids TEXT NOT NULL DEFAULT '[]',
  distribution_tag_ids TEXT NOT NULL DEFAULT '[]',
  min_cents BIGINT,
  max_cents BIGINT,
  wait_days BIGINT NOT NULL,
  percent_bp BIGINT NOT NULL,
  min_profit_bp BIGINT NOT NULL,
  basis TEXT NOT NULL,
  batch_type TEXT NOT NULL,
  run_time TEXT NOT NULL,
  daily_limit BIGINT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  next_run_at TEXT NOT NULL,
  last_run_at TEXT,
  last_run_count BIGINT NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  version BIGINT NOT NULL DEFAULT 1
);
CREATE INDEX pricing_rules_due ON pricing_rules (enabled, next_run_at);
CREATE INDEX pricing_rules_tenant ON pricing_rules (tenant_id, created_at);
CREATE TABLE pricing_batches (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  day TEXT NOT NULL,
  seq BIGINT NOT NULL,
  game_ids TEXT NOT NULL DEFAULT '[]',
  owner_ids TEXT NOT NULL DEFAULT '[]',
  distribution_tag_ids TEXT NOT NULL DEFAULT '[]',
  min_cents BIGINT,
  max_cents BIGINT,
  wait_days BIGINT NOT NULL,
  amount_cents BIGINT NOT NULL,
  min_profit_bp BIGINT NOT NULL,
  basis TEXT NOT NULL,
  batch_type TEXT NOT NULL,
  game_names TEXT NOT NULL DEFAULT '[]',
  owner_names TEXT NOT NULL DEFAULT '[]',
  distribution_tag_names TEXT NOT NULL DEFAULT '[]',
  count BIGINT NOT NULL DEFAULT 0,
  operator_id TEXT NOT NULL DEFAULT '',
  operator_name TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX pricing_batches_day ON pricing_batches (tenant_id, day, seq);
CREATE TABLE price_changes (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  number TEXT NOT NULL DEFAULT '',
  game_name TEXT NOT NULL DEFAULT '',
  old_cents BIGINT NOT NULL,
  new_cents BIGINT NOT NULL,
  source TEXT NOT NULL,
  rule_id TEXT NOT NULL DEFAULT '',
  batch_id TEXT NOT NULL DEFAULT '',
  operator_name TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX price_changes_time ON price_changes (tenant_id, created_at, id);
CREATE INDEX price_changes_account ON price_changes (tenant_id, account_id, created_at);
CREATE TABLE price_change_stores (
  change_id TEXT NOT NULL,
  tenant_id TEXT NOT NULL,
  listing_id TEXT NOT NULL,
  store_id TEXT NOT NULL,
  store_name TEXT NOT NULL DEFAULT '',
  old_quote_cents BIGINT,
  new_quote_cents BIGINT,
  error TEXT NOT NULL DEFAULT '',
  task_item_id TEXT NOT NULL DEFAULT ''
);
CREATE INDEX price_change_stores_change ON price_change_stores (change_id);
CREATE INDEX price_change_stores_item ON price_change_stores (task_item_id);
CREATE TABLE pricing_state (
  tenant_id TEXT PRIMARY KEY,
  runs BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE pricing_runs (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  rule_id TEXT NOT NULL DEFAULT '',
  batch_id TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  finished_at TEXT,
  count BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE pricing_run_items (
  run_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  version BIGINT NOT NULL,
  old_cents BIGINT NOT NULL,
  cost_cents BIGINT NOT NULL,
  new_cents BIGINT NOT NULL,
  basis_at TEXT NOT NULL,
  PRIMARY KEY (run_id, account_id)
);
)SQL");
    // The name has to match the unique index on (tenant_id, day, seq) created above; rename both
    // together. Two batches of one tenant that pick the same seq for a day collide there: if seq 3
    // is taken, a second insert with 3 fails, and this text, which asks the user to try again
    // later, belongs to that case. Other tenants and other days have their own numbering and do
    // not collide.
    a.unique("pricing_batches_day", "今天的单次降价正在执行，请稍后再试");
}

}  // namespace orv::pricing
