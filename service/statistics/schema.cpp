// The statistics area's tables: when each account was in stock and on sale
// (`stat_spans`), the accounts whose spans were built (`stat_span_accounts`, what the
// backfill works through), the closing holdings of each business day
// (`stat_daily_holdings`) and the tenant's statistics version, raised by triggers on
// every table the figures are read from besides the accounts (those raise the
// account data version).
#include "statistics/statistics.hpp"

#include <string>

namespace orv::statistics {
namespace {

constexpr const char* kSchema = R"SQL(
CREATE TABLE stat_spans (
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT
);
CREATE INDEX stat_spans_started ON stat_spans (tenant_id, kind, started_at);
CREATE INDEX stat_spans_ended ON stat_spans (tenant_id, kind, ended_at);
CREATE INDEX stat_spans_account ON stat_spans (account_id);
CREATE TABLE stat_span_accounts (
  account_id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL
);
CREATE TABLE stat_daily_holdings (
  tenant_id TEXT NOT NULL,
  day TEXT NOT NULL,
  game_id TEXT NOT NULL,
  recovery_employee_id TEXT NOT NULL,
  stock_count BIGINT NOT NULL,
  stock_cost_cents BIGINT NOT NULL,
  cost_known_count BIGINT NOT NULL,
  listed_value_cents BIGINT NOT NULL,
  listed_count BIGINT NOT NULL
);
CREATE UNIQUE INDEX stat_daily_holdings_key ON stat_daily_holdings (tenant_id, day, game_id, recovery_employee_id);
CREATE TABLE stat_versions (tenant_id TEXT PRIMARY KEY, version BIGINT NOT NULL);
CREATE INDEX account_sales_refunded ON account_sales (tenant_id, completed_at) WHERE refunded_cents > 0;
CREATE INDEX after_sale_orders_handled ON after_sale_orders (tenant_id, handled_at);
CREATE INDEX account_changes_tenant_field ON account_changes (tenant_id, field, created_at);
)SQL";

// Tables whose writes change a figure; the accounts and listings raise the account data version.
constexpr const char* kVersionTables[] = {"account_sales",       "after_sale_orders", "settlements",    "stat_spans",
                                          "stat_daily_holdings", "channel_accounts",  "account_changes"};

std::string sqlite_version_triggers() {
    std::string sql;
    for (const char* table : kVersionTables)
        for (const auto& [event, row] : {std::pair{"INSERT", "NEW"}, {"UPDATE", "NEW"}, {"DELETE", "OLD"}})
            sql += std::string("CREATE TRIGGER ") + table + "_stat_version_" + event + " AFTER " + event + " ON " +
                   table + " BEGIN INSERT INTO stat_versions (tenant_id, version) VALUES (" + row +
                   ".tenant_id, 1) ON CONFLICT (tenant_id) DO UPDATE SET version = version + 1; END;\n";
    return sql;
}

std::string pg_version_triggers() {
    // Raised once per transaction and tenant, at commit (deferred), like the account data version.
    std::string sql =
        "CREATE FUNCTION stat_version_raise() RETURNS trigger LANGUAGE plpgsql AS $$\n"
        "DECLARE\n"
        "  t TEXT := CASE WHEN TG_OP = 'DELETE' THEN OLD.tenant_id ELSE NEW.tenant_id END;\n"
        "BEGIN\n"
        "  IF COALESCE(current_setting('orv.stat_version_raised', true), '') = t THEN RETURN NULL; END IF;\n"
        "  INSERT INTO stat_versions (tenant_id, version) VALUES (t, 1)\n"
        "    ON CONFLICT (tenant_id) DO UPDATE SET version = stat_versions.version + 1;\n"
        "  PERFORM set_config('orv.stat_version_raised', t, true);\n"
        "  RETURN NULL;\n"
        "END $$;\n";
    for (const char* table : kVersionTables)
        sql += std::string("CREATE CONSTRAINT TRIGGER ") + table +
               "_stat_version AFTER INSERT OR UPDATE OR DELETE ON " + table +
               " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION stat_version_raise();\n";
    return sql;
}

}  // namespace

void register_schema(svc::Area& a) {
    a.migration("statistics-0001-spans-and-holdings", kSchema);
    a.migration("statistics-0002-version-triggers", sqlite_version_triggers(), pg_version_triggers());
}

}  // namespace orv::statistics
