// Listing records ("店铺记录") and sales as other areas see them: the one
// renderer of AccountListing (with its sale), the listing rules shared by the
// sale dialog, the delists and distribution, and the account's mirror of its
// trading state. Every function works inside the caller's transaction.
#pragma once

#include "accounts/account_store.hpp"
#include "core/context.hpp"
#include "core/db.hpp"

#include <boost/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orv::trading {

namespace json = boost::json;

// The AccountListing answer of one `account_listings` row (selected with *),
// empty values left out. `sale` is the listing's newest sale (AccountSale) or null.
json::object listing_json(const svc::Row& l, const json::object* sale);

// The account's listings, oldest first, each with its newest sale. Profit is
// left out without `has_cost`.
json::array account_listings_json(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                                  bool has_cost);

// A store listing (not a selection holder), not withdrawn, not rejected.
bool is_live_listing(const svc::Row& l);
// A listing a sale can go through.
bool is_sellable_listing(const svc::Row& l);

// Why the newest withdrawn product of a store cannot be relisted as it stands
// ("" when it can): "原商品已有销售记录", "原商品被人工标记下架", "平台无原商品".
// `sale_status` is the status of the listing's newest sale ("" when none).
std::string original_unusable_reason(const svc::Row& l, const std::string& sale_status);

// Rewrites the account row's trading mirror (sale, sale_price_cents,
// sale_listing_id, sold_at, recovery_order, recovery_settle_status,
// after_sale_order) from the trading tables. Every write that touches a sale,
// an order, a settlement or the cost price calls it before commit.
void refresh_trading_summary(svc::Tx& tx, const std::string& account_id);

// A withdrawal left the account without live listings: an "已上架" account
// becomes "待上架". Called after every withdrawal, local or on the platform.
void after_listing_withdrawn(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id);

// Every change of an account's `status`, `accountStatus` or `recoveryStatus`
// passes here, after the row was written in the same transaction: it writes
// the history rows (`account_changes`) and tells the listeners.
void account_state_changed(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                           const std::vector<accounts::FieldChange>& changes, const std::string& source,
                           const std::string& reason, const svc::Identity& who);
using StateListener = std::function<void(svc::Tx&, const std::string& tenant_id, const std::string& account_id,
                                         const std::vector<accounts::FieldChange>& changes)>;
void on_account_state_changed(StateListener fn);

// The identity of changes the service makes by itself (actor "system").
const svc::Identity& system_identity();

// Minutes a scheduled publication must lie ahead.
inline constexpr long long kScheduleMinLeadMinutes = 120;

}  // namespace orv::trading
