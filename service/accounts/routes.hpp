// Pieces shared by the accounts area's route files: account_routes.cpp
// (create, edit, read, credentials), account_values.cpp (validation),
// screenshot_routes.cpp, product_routes.cpp (public product, data sources,
// intake check), list_routes.cpp and catalog_usage.cpp; area.cpp registers them.
#pragma once

#include "accounts/account_store.hpp"
#include "accounts/fields.hpp"
#include "core/context.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::accounts {

// Today's business day (days since 1970-01-01, Asia/Shanghai).
std::int64_t today();
ReadOptions read_options(svc::Ctx& ctx);

// The creator check under the route's own permission key; void accounts are never changed.
void require_editable(svc::Ctx& ctx, const svc::Row& r);

// The GameAccount answer of an account of the caller's tenant (404 when absent).
json::object detail_account(svc::Ctx& ctx, const std::string& id);

// ---- validation (account_values.cpp) ----

// Checks the values against the catalogue, the field table and the tenant's
// references. `before` is the stored state on an edit, null on creation;
// `attribute_patch` the attribute values the body sets.
// `field_settings`: the game's field settings when the caller has read them already (imports
// validate thousands of rows of one game).
void validate(svc::Tx& tx, const std::string& tenant_id, CatalogCache& cat, Values& v, const Values* before,
              const std::string& account_id, const json::object& attribute_patch, bool cost_required_check,
              const json::object* field_settings = nullptr);

// One account in stock per (tenant, game, login): 409 ACCOUNT_DUPLICATE naming the one in stock.
void refuse_duplicate(svc::Tx& tx, const std::string& tenant_id, const Values& v, const std::string& self_id);

// The body's attribute values ({} when absent or null).
json::object attribute_patch_of(const json::object& body);

// The query keys of the list's filter map (also read by the export).
std::vector<std::string_view> list_filter_keys();

// ---- registration ----
void register_export_routes(svc::Area& a);
void register_import_routes(svc::Area& a);
void register_account_routes(svc::Area& a);
void register_screenshot_routes(svc::Area& a);
void register_product_routes(svc::Area& a);
void register_list_routes(svc::Area& a);
void register_batch_routes(svc::Area& a);
void register_phone_uploads(svc::Area& a);
void register_search(svc::Area& a);
void install_usage_hooks();

}  // namespace orv::accounts
