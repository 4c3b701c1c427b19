// Tables of the selection page, its entries, codes and visit counters.
#include "selection/selection.hpp"

namespace orv::selection {

// Defines the selection page's storage as three migrations, then ties unique index names to the
// messages for their conflicts. The first migration creates the tables, the second links
// account_sales to an entry, and the third adds an insert trigger that copies each new selection
// code, lower-cased, into account_search_terms. The trigger comes in two SQL forms, one in SQLite
// syntax and one as a PostgreSQL plpgsql function with its trigger. The later steps touch
// account_sales and account_search_terms, which are not created here, so the area registers itself
// after accounts, catalog and trading.
void register_schema(svc::Area& a) {
    // Every table carries tenant_id, and apart from selection_entries, which is keyed by id, it
    // leads each primary key. The defaults on selection_pages matter: the first save inserts just
    // the tenant, code and two timestamps, so the other NOT NULL columns need a value until the
    // update that follows. In selection_codes the default link is stored as an empty entry_id
    // rather than NULL, because SQL unique indexes by default treat NULLs as distinct and would
    // then allow several codes for one account on that link.
    a.migration("selection-0001-tables", R"SQL(
CREATE TABLE selection_pages (
  tenant_id TEXT PRIMARY KEY,
  code TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  shop_name TEXT NOT NULL DEFAULT '',
  banner_title TEXT NOT NULL DEFAULT '',
  banner_subtitle TEXT NOT NULL DEFAULT '',
  banner_sha TEXT NOT NULL DEFAULT '',
  notice TEXT,
  contacts TEXT NOT NULL DEFAULT '[]',
  game_ids TEXT NOT NULL DEFAULT '[]',
  statuses TEXT NOT NULL DEFAULT '[]',
  sold_mode TEXT NOT NULL DEFAULT 'grey',
  price_mode TEXT NOT NULL DEFAULT 'show',
  card_attrs TEXT NOT NULL DEFAULT '{}',
  visitors BIGINT NOT NULL DEFAULT 0,
  version BIGINT NOT NULL DEFAULT 1,
  entries_version BIGINT NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  updated_by TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX selection_pages_code ON selection_pages (code);
CREATE TABLE selection_images (
  tenant_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  byte_size BIGINT NOT NULL,
  data TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, sha256)
);
CREATE TABLE selection_entries (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  name TEXT NOT NULL,
  access_code TEXT NOT NULL,
  rate BIGINT NOT NULL,
  game_ids TEXT NOT NULL DEFAULT '[]',
  default_game_id TEXT NOT NULL DEFAULT '',
  position BIGINT NOT NULL DEFAULT 0,
  deleted_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX selection_entries_code ON selection_entries (tenant_id, access_code);
CREATE TABLE selection_codes (
  tenant_id TEXT NOT NULL,
  code TEXT NOT NULL,
  account_id TEXT NOT NULL,
  entry_id TEXT NOT NULL DEFAULT '',
  copies BIGINT NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_copied_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, code)
);
CREATE UNIQUE INDEX selection_codes_account ON selection_codes (tenant_id, account_id, entry_id);
CREATE TABLE selection_visit_days (
  tenant_id TEXT NOT NULL,
  day TEXT NOT NULL,
  entry_id TEXT NOT NULL,
  visits BIGINT NOT NULL DEFAULT 0,
  list_views BIGINT NOT NULL DEFAULT 0,
  detail_views BIGINT NOT NULL DEFAULT 0,
  copies BIGINT NOT NULL DEFAULT 0,
  last_at TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (tenant_id, day, entry_id)
);
CREATE TABLE selection_visitors (
  tenant_id TEXT NOT NULL,
  visitor_hash TEXT NOT NULL,
  first_at TEXT NOT NULL,
  last_at TEXT NOT NULL,
  PRIMARY KEY (tenant_id, visitor_hash)
);
CREATE TABLE selection_account_stats (
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  entry_id TEXT NOT NULL,
  views BIGINT NOT NULL DEFAULT 0,
  copies BIGINT NOT NULL DEFAULT 0,
  visitors BIGINT NOT NULL DEFAULT 0,
  today_day TEXT NOT NULL DEFAULT '',
  today_views BIGINT NOT NULL DEFAULT 0,
  last_at TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (tenant_id, account_id, entry_id)
);
CREATE INDEX selection_account_stats_views ON selection_account_stats (tenant_id, entry_id, views);
CREATE TABLE selection_account_visitors (
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  visitor_hash TEXT NOT NULL,
  PRIMARY KEY (tenant_id, account_id, visitor_hash)
);
CREATE TABLE selection_search_terms (
  tenant_id TEXT NOT NULL,
  game_id TEXT NOT NULL,
  term TEXT NOT NULL,
  count BIGINT NOT NULL DEFAULT 0,
  last_at TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (tenant_id, game_id, term)
);
CREATE TABLE selection_search_days (
  tenant_id TEXT NOT NULL,
  game_id TEXT NOT NULL,
  term TEXT NOT NULL,
  day TEXT NOT NULL,
  count BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (tenant_id, game_id, term, day)
);
)SQL");
    // Sales keep the entry a buyer's code came through (renames follow, deletions show as such).
    a.migration("selection-0002-sales-entry", R"SQL(
ALTER TABLE account_sales ADD COLUMN selection_entry_id TEXT;
CREATE INDEX account_sales_selection_entry ON account_sales (tenant_id, selection_entry_id);
)SQL");
    // A copied code finds its account in the global search too.
    a.migration("selection-0003-code-search-terms",
                R"SQL(
CREATE TRIGGER selection_codes_search AFTER INSERT ON selection_codes BEGIN
  INSERT INTO account_search_terms (tenant_id, term, account_id, field)
  VALUES (NEW.tenant_id, LOWER(NEW.code), NEW.account_id, 'selectionCode');
END;
)SQL",
                R"SQL(
CREATE FUNCTION selection_code_search_term() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO account_search_terms (tenant_id, term, account_id, field)
  VALUES (NEW.tenant_id, LOWER(NEW.code), NEW.account_id, 'selectionCode');
  RETURN NULL;
END $$;
CREATE TRIGGER selection_codes_search AFTER INSERT ON selection_codes FOR EACH ROW
  EXECUTE FUNCTION selection_code_search_term();
)SQL");
    // Page codes are unique across tenants, because load_page_by_code finds a page by its code
    // alone. unused_page_code looks before it picks, but two saves at once can still choose the
    // same code, and then this index decides.
    a.unique("selection_pages_code", "选号页编码冲突，请重试");
    // Unique per tenant, so two tenants may hold the same access code. The index has no condition
    // on deleted_at, so a row marked deleted still occupies its code.
    a.unique("selection_entries_code", "访问码冲突，请重试");
    // One code per account and entry within a tenant. The name must match the index in the
    // migration above.
    a.unique("selection_codes_account", "选号编码冲突，请重试");
}

}  // namespace orv::selection
