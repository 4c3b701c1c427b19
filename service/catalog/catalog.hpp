// The game catalogue as other areas see it: lookups of games, servers and
// attribute forms inside a transaction, the fixed-field settings of a game, the
// platform-value mapping that the trading-platform syncs feed, and the usage
// hooks through which the inventory tells the catalogue what accounts use.
#pragma once

#include "catalog/catalog_rules.hpp"
#include "core/db.hpp"

#include <boost/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orv::catalog {

namespace json = boost::json;

// ---- reads -----------------------------------------------------------------

// The game as the API answers it ({id, name, code, ..., accountTypes}), or nothing.
std::optional<json::object> find_game(svc::Tx& tx, const std::string& game_id);
// Game id by its code (codes identify games in imports and the open API).
std::optional<std::string> game_id_by_code(svc::Tx& tx, const std::string& code);
// {id, gameId, parentId, name, code, enabled, selectable, sortOrder, platforms?}, or nothing.
std::optional<json::object> find_server(svc::Tx& tx, const std::string& server_id);
// {groups, definitions, options}, each ordered by sortOrder then id.
json::object attribute_form(svc::Tx& tx, const std::string& game_id);
// Every fixed-field key of the game resolved ({key: {required, visible}}); an
// unknown game resolves with the defaults.
json::object game_field_settings(svc::Tx& tx, const std::string& game_id);

// The catalogue version, for caches of catalogue records. Database triggers
// raise it with every write to the catalogue tables.
long long catalog_version(svc::Tx& tx);

// ---- platform values (fed by the trading-platform directory and snapshot syncs) ----

struct PlatformValue {
    std::string key;
    std::string label;
    std::string value;
};
// Replaces the values that (game, platform, method, kind, local key) maps to.
// kind: "accountTypes" (local key = type code) or "servers" (local key = server id).
// An empty list removes the mapping.
void set_platform_values(svc::Tx& tx, const std::string& game_id, const std::string& platform,
                         const std::string& platform_name, const std::string& method, const std::string& kind,
                         const std::string& local_key, const std::vector<PlatformValue>& values);

// ---- usage by game accounts ---------------------------------------------------

// The inventory area installs these at registration time; each answers whether
// any game account refers to the record. Until they are installed nothing counts
// as used.
struct UsageHooks {
    std::function<bool(svc::Tx&, const std::string& game_id)> game_used;
    std::function<bool(svc::Tx&, const std::string& game_id, const std::string& type_code)> account_type_used;
    std::function<bool(svc::Tx&, const std::string& server_id)> server_used;
    // Any account holds a non-null value for the definition.
    std::function<bool(svc::Tx&, const std::string& game_id, const std::string& definition_id)> attribute_used;
    // Any account's value of the definition is the option or contains it.
    std::function<bool(svc::Tx&, const std::string& game_id, const std::string& definition_id,
                       const std::string& option_id)>
        option_used;
};
void set_usage_hooks(UsageHooks hooks);
const UsageHooks& usage_hooks();

}  // namespace orv::catalog
