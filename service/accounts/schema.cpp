// The accounts area's tables and their migrations, in order.
#include "accounts/account_store.hpp"
#include "accounts/list_totals.hpp"

namespace orv::accounts {

namespace {

// Holds the base tables of the accounts area and registers them, then a chain of later steps that
// add tables or swap indexes, on the area passed in. Rows elsewhere point to an account by a plain
// account_id with no foreign key, so the database neither checks that the account exists nor
// cascades its deletion; the calling code has to keep them together. Money is stored in whole
// cents, lists and objects as JSON text, and most times as text. Two rules live in partial unique
// indexes: one in-stock account per login within a tenant and game, and one running import per
// tenant.
constexpr const char* kSchema = R"SQL(
CREATE TABLE game_accounts (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  number TEXT NOT NULL,
  number_seq BIGINT NOT NULL,
  version BIGINT NOT NULL DEFAULT 1,
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  game_id TEXT NOT NULL,
  account_type TEXT NOT NULL DEFAULT '',
  server_id TEXT NOT NULL DEFAULT '',
  login_account TEXT NOT NULL,
  login_norm TEXT NOT NULL,
  password_sealed TEXT,
  uid TEXT NOT NULL DEFAULT '',
  real_name_status TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '待上架',
  account_status TEXT NOT NULL DEFAULT '正常',
  problem_reason TEXT NOT NULL DEFAULT '',
  void_reason TEXT NOT NULL DEFAULT '',
  void_source TEXT NOT NULL DEFAULT '',
  merged_into TEXT NOT NULL DEFAULT '',
  recovery_status TEXT,
  recovery_settle_status TEXT,
  recovery_order TEXT,
  recovery_employee_id TEXT NOT NULL DEFAULT '',
  recovery_channel_id TEXT NOT NULL DEFAULT '',
  recovery_paid_at TEXT,
  cost_cents BIGINT,
  selling_cents BIGINT,
  sale_price_cents BIGINT,
  sale TEXT,
  sale_listing_id TEXT NOT NULL DEFAULT '',
  after_sale_order TEXT,
  pending_delist_channel_ids TEXT NOT NULL DEFAULT '[]',
  scheduled_listing TEXT,
  negotiable INTEGER NOT NULL DEFAULT 1,
  acquired_at TEXT,
  stocked_at TEXT,
  listed_at TEXT,
  sold_at TEXT,
  stock_since BIGINT NOT NULL DEFAULT 0,
  bound_phone TEXT NOT NULL DEFAULT '',
  seller_phone TEXT NOT NULL DEFAULT '',
  rebind_at TEXT NOT NULL DEFAULT '',
  product_title TEXT NOT NULL DEFAULT '',
  product_description TEXT NOT NULL DEFAULT '',
  introduction TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  distribution_tag_id TEXT NOT NULL DEFAULT '',
  tag_ids TEXT NOT NULL DEFAULT '[]',
  game_attributes TEXT NOT NULL DEFAULT '{}',
  data_source TEXT NOT NULL DEFAULT 'manual',
  sync_source TEXT NOT NULL DEFAULT '',
  organize_types TEXT NOT NULL DEFAULT '[]'
);
CREATE UNIQUE INDEX game_accounts_number ON game_accounts (tenant_id, number);
CREATE UNIQUE INDEX game_accounts_in_stock_login ON game_accounts (tenant_id, game_id, login_norm)
  WHERE account_status <> '作废号' AND status <> '已售出' AND COALESCE(recovery_status, '') <> '已退还';
CREATE INDEX game_accounts_login ON game_accounts (tenant_id, game_id, login_norm);
CREATE INDEX game_accounts_created ON game_accounts (tenant_id, created_at);
CREATE INDEX game_accounts_game_price ON game_accounts (tenant_id, game_id, selling_cents);
CREATE INDEX game_accounts_server ON game_accounts (server_id);
CREATE TABLE account_screenshots (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  purpose TEXT NOT NULL,
  listing_id TEXT NOT NULL DEFAULT '',
  sort_index BIGINT NOT NULL,
  mime_type TEXT NOT NULL,
  byte_size BIGINT NOT NULL,
  sha256 TEXT NOT NULL,
  data TEXT NOT NULL,
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX account_screenshots_account ON account_screenshots (account_id, sort_index);
CREATE TABLE account_attribute_values (
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  attr_id TEXT NOT NULL,
  text_value TEXT,
  num_value DOUBLE PRECISION
);
CREATE INDEX account_attribute_values_account ON account_attribute_values (account_id);
CREATE INDEX account_attribute_values_attr ON account_attribute_values (attr_id, text_value);
CREATE TABLE account_changes (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  field TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  before_value TEXT NOT NULL DEFAULT '',
  after_value TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  operator_id TEXT NOT NULL DEFAULT '',
  operator_name TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX account_changes_account ON account_changes (account_id, created_at);
CREATE TABLE account_field_sources (
  account_id TEXT NOT NULL,
  tenant_id TEXT NOT NULL,
  field TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  value TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  at TEXT NOT NULL,
  PRIMARY KEY (account_id, field)
);
CREATE TABLE account_listings (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  channel_id TEXT NOT NULL DEFAULT '',
  channel_name TEXT NOT NULL DEFAULT '',
  store_name TEXT NOT NULL DEFAULT '',
  external_code TEXT NOT NULL DEFAULT '',
  external_id TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  review_result TEXT NOT NULL DEFAULT '',
  platform_price TEXT NOT NULL DEFAULT '',
  listing_price TEXT NOT NULL DEFAULT '',
  unlinked_at TEXT,
  withdrawn_at TEXT,
  last_synced_at TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX account_listings_account ON account_listings (account_id);
CREATE INDEX account_listings_codes ON account_listings (external_code);
CREATE INDEX account_listings_ids ON account_listings (external_id);
)SQL";

}  // namespace

// The order of the calls matters: accounts-0003 drops an index made by accounts-0002, and
// accounts-0005 drops one from accounts-0001 and one from accounts-0002. The drops have no IF
// EXISTS, so they fail if the index is absent or renamed. In accounts-0007 a second 'running' row
// for the same tenant is refused, while rows in other states may pile up freely; a row left in
// 'running' therefore blocks the next one until its state changes. account_import_refs takes a
// source's number once per tenant.
void register_schema(svc::Area& area) {
    // The in-stock login index covers only rows that are not void, sold or returned. A login whose
    // row is '已售出' can thus be bought in again as a new row, but setting the old row back to '待上架'
    // then fails while the new one is in stock. COALESCE is needed because recovery_status may be
    // NULL: NULL <> '已退还' is not true, and accounts without a recovery status would drop out of
    // the index. account_field_sources holds one row per account and field, whereas
    // account_changes can hold many for the same pair.
    area.migration("accounts-0001-game-accounts", kSchema);
    // Tenant and game come first in these indexes because they are compared for equality; the
    // columns after them serve ranges and ordering. The totals index also carries status, cost and
    // stock time, so a query that touches just those columns can be answered without reading the
    // wide account rows. A query that needs one more column loses that benefit, which is why
    // accounts-0003 replaces the index with one that also has created_at and id.
    area.migration("accounts-0002-list-indexes", R"SQL(
CREATE INDEX game_accounts_game_created ON game_accounts (tenant_id, game_id, created_at);
CREATE INDEX game_accounts_game_totals ON game_accounts
  (tenant_id, game_id, selling_cents, status, account_status, cost_cents, stock_since);
CREATE INDEX account_listings_tenant_review ON account_listings (tenant_id, review_result);
)SQL");
    // Pages of a game's list are chosen from the index alone; the rows are read afterwards.
    area.migration("accounts-0003-game-page-index", R"SQL(
DROP INDEX game_accounts_game_totals;
CREATE INDEX game_accounts_game_page ON game_accounts
  (tenant_id, game_id, selling_cents, status, account_status, cost_cents, stock_since, created_at, id);
)SQL");
    // Called between accounts-0003 and accounts-0005, so whatever it registers on the area takes
    // its place there in the sequence. Keep the call at this point when adding steps, and put new
    // steps after the existing ones.
    register_data_version(area);
    // The list's tie-break on id is part of the date indexes, so that a page of a
    // date-sorted list is read from the index in order, without a sort.
    area.migration("accounts-0005-date-index-ids", R"SQL(
DROP INDEX game_accounts_created;
CREATE INDEX game_accounts_created ON game_accounts (tenant_id, created_at, id);
DROP INDEX game_accounts_game_created;
CREATE INDEX game_accounts_game_created ON game_accounts (tenant_id, game_id, created_at, id);
)SQL");
    // Every sortable column of the inventory table answers its first page from an index.
    area.migration("accounts-0006-sort-indexes", R"SQL(
CREATE INDEX game_accounts_sort_acquired ON game_accounts (tenant_id, acquired_at, id);
CREATE INDEX game_accounts_sort_updated ON game_accounts (tenant_id, updated_at, id);
CREATE INDEX game_accounts_sort_number ON game_accounts (tenant_id, number_seq, id);
CREATE INDEX game_accounts_sort_status ON game_accounts (tenant_id, status, id);
CREATE INDEX game_accounts_sort_account_status ON game_accounts (tenant_id, account_status, id);
CREATE INDEX game_accounts_sort_real_name ON game_accounts (tenant_id, real_name_status, id);
)SQL");
    // Imports: one running commit per tenant (the partial unique index), the record a retried
    // commit answers from, and which account each source number went into.
    area.migration("accounts-0007-import-runs", R"SQL(
CREATE TABLE account_import_runs (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  source TEXT NOT NULL,
  file_name TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  counts TEXT NOT NULL DEFAULT '{}',
  total_rows BIGINT NOT NULL DEFAULT 0,
  message TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  heartbeat_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE UNIQUE INDEX account_import_runs_running ON account_import_runs (tenant_id) WHERE state = 'running';
CREATE INDEX account_import_runs_fingerprint ON account_import_runs (tenant_id, user_id, fingerprint);
CREATE TABLE account_import_refs (
  tenant_id TEXT NOT NULL,
  source TEXT NOT NULL,
  number TEXT NOT NULL,
  account_id TEXT NOT NULL,
  run_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX account_import_refs_key ON account_import_refs (tenant_id, source, number);
)SQL");
}

}  // namespace orv::accounts
