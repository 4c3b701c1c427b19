// The trading area's tables: the listing record's columns, the sales (one row
// per sale, which is also the sales order), settlements of recovery and sales
// orders, and after-sale orders. Portable SQL for SQLite and PostgreSQL.
#include "trading/trading.hpp"

namespace orv::trading {

// Registers two migrations. The first widens the existing account_listings table: its NOT NULL
// columns carry defaults because rows already there need a value, so old listings become kind
// 'store' at version 1. Columns without a default, such as listed_at or failures, stay NULL on
// those rows. The UPDATE has to follow the ALTER that adds withdraw_reason, and copies the reason
// just for listings that have a withdrawn_at; others keep an empty one.
void register_schema(svc::Area& a) {
    // The listing record: store_id, platform_views and platform_favorites came with the stores.
    // The withdrawal reason written so far lives in `reason`; it is carried over.
    a.migration("trading-0001-listing-record", R"SQL(
ALTER TABLE account_listings ADD COLUMN kind TEXT NOT NULL DEFAULT 'store';
ALTER TABLE account_listings ADD COLUMN external_url TEXT NOT NULL DEFAULT '';
ALTER TABLE account_listings ADD COLUMN publish_step TEXT NOT NULL DEFAULT '';
ALTER TABLE account_listings ADD COLUMN publish_watch TEXT;
ALTER TABLE account_listings ADD COLUMN platform_can_auth INTEGER;
ALTER TABLE account_listings ADD COLUMN auth TEXT;
ALTER TABLE account_listings ADD COLUMN submitted_at TEXT;
ALTER TABLE account_listings ADD COLUMN listed_at TEXT;
ALTER TABLE account_listings ADD COLUMN renovated_at TEXT;
ALTER TABLE account_listings ADD COLUMN withdraw_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE account_listings ADD COLUMN delist_failed_at TEXT;
ALTER TABLE account_listings ADD COLUMN result_at TEXT;
ALTER TABLE account_listings ADD COLUMN push_error TEXT NOT NULL DEFAULT '';
ALTER TABLE account_listings ADD COLUMN reject_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE account_listings ADD COLUMN relist_error TEXT NOT NULL DEFAULT '';
ALTER TABLE account_listings ADD COLUMN sync_error TEXT NOT NULL DEFAULT '';
ALTER TABLE account_listings ADD COLUMN platform_message TEXT NOT NULL DEFAULT '';
ALTER TABLE account_listings ADD COLUMN delist_error TEXT NOT NULL DEFAULT '';
ALTER TABLE account_listings ADD COLUMN last_failure TEXT;
ALTER TABLE account_listings ADD COLUMN failures TEXT;
ALTER TABLE account_listings ADD COLUMN updated_at TEXT;
ALTER TABLE account_listings ADD COLUMN version BIGINT NOT NULL DEFAULT 1;
UPDATE account_listings SET withdraw_reason = reason WHERE withdrawn_at IS NOT NULL;
CREATE INDEX account_listings_store_account ON account_listings (tenant_id, store_id, account_id);
CREATE INDEX account_listings_account_withdrawn ON account_listings (tenant_id, account_id, withdrawn_at);
)SQL");
    // Amounts are whole cents. In account_sales a NULL price or fee means none was entered; the
    // payable rule counts missing fees as 0 but needs a price. paid_cents is the running sum that
    // settling raises, with one settlements row per payment. There, kind tells what order_id
    // points to: an account for 'recovery', a sale for 'sales'. An account may have several sales,
    // as no index is unique. account_sales_sold fits the list's order within a tenant.
    // recovery_paid_cents starts at 0, so existing accounts count as unpaid.
    a.migration("trading-0002-sales", R"SQL(
CREATE TABLE account_sales (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  listing_id TEXT NOT NULL DEFAULT '',
  store_id TEXT NOT NULL DEFAULT '',
  channel_id TEXT NOT NULL DEFAULT '',
  channel_name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '处理中',
  sale_cents BIGINT,
  price_status TEXT NOT NULL DEFAULT '',
  order_no TEXT NOT NULL DEFAULT '',
  order_notes TEXT NOT NULL DEFAULT '',
  payment_method TEXT NOT NULL DEFAULT '',
  buyer_contact TEXT NOT NULL DEFAULT '',
  selection_code TEXT NOT NULL DEFAULT '',
  selection_entry_name TEXT NOT NULL DEFAULT '',
  installment INTEGER NOT NULL DEFAULT 0,
  platform_fee_cents BIGINT,
  consignment_fee_cents BIGINT,
  insured INTEGER NOT NULL DEFAULT 0,
  insurance_payer TEXT NOT NULL DEFAULT '',
  insurance_fee_cents BIGINT,
  receipt_screenshot_id TEXT NOT NULL DEFAULT '',
  refunded_cents BIGINT NOT NULL DEFAULT 0,
  refunds TEXT NOT NULL DEFAULT '[]',
  compensation_cents BIGINT NOT NULL DEFAULT 0,
  paid_cents BIGINT NOT NULL DEFAULT 0,
  settle_status TEXT NOT NULL DEFAULT '',
  cancel_reason TEXT NOT NULL DEFAULT '',
  operator_id TEXT NOT NULL DEFAULT '',
  operator_name TEXT NOT NULL DEFAULT '',
  sold_at TEXT NOT NULL,
  completed_at TEXT,
  canceled_at TEXT,
  returned_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  version BIGINT NOT NULL DEFAULT 1
);
CREATE INDEX account_sales_status ON account_sales (tenant_id, status, sold_at, id);
CREATE INDEX account_sales_completed ON account_sales (tenant_id, completed_at, id);
CREATE INDEX account_sales_listing ON account_sales (tenant_id, listing_id);
CREATE INDEX account_sales_account ON account_sales (tenant_id, account_id);
CREATE INDEX account_sales_sold ON account_sales (tenant_id, sold_at, id);
CREATE TABLE settlements (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  order_id TEXT NOT NULL,
  amount_cents BIGINT NOT NULL,
  by_id TEXT NOT NULL DEFAULT '',
  by_name TEXT NOT NULL DEFAULT '',
  at TEXT NOT NULL,
  notes TEXT NOT NULL DEFAULT '',
  idempotency_ref TEXT NOT NULL DEFAULT ''
);
CREATE INDEX settlements_order ON settlements (tenant_id, kind, order_id, at);
CREATE TABLE after_sale_orders (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  type TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT '未处理',
  pre_status TEXT NOT NULL DEFAULT '',
  reason_id TEXT NOT NULL DEFAULT '',
  reason_label TEXT NOT NULL DEFAULT '',
  sale_id TEXT NOT NULL DEFAULT '',
  plan TEXT NOT NULL DEFAULT '',
  refund_cents BIGINT,
  compensation_cents BIGINT,
  notes TEXT NOT NULL DEFAULT '',
  handle_notes TEXT NOT NULL DEFAULT '',
  cancel_reason TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL DEFAULT '',
  created_by_name TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  handler_id TEXT NOT NULL DEFAULT '',
  handler_name TEXT NOT NULL DEFAULT '',
  handled_at TEXT,
  updated_at TEXT NOT NULL,
  version BIGINT NOT NULL DEFAULT 1
);
CREATE INDEX after_sale_orders_status ON after_sale_orders (tenant_id, status, created_at, id);
CREATE INDEX after_sale_orders_account ON after_sale_orders (tenant_id, account_id);
CREATE INDEX after_sale_orders_created ON after_sale_orders (tenant_id, created_at, id);
ALTER TABLE game_accounts ADD COLUMN recovery_paid_cents BIGINT NOT NULL DEFAULT 0;
)SQL");
}

}  // namespace orv::trading
