// The stores area's tables: the stores themselves, the staging and unmatched
// rows of an inventory synchronisation, the account issues it raises, and the
// store columns of the accounts area's listings.
#include "stores/stores_area.hpp"

namespace orv::stores {

void register_schema(svc::Area& a) {
    a.migration("stores-0001-channel-accounts", R"SQL(
CREATE TABLE channel_accounts (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  channel_code TEXT NOT NULL,
  account_type TEXT NOT NULL DEFAULT 'merchant',
  store_name TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  seller_phone TEXT NOT NULL DEFAULT '',
  contact_qq TEXT NOT NULL DEFAULT '',
  contact_wechat TEXT NOT NULL DEFAULT '',
  sub_account_id TEXT NOT NULL DEFAULT '',
  distribution TEXT NOT NULL DEFAULT '{}',
  session_source TEXT NOT NULL DEFAULT '',
  login_account_masked TEXT NOT NULL DEFAULT '',
  credential_bound INTEGER NOT NULL DEFAULT 0,
  last_synced_at TEXT,
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX channel_accounts_tenant ON channel_accounts (tenant_id, channel_code, created_at);
)SQL");
    a.migration("stores-0002-listing-store", R"SQL(
ALTER TABLE account_listings ADD COLUMN store_id TEXT NOT NULL DEFAULT '';
ALTER TABLE account_listings ADD COLUMN platform_views BIGINT NOT NULL DEFAULT 0;
ALTER TABLE account_listings ADD COLUMN platform_favorites BIGINT NOT NULL DEFAULT 0;
CREATE INDEX account_listings_store ON account_listings (tenant_id, store_id);
)SQL");
    a.migration("stores-0003-sync-staging", R"SQL(
CREATE TABLE store_sync_products (
  task_id TEXT NOT NULL,
  seq BIGINT NOT NULL,
  product_id TEXT NOT NULL DEFAULT '',
  code TEXT NOT NULL DEFAULT '',
  merchant_code TEXT NOT NULL DEFAULT '',
  platform_game TEXT NOT NULL DEFAULT '',
  game_id TEXT NOT NULL DEFAULT '',
  game_name TEXT NOT NULL DEFAULT '',
  tab TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  price_cents BIGINT,
  views BIGINT NOT NULL DEFAULT 0,
  favorites BIGINT NOT NULL DEFAULT 0,
  login TEXT NOT NULL DEFAULT '',
  platform_account_type TEXT NOT NULL DEFAULT '',
  processed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (task_id, seq)
);
CREATE TABLE store_sync_unmatched (
  task_id TEXT NOT NULL,
  seq BIGINT NOT NULL,
  product_id TEXT NOT NULL DEFAULT '',
  code TEXT NOT NULL DEFAULT '',
  merchant_code TEXT NOT NULL DEFAULT '',
  game TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '',
  price TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (task_id, seq)
);
)SQL");
    a.migration("stores-0004-account-issues", R"SQL(
CREATE TABLE account_issues (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  type TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  account_id TEXT NOT NULL DEFAULT '',
  field TEXT NOT NULL DEFAULT '',
  field_label TEXT NOT NULL DEFAULT '',
  local_value TEXT NOT NULL DEFAULT '',
  source_value TEXT NOT NULL DEFAULT '',
  channel TEXT NOT NULL DEFAULT '',
  channel_name TEXT NOT NULL DEFAULT '',
  store_id TEXT NOT NULL DEFAULT '',
  store_name TEXT NOT NULL DEFAULT '',
  external_id TEXT NOT NULL DEFAULT '',
  external_code TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '{}',
  platform_status TEXT NOT NULL DEFAULT '',
  game_id TEXT NOT NULL DEFAULT '',
  game_name TEXT NOT NULL DEFAULT '',
  basis TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  candidates TEXT NOT NULL DEFAULT '[]',
  withdrawn_at TEXT,
  withdraw_reason TEXT NOT NULL DEFAULT '',
  listings TEXT NOT NULL DEFAULT '[]',
  platform_price TEXT NOT NULL DEFAULT '',
  target_price TEXT NOT NULL DEFAULT '',
  fail_reason TEXT NOT NULL DEFAULT '',
  history TEXT NOT NULL DEFAULT '[]',
  origin TEXT NOT NULL DEFAULT 'sync',
  task_id TEXT NOT NULL DEFAULT '',
  started_by TEXT NOT NULL DEFAULT '',
  dedup_key TEXT NOT NULL,
  resolution TEXT NOT NULL DEFAULT '',
  resolved_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX account_issues_open ON account_issues (tenant_id, dedup_key) WHERE status = 'open';
CREATE INDEX account_issues_type ON account_issues (tenant_id, status, type);
CREATE INDEX account_issues_starter ON account_issues (tenant_id, started_by, status);
CREATE INDEX account_issues_account ON account_issues (account_id);
)SQL");
    // A login account typed without a password (or the reverse) waits here,
    // sealed, until the other comes: only both together serve the automatic re-login.
    a.migration("stores-0005-pending-credentials", R"SQL(
ALTER TABLE channel_accounts ADD COLUMN login_account_sealed TEXT NOT NULL DEFAULT '';
ALTER TABLE channel_accounts ADD COLUMN login_password_sealed TEXT NOT NULL DEFAULT '';
)SQL");
    // The account a staged product was linked to (the withdrawals of sold accounts at the end of a run).
    a.migration("stores-0006-staged-account",
                "ALTER TABLE store_sync_products ADD COLUMN account_id TEXT NOT NULL DEFAULT ''");
    // New listing prices of one repricing, taken by a single UPDATE (emptied in the same transaction).
    a.migration("stores-0007-price-staging", R"SQL(
CREATE TABLE store_price_staging (
  batch TEXT NOT NULL,
  listing_id TEXT NOT NULL,
  price TEXT NOT NULL,
  PRIMARY KEY (batch, listing_id)
);
)SQL");
    // A synchronisation finds a product's listing by store and product id, a product held by
    // another store of the tenant by product id, and an account's listings on the stores.
    a.migration("stores-0008-listing-products", R"SQL(
CREATE INDEX account_listings_store_product ON account_listings (tenant_id, store_id, external_id);
CREATE INDEX account_listings_tenant_product ON account_listings (tenant_id, external_id);
CREATE INDEX account_listings_account_store ON account_listings (tenant_id, account_id, store_id);
)SQL");
    // A resolved issue with the same key is looked up on every re-detection.
    a.migration("stores-0009-issue-keys", "CREATE INDEX account_issues_key ON account_issues (tenant_id, dedup_key)");
    a.unique("account_issues_open", "该问题已存在");
}

}  // namespace orv::stores
