// The trading platforms the workbench works with (a fixed set, from the
// platform layer) and the operator's sync account on each. Other areas ask
// here whether a platform is switched on (new or re-enabled stores, listing).
#pragma once

#include "core/context.hpp"

#include <functional>
#include <optional>
#include <vector>
#include <string>

namespace orv::channels {

namespace json = boost::json;

void register_schema(svc::Area& a);
void register_channel_routes(svc::Area& a);
void register_sync_accounts(svc::Area& a);

// True when the operator has not switched the platform off (an unknown code is false).
bool enabled(svc::Tx& tx, const std::string& code);
// The channel rows in the platform layer's order:
// {id, code, name, iconUrl, loginUrl, enabled}.
json::array list(svc::Tx& tx);

// The sync account of a platform ("" when none): its id is its platform login's id.
std::string sync_account_id(svc::Tx& tx, const std::string& channel_code);

// "abc****yz": the first 3 and last 2 characters (shorter values: the first and "****").
std::string mask_login_account(const std::string& account);

// Called inside the transaction that deletes the sync account of `channel_code`
// (the directory area fails the syncs that waited for it).
using SyncAccountRemoved = std::function<void(svc::Tx&, const std::string& channel_code)>;
std::vector<SyncAccountRemoved>& sync_account_removed_hooks();

}  // namespace orv::channels
