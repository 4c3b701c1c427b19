// The team feed's one writer. Areas call `record_activity` inside the
// transaction of the business change, so a refused or rolled-back action
// leaves no entry.
#pragma once

#include "core/db.hpp"

#include <optional>
#include <string>

namespace orv::workbench {

// Kinds of the feed.
inline constexpr const char* kActivityStock = "stock";
inline constexpr const char* kActivityListing = "listing";
inline constexpr const char* kActivityApproved = "approved";
inline constexpr const char* kActivityRejected = "rejected";
inline constexpr const char* kActivitySold = "sold";
inline constexpr const char* kActivitySaleDelist = "saleDelist";
inline constexpr const char* kActivityAfterSale = "afterSale";
inline constexpr const char* kActivityAfterSaleDone = "afterSaleDone";

struct ActivityEvent {
    std::string tenant_id;
    std::string kind;
    std::string at;        // ISO time of the moment; "" = now
    std::string actor_id;  // the user who acted; "" for platform and system entries
    bool system = false;
    std::string account_id;
    std::string account_number;  // "" = read from the account
    std::string game;            // game name; "" = the account's game
    std::string store_id;        // resolved to the store's name when `store` is empty
    std::string store;
    std::optional<long long> count;
    std::string detail;  // never a cost
};

void record_activity(svc::Tx& tx, const ActivityEvent& e);

// A listing's review result read from the platform moved from `before` to `after`: the product's
// first "审核通过" or "审核被拒" becomes an entry of the platform (no actor), a refusal with its reason.
void record_review_result(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                          const std::string& store_id, const std::string& before, const std::string& after,
                          const std::string& reason);

// Entries older than this are purged daily.
inline constexpr int kActivityRetentionDays = 180;

}  // namespace orv::workbench
