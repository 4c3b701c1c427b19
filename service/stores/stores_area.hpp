// The stores area's parts (see stores.cpp).
#pragma once

#include "core/context.hpp"
#include "stores/stores.hpp"

namespace orv::stores {

void register_schema(svc::Area& a);
void register_store_routes(svc::Area& a);
void register_platform_accounts(svc::Area& a);
void register_session_import(svc::Area& a);
void register_sync(svc::Area& a);

// The answer of every store route (ChannelAccount), by id; nothing for another tenant's.
std::optional<json::object> store_json(svc::Tx& tx, const std::string& tenant_id, const std::string& id);
// Platform display data: {code, name, iconUrl, enabled, siteHost}.
json::object channel_json(svc::Tx& tx, const std::string& code);
std::vector<std::string> channel_codes(svc::Tx& tx);

// Hands the changed listings that are on the platform of stores with pushEnabled to the "更新商品" queuer.
void push_repriced(svc::Tx& tx, const std::string& tenant_id, const std::vector<Repriced>& changed,
                   const std::string& actor, const std::string& creator);

struct StoreFields;
// Creates a store and its login (unverified) in the request's transaction.
Store create_store(svc::Ctx& c, const StoreFields& f, const std::string& source);

// Hooks registered by other areas (stores.hpp).
void run_disabled_hooks(svc::Tx& tx, const Store& s, const std::string& actor);
bool store_in_use(svc::Tx& tx, const Store& s);

}  // namespace orv::stores
