#include "accounts/list_totals.hpp"

#include "accounts/account_rules.hpp"

#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace orv::accounts {

namespace json = boost::json;

namespace {

// Every change to a tenant's accounts, listings, pictures or attribute values
// raises the tenant's data version in the same transaction, whichever code makes
// it. On PostgreSQL the raise runs at commit (a deferred trigger), after the
// transaction has taken all its row locks, so that writers of one tenant queue
// on the version row without deadlocking each other.
constexpr const char* kVersionTables[] = {"game_accounts", "account_listings", "account_screenshots",
                                          "account_attribute_values"};

std::string sqlite_version_schema() {
    std::string sql = "CREATE TABLE account_data_versions (tenant_id TEXT PRIMARY KEY, version BIGINT NOT NULL);\n";
    for (const char* table : kVersionTables) {
        for (const auto& [event, row] : {std::pair{"INSERT", "NEW"}, {"UPDATE", "NEW"}, {"DELETE", "OLD"}}) {
            sql += std::string("CREATE TRIGGER ") + table + "_version_" + event + " AFTER " + event + " ON " + table +
                   " BEGIN INSERT INTO account_data_versions (tenant_id, version) VALUES (" + row +
                   ".tenant_id, 1) ON CONFLICT (tenant_id) DO UPDATE SET version = version + 1; END;\n";
        }
    }
    return sql;
}

std::string pg_version_schema() {
    // A transaction raises each tenant's version once: further rows of the same
    // transaction and tenant only look at a transaction-local setting, so that an
    // import of many rows stays cheap.
    std::string sql =
        "CREATE TABLE account_data_versions (tenant_id TEXT PRIMARY KEY, version BIGINT NOT NULL);\n"
        "CREATE FUNCTION account_data_version_raise() RETURNS trigger LANGUAGE plpgsql AS $$\n"
        "DECLARE\n"
        "  t TEXT := CASE WHEN TG_OP = 'DELETE' THEN OLD.tenant_id ELSE NEW.tenant_id END;\n"
        "BEGIN\n"
        "  IF COALESCE(current_setting('orv.account_data_raised', true), '') = t THEN RETURN NULL; END IF;\n"
        "  INSERT INTO account_data_versions (tenant_id, version) VALUES (t, 1)\n"
        "    ON CONFLICT (tenant_id) DO UPDATE SET version = account_data_versions.version + 1;\n"
        "  PERFORM set_config('orv.account_data_raised', t, true);\n"
        "  RETURN NULL;\n"
        "END $$;\n";
    for (const char* table : kVersionTables)
        sql += std::string("CREATE CONSTRAINT TRIGGER ") + table + "_version AFTER INSERT OR UPDATE OR DELETE ON " +
               table + " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION account_data_version_raise();\n";
    return sql;
}

// Sums of one (status, account status) group of the filtered set.
struct Group {
    std::string status, account_status;
    bool status_null = false, account_status_null = false;
    long long count = 0, cost = 0, selling = 0, profit = 0, covered = 0, stock_since_sum = 0, stock_rows = 0;
};

struct Entry {
    long long data_version = 0, catalog_version = 0;
    std::vector<Group> groups;
    json::array online;
};

std::mutex cache_mu;
std::unordered_map<std::string, std::shared_ptr<const Entry>> cache;
// Figures being computed: a second request for the same filter and versions waits
// for the first instead of reading the same rows again.
struct Pending {
    long long data_version = 0, catalog_version = 0;
    std::shared_future<std::shared_ptr<const Entry>> result;
};
std::unordered_map<std::string, Pending> pending;
constexpr std::size_t kCacheEntries = 4096;

std::string cache_key(const ListContext& lc, const ListQuery& q) {
    std::string key = lc.tenant_id;
    key += '\x1f';
    key += lc.has_cost ? '1' : '0';
    key += q.where;
    for (const auto& b : q.binds) {
        key += '\x1f';
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    key += 's';
                    key += v;
                } else if constexpr (std::is_same_v<T, long long>) {
                    key += 'i' + std::to_string(v);
                } else {
                    char buf[32];
                    std::snprintf(buf, sizeof buf, "d%.17g", v);
                    key += buf;
                }
            },
            b);
    }
    return key;
}

std::shared_ptr<const Entry> compute(svc::Tx& tx, const std::string& tenant, const ListQuery& q,
                                     const std::vector<svc::Param>& binds, long long data_version,
                                     long long catalog_version) {
    auto e = std::make_shared<Entry>();
    e->data_version = data_version;
    e->catalog_version = catalog_version;
    // Grouped by the two status columns only: which group counts as stock, and in
    // which list category, is decided here rather than once per row in SQL.
    for (const auto& r : tx.query("SELECT a.status, a.account_status, COUNT(*),"
                                  " CAST(COALESCE(SUM(a.cost_cents), 0) AS BIGINT),"
                                  " CAST(COALESCE(SUM(a.selling_cents), 0) AS BIGINT),"
                                  " CAST(COALESCE(SUM(a.selling_cents - a.cost_cents), 0) AS BIGINT),"
                                  " COUNT(a.selling_cents - a.cost_cents),"
                                  " CAST(COALESCE(SUM(a.stock_since), 0) AS BIGINT),"
                                  " COUNT(a.stock_since)"
                                  " FROM game_accounts a WHERE " +
                                      q.where + " GROUP BY a.status, a.account_status",
                                  binds)) {
        Group g;
        g.status = r.str(0);
        g.status_null = r.null(0);
        g.account_status = r.str(1);
        g.account_status_null = r.null(1);
        g.count = r.i64(2);
        g.cost = r.i64(3);
        g.selling = r.i64(4);
        g.profit = r.i64(5);
        g.covered = r.i64(6);
        g.stock_since_sum = r.i64(7);
        g.stock_rows = r.i64(8);
        e->groups.push_back(std::move(g));
    }
    // Driven by the tenant's approved listings, each checked against the filter.
    std::vector<svc::Param> online_params{tenant};
    online_params.insert(online_params.end(), binds.begin(), binds.end());
    for (const auto& o : tx.query("SELECT l.channel_id, MAX(l.channel_name), COUNT(DISTINCT l.account_id) FROM "
                                  "account_listings l WHERE l.tenant_id = ? AND l.review_result = '审核通过' AND "
                                  "l.withdrawn_at IS NULL AND EXISTS (SELECT 1 FROM game_accounts a WHERE a.id = "
                                  "l.account_id AND " +
                                      q.where + ") GROUP BY l.channel_id ORDER BY l.channel_id",
                                  online_params))
        e->online.push_back(json::object{{"channelId", o.str(0)}, {"channelName", o.str(1)}, {"count", o.i64(2)}});
    return e;
}

}  // namespace

void register_data_version(svc::Area& area) {
    area.migration("accounts-0004-data-version", sqlite_version_schema(), pg_version_schema());
}

json::object list_totals(svc::Tx& tx, const ListContext& lc, const ListQuery& q, const std::vector<svc::Param>& binds) {
    // The versions are read before the data: an entry may hold data newer than its
    // versions, never older, and the next versions replace it.
    auto v = tx.query_one(
        "SELECT (SELECT version FROM account_data_versions WHERE tenant_id = ?),"
        " (SELECT version FROM catalog_state WHERE name = 'catalog')",
        {lc.tenant_id});
    const long long data_version = v ? v->i64(0) : 0;
    const long long catalog_version = v ? v->i64(1) : 0;
    const std::string key = cache_key(lc, q);
    std::shared_ptr<const Entry> e;
    std::shared_future<std::shared_ptr<const Entry>> other;
    std::promise<std::shared_ptr<const Entry>> mine;
    bool computing = false;
    {
        std::lock_guard lock(cache_mu);
        if (auto it = cache.find(key); it != cache.end() && it->second->data_version == data_version &&
                                       it->second->catalog_version == catalog_version) {
            e = it->second;
        } else if (auto p = pending.find(key); p != pending.end() && p->second.data_version == data_version &&
                                               p->second.catalog_version == catalog_version) {
            other = p->second.result;
        } else if (p == pending.end()) {
            pending[key] = Pending{data_version, catalog_version, mine.get_future().share()};
            computing = true;
        }
    }
    if (other.valid()) {
        try {
            e = other.get();
        } catch (...) {
            // The first request failed; this one reads the figures itself.
        }
    }
    if (!e && !computing) e = compute(tx, lc.tenant_id, q, binds, data_version, catalog_version);
    if (computing) {
        try {
            e = compute(tx, lc.tenant_id, q, binds, data_version, catalog_version);
        } catch (...) {
            {
                std::lock_guard lock(cache_mu);
                pending.erase(key);
            }
            mine.set_exception(std::current_exception());
            throw;
        }
        {
            std::lock_guard lock(cache_mu);
            if (cache.size() >= kCacheEntries) cache.clear();
            cache[key] = e;
            pending.erase(key);
        }
        mine.set_value(e);
    }

    // Effective stock: neither void nor sold. List category: the account status when
    // it is a problem or void, else the flow status.
    long long total = 0, cost = 0, selling = 0, profit = 0, covered = 0, stock_rows = 0, stock_seconds = 0;
    std::map<std::string, long long> per_category;
    for (const auto& g : e->groups) {
        total += g.count;
        const bool problem_or_void =
            !g.account_status_null && (g.account_status == kProblem || g.account_status == kVoid);
        if (problem_or_void)
            per_category[g.account_status] += g.count;
        else if (!g.status_null)
            per_category[g.status] += g.count;
        const bool effective =
            !g.status_null && !g.account_status_null && g.account_status != kVoid && g.status != kSold;
        if (!effective) continue;
        cost += g.cost;
        selling += g.selling;
        profit += g.profit;
        covered += g.covered;
        stock_rows += g.stock_rows;
        stock_seconds += lc.now_seconds * g.stock_rows - g.stock_since_sum;
    }

    json::object stats;
    json::array statuses;
    for (const auto& word : list_categories())
        if (auto it = per_category.find(word); it != per_category.end() && it->second > 0)
            statuses.push_back(json::object{{"status", word}, {"count", it->second}});
    stats["statuses"] = std::move(statuses);
    stats["online"] = e->online;
    // Average time in stock, in days (not rounded to whole days per account).
    if (stock_rows == 0)
        stats["avgStockDays"] = nullptr;
    else
        stats["avgStockDays"] =
            std::round(static_cast<double>(stock_seconds) / static_cast<double>(stock_rows) / 86400.0 * 10) / 10;
    if (lc.has_cost) stats["expectedProfit"] = format_money(profit);
    stats["profitCovered"] = lc.has_cost ? covered : 0;

    return json::object{{"total", total},
                        {"totalCost", lc.has_cost ? format_money(cost) : "0.00"},
                        {"totalSellingPrice", format_money(selling)},
                        {"stats", std::move(stats)}};
}

}  // namespace orv::accounts
