// Stores ("店铺") as other areas see them: a tenant's store on a trading
// platform, its platform login (same id, kind "store"), its distribution
// settings and the store quote. Every function works inside the caller's
// transaction and is scoped to the tenant it is given.
#pragma once

#include "core/db.hpp"
#include "stores/quote.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orv::stores {

struct Store {
    std::string id;  // also the id of its platform login (the work queue's lane)
    std::string tenant_id;
    std::string channel_code, channel_name;
    std::string account_type;  // merchant | personal
    std::string store_name, notes;
    bool enabled = true;          // the store's own switch
    bool channel_enabled = true;  // the operator's switch of its platform
    Distribution distribution;
    std::string external_user_id;
    std::string connection_status;  // unverified | connecting | verified | expired
    std::string last_synced_at;

    const std::string& login_id() const { return id; }
    long long interval_seconds() const { return distribution.interval_seconds; }
    // Both switches on.
    bool usable() const { return enabled && channel_enabled; }
    // storeName, else notes, else the platform name.
    std::string title() const;
    // storeName, else notes, else the platform user id, else the platform name.
    std::string picker_name() const;
};

// The tenant's store, or nothing (another tenant's id is "not found").
std::optional<Store> find_store(svc::Tx& tx, const std::string& tenant_id, const std::string& store_id);
// Every store of the tenant, in platform order, then creation.
std::vector<Store> list_stores(svc::Tx& tx, const std::string& tenant_id);

// A trading platform known to the service, and whether the operator has it switched on.
bool channel_known(svc::Tx& tx, const std::string& code);
bool channel_enabled(svc::Tx& tx, const std::string& code);

// The refusal for a missing quote: "账号未设置报价" or "店铺报价须大于 0（按「{store}」的分发设置计算为 ¥{x}）".
std::string quote_refusal(const Store& s, std::optional<long long> account_quote_cents);

// ---- quote propagation

// A live listing whose stored listing price changed.
struct Repriced {
    std::string listing_id, account_id, store_id, external_id, state;
    std::string before, after;  // listing_price texts ("" = no quote)
};
// Re-derives `listing_price` of the store's live listings (not withdrawn).
std::vector<Repriced> reprice_store(svc::Tx& tx, const std::string& tenant_id, const std::string& store_id);
// Re-derives `listing_price` of an account's live listings (its quote changed).
std::vector<Repriced> reprice_account(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id);
// Re-derives `listing_price` of the live listings of every account the SQL
// names (a SELECT of account ids, its parameters bound in order): one pass for
// a bulk change of quotes.
std::vector<Repriced> reprice_accounts(svc::Tx& tx, const std::string& tenant_id, const std::string& account_ids_sql,
                                       const std::vector<svc::Param>& params);
// Both, then hands the listings that are on the platform of stores with
// pushEnabled to the "更新商品" queuer (one task per call). `actor` is the
// user's actor id, `creator` their display name.
void propagate_account_quote(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                             const std::string& actor, const std::string& creator);

// The task engine registers how "更新商品" items are queued for changed
// listings (one task per call, an item per listing).
using UpdateQueuer = std::function<void(svc::Tx&, const std::string& tenant_id, const std::string& actor,
                                        const std::string& creator, const std::vector<Repriced>& listings)>;
void set_update_queuer(UpdateQueuer fn);
// The platform states of a listing whose product is live on the platform.
bool on_platform(const std::string& state);

// The account's issues for its data-sources view, open ones first:
// [{id, type, status, channelName, fieldLabel, localValue, sourceValue, history}].
json::array account_issues_json(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id);

// ---- store life cycle seen by other areas

// Called inside the transaction that disables a store (after its login is
// cleared): cancel its unfinished items with "店铺已停用", stop its synchronisation.
void on_store_disabled(std::function<void(svc::Tx&, const Store&, const std::string& actor)> fn);
// Asked before a store is deleted: true when something of the area still
// refers to the store (task items, sub-tasks, synchronisation tasks).
void on_store_in_use(std::function<bool(svc::Tx&, const Store&)> fn);

}  // namespace orv::stores
