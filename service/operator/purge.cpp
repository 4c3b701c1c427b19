// The second stage of deleting a tenant: a resumable job removes every row of
// the tenant's business data in small batches, keeps the operation log, and
// ends with the tenants row and a completion row in the operation log.
//
// The tables are found in the schema at each run (every table with a
// `tenant_id` column), so a table added later is covered without a list to
// keep. Data keyed otherwise comes from the areas' on_tenant_purge hooks. One
// instance works on a tenant at a time: it claims the row for a short while and
// renews the claim with every batch, so a crash or a restart resumes the work.
#include "core/internal.hpp"
#include "core/tenant_state.hpp"
#include "operator/operator.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace orv::operator_area {

using svc::Tx;

namespace {

constexpr long long kBatch = 5000;
constexpr auto kClaim = std::chrono::seconds(30);
constexpr auto kPause = std::chrono::milliseconds(20);

// Rows of these tables go in the last step, after the users they name.
const std::set<std::string> kMemberTables = {"memberships", "member_roles", "tenant_roles"};

std::string quoted(const std::string& ident) { return "\"" + ident + "\""; }

std::vector<std::string> tables_with_tenant_id(Tx& tx) {
    std::vector<std::string> out;
    std::vector<svc::Row> rows;
    if (tx.backend() == svc::Backend::sqlite)
        rows = tx.query(
            "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND EXISTS "
            "(SELECT 1 FROM pragma_table_info(m.name) p WHERE p.name = 'tenant_id') ORDER BY m.name");
    else
        rows = tx.query(
            "SELECT c.table_name FROM information_schema.columns c JOIN information_schema.tables t ON "
            "t.table_schema = c.table_schema AND t.table_name = c.table_name WHERE c.column_name = 'tenant_id' AND "
            "c.table_schema = current_schema() AND t.table_type = 'BASE TABLE' ORDER BY c.table_name");
    for (auto& r : rows) out.push_back(r.str(0));
    return out;
}

}  // namespace

// The tables the purge empties of a tenant's rows (tests read this list through the schema too).
std::vector<std::string> purge_tables(Tx& tx) {
    std::set<std::string> kept;
    for (auto& a : svc::app().areas)
        for (auto& t : a->kept_on_purge()) kept.insert(t);
    std::vector<std::string> out;
    for (auto& t : tables_with_tenant_id(tx))
        if (!kept.count(t) && !kMemberTables.count(t)) out.push_back(t);
    return out;
}

namespace {

bool renew_claim(Tx& tx, const std::string& id) {
    return tx.exec(
               "UPDATE tenants SET purge_claim_until = ? WHERE id = ? AND purge_claimed_by = ? AND "
               "purge_state = 'running'",
               {svc::iso_utc(svc::Clock::now() + kClaim), id, svc::app().instance_id}) == 1;
}

json::object progress_of(Tx& tx, const std::string& id) {
    auto r = tx.query_one("SELECT purge_progress FROM tenants WHERE id = ?", {id});
    boost::system::error_code ec;
    auto v = json::parse(r ? r->str(0) : "{}", ec);
    return !ec && v.is_object() ? v.as_object() : json::object();
}

long long delete_batch(Tx& tx, const std::string& table, const std::string& tenant_id) {
    std::string t = quoted(table);
    if (tx.backend() == svc::Backend::sqlite)
        return tx.exec(
            fmt::format("DELETE FROM {0} WHERE rowid IN (SELECT rowid FROM {0} WHERE tenant_id = ? LIMIT {1})", t,
                        kBatch),
            {tenant_id});
    return tx.exec(
        fmt::format("DELETE FROM {0} WHERE ctid = ANY (ARRAY(SELECT ctid FROM {0} WHERE tenant_id = ? LIMIT {1}))", t,
                    kBatch),
        {tenant_id});
}

// Works on one claimed tenant until it is gone; false when the claim was lost.
bool purge_one(svc::Database& db, const std::string& id) {
    std::vector<std::string> tables = db.read([&](Tx& tx) { return purge_tables(tx); });
    for (const auto& table : tables) {
        for (;;) {
            long long n = 0;
            bool mine = db.write([&](Tx& tx) {
                if (!renew_claim(tx, id)) return false;
                n = delete_batch(tx, table, id);
                if (n > 0) {
                    auto p = progress_of(tx, id);
                    long long before = p.contains(table) && p[table].is_int64() ? p[table].as_int64() : 0;
                    p[table] = before + n;
                    tx.exec("UPDATE tenants SET purge_progress = ? WHERE id = ?", {json::serialize(p), id});
                }
                return true;
            });
            if (!mine) return false;
            if (n < kBatch) break;
            std::this_thread::sleep_for(kPause);
        }
    }
    return db.write([&](Tx& tx) {
        if (!renew_claim(tx, id)) return false;
        auto t = tx.query_one("SELECT name, code, purge_requested_by FROM tenants WHERE id = ?", {id});
        if (!t) return false;
        long long total = 0;
        for (auto& [k, v] : progress_of(tx, id))
            if (v.is_int64()) total += v.as_int64();
        for (auto& a : svc::app().areas)
            for (auto& fn : a->tenant_purge_hooks()) total += fn(tx, id);
        // Users whose only membership was this tenant, who hold no platform role
        // and are not the super administrator, go with it; their sign-in names are free again.
        auto users = tx.query(
            "SELECT m.user_id FROM memberships m JOIN users u ON u.id = m.user_id WHERE m.tenant_id = ? AND "
            "u.is_super_admin = 0 AND NOT EXISTS (SELECT 1 FROM memberships o WHERE o.user_id = m.user_id AND "
            "o.tenant_id <> ?) AND NOT EXISTS (SELECT 1 FROM user_platform_roles r WHERE r.user_id = m.user_id)",
            {id, id});
        for (auto& u : users) {
            total += tx.exec("DELETE FROM sessions WHERE user_id = ?", {u.str(0)});
            total += tx.exec("DELETE FROM users WHERE id = ?", {u.str(0)});
        }
        for (const char* table : {"member_roles", "tenant_roles", "memberships"})
            total += tx.exec(fmt::format("DELETE FROM {} WHERE tenant_id = ?", table), {id});
        total += tx.exec("DELETE FROM tenants WHERE id = ?", {id});
        std::string by = t->str(2), by_name = by;
        if (auto u = tx.query_one("SELECT display_name, username FROM users WHERE id = ?", {by}))
            by_name = u->str(0).empty() ? u->str(1) : u->str(0);
        svc::write_oplog(tx, "platform", id, by, by_name,
                         fmt::format("彻底删除租户完成 {}（{}）：共删除 {} 行", t->str(0), t->str(1), total), "success",
                         "");
        svc::invalidate_identities(tx);
        return true;
    });
}

}  // namespace

// Runs every ordered purge that no other instance is working on.
void run_purges(svc::Database& db) {
    for (;;) {
        std::string now = svc::now_iso();
        auto claimed = db.write([&](Tx& tx) -> std::optional<std::string> {
            for (auto& r : tx.query("SELECT id FROM tenants WHERE purge_state IN ('queued', 'running') AND "
                                    "(purge_state = 'queued' OR purge_claim_until < ? OR purge_claimed_by = ?) "
                                    "ORDER BY purge_requested_at, id",
                                    {now, svc::app().instance_id})) {
                if (tx.exec(
                        "UPDATE tenants SET purge_state = 'running', purge_claimed_by = ?, purge_claim_until = ? "
                        "WHERE id = ? AND (purge_state = 'queued' OR purge_claim_until < ? OR purge_claimed_by = ?)",
                        {svc::app().instance_id, svc::iso_utc(svc::Clock::now() + kClaim), r.str(0), now,
                         svc::app().instance_id}) == 1)
                    return r.str(0);
            }
            return std::nullopt;
        });
        if (!claimed) return;
        try {
            purge_one(db, *claimed);
        } catch (const std::exception& e) {
            std::cerr << "tenant purge " << *claimed << " paused: " << e.what() << "\n";
            return;
        }
    }
}

void register_purge(svc::Area& a) { a.job("operator.tenant-purge", std::chrono::seconds(10), run_purges); }

}  // namespace orv::operator_area
