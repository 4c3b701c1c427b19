// Distribution of accounts to the tenant's stores and the platform work of
// their listings: the distribution routes, the listing item runners of the
// task engine, the per-listing actions and the periodic jobs.
#pragma once

#include "core/context.hpp"
#include "core/db.hpp"

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orv::trading {

namespace json = boost::json;

void register_distrib_schema(svc::Area& a);
void register_distribution(svc::Area& a);
void register_listing_work(svc::Area& a);
void register_listing_actions(svc::Area& a);
void register_issue_resolutions(svc::Area& a);

// Re-derives the account's derived issues ("待补录", "多店在售") and its organize types.
void derive_account_issues(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id);

// ---- shared rules of listings

// SQL condition of a live listing over `account_listings l`: not withdrawn and not refused by review.
inline constexpr const char* kLiveListing = "l.withdrawn_at IS NULL AND l.review_result <> '审核被拒'";

// The store's reusable old product of an account: {code} when it can be relisted, else {reason}.
struct Original {
    std::string listing_id, code, reason;
    bool usable() const { return !listing_id.empty(); }
};
Original usable_original(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                         const std::string& store_id);

// A new listing row of the account on the store awaiting its first push ("待推送", the store quote
// of the account's quote). Returns its id, or "" when the store or the quote is missing.
std::string create_store_listing(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                                 const std::string& store_id);

// Moves an account's flow status (raising its version) and keeps `listed_at`:
// "待上架" -> "已上架" sets it; an "已上架" account without live listings goes
// back to "待上架". Returns true when the status changed.
bool set_account_listed(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id);
bool settle_account_after_withdrawal(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id);

// Rewrites the account's `scheduled_listing` from its open scheduled publications (leaving out
// those of a task that has just started).
void refresh_scheduled_listing(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                               const std::string& started_task_id = {});

// Withdraws a listing locally (no platform call): `withdrawn_at`, the reason and the word.
void withdraw_listing(svc::Tx& tx, const std::string& listing_id, const std::string& reason,
                      const std::string& state = "已撤下");

}  // namespace orv::trading
