// Listing records: the AccountListing renderer, the listing rules and the list
// of stores that can take listings (GET /game-accounts/distribute).
#include "accounts/account_rules.hpp"
#include "accounts/account_store.hpp"
#include "stores/stores_area.hpp"
#include "trading/trading.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace orv::trading {

namespace {

// Columns rendered as text, by JSON key; left out when empty.
constexpr std::pair<const char*, const char*> kTextColumns[] = {
    {"storeId", "store_id"},           {"channelId", "channel_id"},
    {"channelName", "channel_name"},   {"storeName", "store_name"},
    {"externalId", "external_id"},     {"externalCode", "external_code"},
    {"externalUrl", "external_url"},   {"syncStatus", "state"},
    {"reviewResult", "review_result"}, {"publishStep", "publish_step"},
    {"listingPrice", "listing_price"}, {"platformPrice", "platform_price"},
    {"submittedAt", "submitted_at"},   {"listedAt", "listed_at"},
    {"renovatedAt", "renovated_at"},   {"lastSyncAt", "last_synced_at"},
    {"withdrawnAt", "withdrawn_at"},   {"delistFailedAt", "delist_failed_at"},
    {"resultAt", "result_at"},         {"createdAt", "created_at"},
    {"updatedAt", "updated_at"},       {"pushError", "push_error"},
    {"rejectReason", "reject_reason"}, {"relistError", "relist_error"},
    {"syncError", "sync_error"},       {"platformMessage", "platform_message"},
    {"delistError", "delist_error"},
};
// Columns holding JSON text. They are parsed and embedded as values, not as strings, and left out
// when they do not parse or hold null.
constexpr std::pair<const char*, const char*> kJsonColumns[] = {
    {"publishWatch", "publish_watch"},
    {"auth", "auth"},
    {"lastFailure", "last_failure"},
    {"failures", "failures"},
};

// Rows without a withdraw_reason fall back to the general `reason` column, but only once
// withdrawn. For a listing still up, `reason` is not taken for a withdrawal reason.
std::string withdraw_reason_of(const Row& l) {
    std::string w = l.str("withdraw_reason");
    if (w.empty() && !l.str("withdrawn_at").empty()) w = l.str("reason");
    return w;
}

Reply list_distribution_stores(Ctx& c) {
    json::array items;
    for (const auto& s : stores::list_stores(c.tx(), c.tenant())) {
        // Stores that cannot be used are dropped here, so the client is offered just the ones that
        // can take a listing. A store that store_json cannot render is left out without an error.
        if (!s.usable()) continue;
        if (auto o = stores::store_json(c.tx(), c.tenant(), s.id)) items.push_back(std::move(*o));
    }
    return json::object{{"items", std::move(items)}, {"scheduleMinLeadMinutes", kScheduleMinLeadMinutes}};
}

}  // namespace

// Needs a full account_listings row, since it reads columns by name. `sale` may be null and is
// copied, so the caller keeps ownership.
json::object listing_json(const Row& l, const json::object* sale) {
    json::object o;
    o["id"] = l.str("id");
    o["kind"] = l.str("kind").empty() ? "store" : l.str("kind");
    // Empty columns leave no key at all, so clients must treat a missing key as empty. A further
    // text column needs only an entry in the table.
    for (const auto& [key, col] : kTextColumns)
        if (auto v = l.str(col); !v.empty()) o[key] = std::move(v);
    if (auto w = withdraw_reason_of(l); !w.empty()) o["withdrawReason"] = w;
    for (const auto& [key, col] : kJsonColumns)
        if (auto v = accounts::parse_json(l.str(col)); v && !v->is_null()) o[key] = std::move(*v);
    // Three states are kept apart: null gives no key, while a stored false is sent as false.
    if (auto i = l.index("platform_can_auth"); !l.null(i)) o["platformCanAuth"] = l.boolean(i);
    // Zero views or favourites are left out, just like counts that were never read.
    if (l.i64("platform_views")) o["platformViews"] = l.i64("platform_views");
    if (l.i64("platform_favorites")) o["platformFavorites"] = l.i64("platform_favorites");
    o["version"] = l.i64("version");
    if (sale) o["sale"] = *sale;
    return o;
}

json::array account_listings_json(Tx& tx, const std::string& tenant, const std::string& account_id, bool has_cost) {
    auto a = tx.query_one("SELECT cost_cents FROM game_accounts WHERE id = ? AND tenant_id = ?", {account_id, tenant});
    std::optional<long long> cost = a ? opt_cents(*a, "cost_cents") : std::nullopt;
    std::map<std::string, json::object> newest;  // listing id -> its newest sale
    // Rows come oldest first and each overwrites the one before, so the last sale per listing
    // remains; equal sold_at values are settled by id. Sales on the 1st and the 3rd leave the one
    // of the 3rd.
    for (const auto& s : tx.query("SELECT * FROM account_sales WHERE tenant_id = ? AND account_id = ? ORDER BY "
                                  "sold_at, id",
                                  {tenant, account_id}))
        newest[s.str("listing_id")] = sale_json(s, cost, has_cost);
    json::array out;
    for (const auto& l : tx.query("SELECT * FROM account_listings WHERE tenant_id = ? AND account_id = ? ORDER BY "
                                  "created_at, id",
                                  {tenant, account_id})) {
        // The pointer goes into `newest`, which outlives the call; a listing without a sale gets
        // null and therefore no "sale" key.
        auto it = newest.find(l.str("id"));
        out.push_back(listing_json(l, it == newest.end() ? nullptr : &it->second));
    }
    return out;
}

// The platform state is deliberately not part of this test: a listing in 交易中 or 已出售 still counts
// as live. Delisting and after_listing_withdrawn both build on it.
bool is_live_listing(const Row& l) {
    return l.str("kind") != "selection" && l.str("withdrawn_at").empty() && l.str("review_result") != "审核被拒";
}

// Stricter than is_live_listing: the review must have passed, no delisting may have failed, and
// the state must not be in the list. An approved listing in 上架中 qualifies, the same one in 交易中
// does not, and an empty state passes.
bool is_sellable_listing(const Row& l) {
    static const char* const kUnsellable[] = {"下架中", "已下架", "已删除", "交易中", "已出售", "推送失败", "待推送"};
    if (l.str("kind") == "selection" || !l.str("withdrawn_at").empty()) return false;
    if (l.str("review_result") != "审核通过" || !l.str("delist_error").empty()) return false;
    const std::string st = l.str("state");
    return std::none_of(std::begin(kUnsellable), std::end(kUnsellable), [&](const char* w) { return st == w; });
}

// Returns "" when the original product can be put up again, otherwise the reason to show. A
// cancelled sale does not stand in the way, any other sale status does.
std::string original_unusable_reason(const Row& l, const std::string& sale_status) {
    if (l.str("external_id").empty()) return "平台无原商品";
    if (!sale_status.empty() && sale_status != kSaleCanceled) return "原商品已有销售记录";
    const std::string w = withdraw_reason_of(l);
    // Tests for a prefix, so reasons with further text after these words match too. It must
    // precede the next check: a listing in state 已下架 whose reason begins with 账号整理 would otherwise
    // be accepted.
    if (w.rfind("账号整理", 0) == 0 || w.rfind("同步账号", 0) == 0) return "原商品被人工标记下架";
    if (l.str("state") == "已下架" || w == "自动下架" || w == "单独下架" || w == "出售后自动下架") return "";
    return "原商品被人工标记下架";
}

// Moves an account from 已上架 back to 待上架 once its last live listing is gone. Call it after the
// withdrawal is written, because it reads the listings from the database. Accounts in any other
// status, such as 出售中, are left alone.
void after_listing_withdrawn(Tx& tx, const std::string& tenant, const std::string& account_id) {
    auto a = tx.query_one("SELECT status FROM game_accounts WHERE id = ? AND tenant_id = ?", {account_id, tenant});
    if (!a || a->str("status") != "已上架") return;
    for (const auto& l : tx.query("SELECT * FROM account_listings WHERE tenant_id = ? AND account_id = ? AND "
                                  "withdrawn_at IS NULL",
                                  {tenant, account_id}))
        if (is_live_listing(l)) return;
    // The status is tested again in the UPDATE itself. If no row changes, the function stops, so
    // no state change is recorded that did not take place.
    if (tx.exec("UPDATE game_accounts SET status = '待上架', version = version + 1, updated_at = ? WHERE id = ? AND "
                "status = '已上架'",
                {svc::now_iso(), account_id}) == 0)
        return;
    // Recorded under the system identity, since the new status follows from the listings and was
    // not chosen by a user.
    account_state_changed(tx, tenant, account_id, {{"status", "状态", "已上架", "待上架"}}, "店铺下架",
                          "店铺已全部下架", system_identity());
}

void register_listing_routes(svc::Area& a) {
    // Any one of the three permissions is enough, so users who sell or revoke sales can read the
    // store list without the right to create listings.
    a.get("/game-accounts/distribute", list_distribution_stores)
        .any({"account.listing-create", "account.sell", "account.sales-revoke"})
        .tenant();
}

}  // namespace orv::trading
