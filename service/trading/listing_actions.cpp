// Actions on one listing of an account: POST
// "/game-accounts/{id}/listings/{listingId}/actions/{action}". Delist and relist
// queue a task item (never a second open one of the same kind); the others
// talk to the platform through the store's login.
#include "core/rows.hpp"
#include "stores/stores.hpp"
#include "tasks/engine.hpp"
#include "trading/distrib.hpp"
#include "trading/trading.hpp"

#include <fmt/format.h>

namespace orv::trading {

namespace {

namespace tasks = orv::tasks_area;

// The login name stands in when no display name is set, so a task's created_by_name is blank only
// if both are.
std::string display_name(Ctx& c) {
    const auto& id = c.identity();
    return id.display_name.empty() ? id.username : id.display_name;
}

// Both queries carry the tenant, so another tenant's account or listing gives the same not-found
// answer as a missing one. The account is checked first to give it its own message. The final
// dereference relies on svc::not_found not returning.
Row load_listing(Tx& tx, const std::string& tenant, const std::string& account_id, const std::string& listing_id) {
    if (!tx.query_one("SELECT 1 FROM game_accounts WHERE id = ? AND tenant_id = ?", {account_id, tenant}))
        svc::not_found("账号不存在或已被删除");
    auto l = tx.query_one("SELECT * FROM account_listings WHERE id = ? AND tenant_id = ? AND account_id = ?",
                          {listing_id, tenant, account_id});
    if (!l) svc::not_found("店铺记录不存在");
    return *l;
}

}  // namespace

// Reads the row again instead of taking the caller's, so the answer shows what the action wrote in
// this transaction. The listing must exist, since the row is dereferenced unchecked. Of several
// sales the one with the latest created_at is attached.
json::object listing_answer(Tx& tx, const std::string& tenant, const std::string& listing_id) {
    auto l = tx.query_one("SELECT * FROM account_listings WHERE id = ? AND tenant_id = ?", {listing_id, tenant});
    auto s = tx.query_one(
        "SELECT * FROM account_sales WHERE tenant_id = ? AND listing_id = ? ORDER BY created_at DESC LIMIT 1",
        {tenant, listing_id});
    if (!s) return listing_json(*l, nullptr);
    auto cost = tx.query_one("SELECT cost_cents FROM game_accounts WHERE id = ?", {l->str("account_id")});
    json::object sale = sale_json(*s, cost && !cost->null(0) ? std::optional(cost->i64(0)) : std::nullopt, false);
    return listing_json(*l, &sale);
}

// Both are defined in listing_auth.cpp. They stand outside the unnamed namespace because they need
// external linkage, and a changed signature must be changed in both places.
json::object listing_auth_action(Ctx& c, const Row& l, const std::string& action);
json::object sync_listing_images(Ctx& c, const Row& l);

namespace {

// Builds a task with exactly one store and one item. When create_task reports zero items, the
// request ends in a conflict, so the caller never gets a success with nothing queued.
void queue_item(Ctx& c, const Row& l, const char* type, const std::string& mode, const std::string& reason) {
    tasks::NewTask t;
    t.tenant_id = c.tenant();
    t.type = type;
    t.created_by = c.identity().actor_id;
    t.created_by_name = display_name(c);
    t.created_by_username = c.identity().username;
    t.stores.push_back({l.str("store_id"), {{l.str("account_id"), l.str("id"), mode, reason}}});
    auto created = tasks::create_task(c.tx(), t);
    if (created.items == 0) svc::conflict("店铺已停用，不能操作");
}

Reply delist(Ctx& c, const Row& l) {
    auto& tx = c.tx();
    auto a = tx.query_one("SELECT status, sale_listing_id FROM game_accounts WHERE id = ?", {l.str("account_id")});
    std::string status = a ? a->str(0) : std::string();
    bool live = is_live_listing(l);
    // An account being sold through listing A may still have its live listing B taken down, but
    // not A itself. The row `a` is dereferenced only after its status matched, which needs a row.
    bool awaiting = live && status == "出售中" && a->str(1) != l.str("id");
    if (!(awaiting || (live && status == "已上架"))) svc::conflict("该店铺记录无需下架");
    // A delist already on its way is not doubled.
    if (tasks::has_open_item(tx, l.str("id"), "下架")) {
        c.unchanged();
        return listing_answer(tx, c.tenant(), l.str("id"));
    }
    // Without a platform product number there is nothing to take down remotely, so the listing is
    // closed here at once. after_listing_withdrawn looks for listings that are still live and
    // therefore has to run last.
    if (l.str("external_id").empty()) {
        tasks::cancel_listing_items(tx, l.str("id"), "单独下架");
        withdraw_listing(tx, l.str("id"), "单独下架");
        after_listing_withdrawn(tx, c.tenant(), l.str("account_id"));
    } else {
        queue_item(c, l, "下架", tasks::kModeDelist, "单独下架");
    }
    c.oplog(fmt::format("单独下架店铺记录 {}", l.str("external_code").empty() ? l.str("id") : l.str("external_code")));
    return listing_answer(tx, c.tenant(), l.str("id"));
}

Reply relist(Ctx& c, const Row& l) {
    auto& tx = c.tx();
    // Both fields are needed: this only retries a relisting that left an error on a withdrawn
    // listing. One withdrawn without such an error is refused.
    if (l.str("withdrawn_at").empty() || l.str("relist_error").empty()) svc::conflict("该店铺记录不能重新上架");
    if (tasks::has_open_item(tx, l.str("id"), "上架")) {
        c.unchanged();
        return listing_answer(tx, c.tenant(), l.str("id"));
    }
    auto store = stores::find_store(tx, c.tenant(), l.str("store_id"));
    if (!store || !store->usable()) svc::conflict("店铺已停用，不能上架");
    queue_item(c, l, "上架", tasks::kModeRelistOriginal, "");
    c.oplog(fmt::format("重新上架店铺记录 {}", l.str("external_code").empty() ? l.str("id") : l.str("external_code")));
    return listing_answer(tx, c.tenant(), l.str("id"));
}

Reply listing_action(Ctx& c) {
    std::string action = c.param("action");
    static const char* const kKnown[] = {"delist",      "relist",       "sync-images",    "auth",
                                         "auth-status", "auth-restart", "publish-recheck"};
    // The list must stay complete and strict, because listing_auth_action treats any name it does
    // not recognise as a scan-state poll.
    if (std::find(std::begin(kKnown), std::end(kKnown), action) == std::end(kKnown))
        svc::not_found("不支持的店铺记录操作");
    c.require(action == "delist" ? "account.listing-withdraw" : "account.listing-create");
    auto l = load_listing(c.tx(), c.tenant(), c.param("id"), c.param("listingId"));
    if (action == "delist") return delist(c, l);
    if (action == "relist") return relist(c, l);
    if (action == "sync-images") return sync_listing_images(c, l);
    return listing_auth_action(c, l, action);
}

}  // namespace

void register_listing_actions(svc::Area& a) {
    // The route admits holders of either permission; listing_action then demands the one that fits
    // the action.
    a.post("/game-accounts/{id}/listings/{listingId}/actions/{action}", listing_action)
        .any({"account.listing-create", "account.listing-withdraw"})
        .tenant()
        .idempotent();
}

}  // namespace orv::trading
