// Internal reads and JSON shapes of the catalogue area (see catalog.hpp for the
// part other areas use).
#pragma once

#include "catalog/catalog.hpp"
#include "core/context.hpp"
#include "core/rows.hpp"

namespace orv::catalog {

bool game_used(svc::Tx& tx, const std::string& game_id);
bool account_type_used(svc::Tx& tx, const std::string& game_id, const std::string& code);
bool server_used(svc::Tx& tx, const std::string& server_id);
bool attribute_used(svc::Tx& tx, const std::string& game_id, const std::string& definition_id);
bool option_used(svc::Tx& tx, const std::string& game_id, const std::string& definition_id,
                 const std::string& option_id);

extern const char* const kGameColumns;
// Columns of the catalogue's rows and their JSON keys.
extern const svc::Columns kServer;
extern const svc::Columns kGroup;
extern const svc::Columns kDefinition;
extern const svc::Columns kOption;

json::array list_games(svc::Tx& tx);
json::array list_servers(svc::Tx& tx);
json::array account_types_of(svc::Tx& tx, const std::string& game_id);
json::array platform_value_sets(svc::Tx& tx, const std::string& game_id);

// Catalogue version and the answer cache of the read routes (see catalog_store.cpp).
long long catalog_version(svc::Tx& tx);
svc::Reply cached_answer(svc::Tx& tx, const std::string& key, const std::function<json::value()>& build);

}  // namespace orv::catalog
