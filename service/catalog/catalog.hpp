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

// ---- writes for the trading-platform syncs ------------------------------------
// Each applies the catalogue's own rules (codes, control table, two levels of
// servers); the caller writes the operation-log row. Refusals are ApiErrors.

struct NewGame {
    std::string name;
    std::string icon_url;  // an http(s) address or ""
    bool enabled = true;
};
// A game without account types; its code from the name's pinyin initials, made unique.
std::string create_game(svc::Tx& tx, const NewGame& g);
// The group of that name (created at the end of the form when missing).
std::string ensure_attribute_group(svc::Tx& tx, const std::string& game_id, const std::string& name);
struct NewDefinition {
    std::string game_id, group_id;
    std::string code_hint;  // made a valid, unique field code
    std::string label;
    std::string control_type;  // a key of the control table
    bool required_on_listing = false;
};
std::string add_definition(svc::Tx& tx, const NewDefinition& d);
// A new option at the end of a choice definition (code derived from the label).
std::string add_option(svc::Tx& tx, const std::string& game_id, const std::string& definition_id,
                       const std::string& label);
void rename_definition(svc::Tx& tx, const std::string& definition_id, const std::string& label);
void rename_option(svc::Tx& tx, const std::string& option_id, const std::string& label);
// A new control (and its value type); refused for a definition accounts use.
void change_definition_control(svc::Tx& tx, const std::string& definition_id, const std::string& control_type);
// A region (top level) or a server under a region, enabled and selectable, at the end.
std::string add_region(svc::Tx& tx, const std::string& game_id, const std::string& name);
std::string add_server(svc::Tx& tx, const std::string& game_id, const std::string& region_id, const std::string& name);
// Raises the catalogue version: cached answers that depend on something kept
// outside the catalogue tables (the intake rule) are built again.
void bump_catalog_version(svc::Tx& tx);
// The catalogue is locked by the operator (no catalogue write may happen).
bool catalog_locked(svc::Tx& tx);

// ---- intake rule -------------------------------------------------------------------
// Games closed for intake (created from a platform directory and not adapted yet):
// tenants do not see them and cannot stock accounts of them. The platform games
// area installs the reader; until then nothing is closed.
void set_closed_games_reader(std::function<std::vector<std::string>(svc::Tx&)> reader);
std::vector<std::string> closed_games(svc::Tx& tx);
bool intake_closed(svc::Tx& tx, const std::string& game_id);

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
