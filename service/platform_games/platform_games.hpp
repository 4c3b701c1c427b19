// The trading platforms' game directory (螃蟹's whole directory and 盼之's game
// list, read through the platform login machine), the status of each entry
// (disabled -> enabled -> adapted) with its link to the catalogue, and the
// configuration snapshots of the enabled games' publish pages with the changes
// found between two captures.
#pragma once

#include "core/context.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orv::platform_games {

namespace json = boost::json;

void register_schema(svc::Area& a);
void register_directory(svc::Area& a);
void register_configs(svc::Area& a);

// ---- names (names.cpp)
// Name for matching: trimmed, full-width letters and digits made half-width,
// ASCII lower case, spaces and punctuation removed.
std::string name_key(std::string_view name);
// Trimmed and ASCII letters lowered: how "enable" finds a catalogue game of the same name.
std::string same_name_key(std::string_view name);
// Edit distance in characters.
std::size_t edit_distance(std::string_view a, std::string_view b);
std::size_t char_count(std::string_view s);
// The address when it is http or https, else "".
std::string web_address(std::string_view url);

// ---- shared between the directory and the snapshots
struct Entry {
    std::string id, platform_game_id, name, status, game_id, panzhi_game_id;
    bool created_game = false;
};
std::optional<Entry> entry_of_game(svc::Tx& tx, const std::string& game_id);
// The platform's sync account login is signed in.
bool sync_signed_in(svc::Tx& tx, const std::string& platform);
// The platform login machine is online.
bool platform_agent_online(svc::Tx& tx);
// Starts a configuration round (nothing when one runs); false when one already ran.
bool start_config_round(svc::Tx& tx);
// Readiness "configs" of an entry.
json::array ready_configs(svc::Tx& tx, const std::string& game_id, bool batch_import, const std::string& template_url,
                          const std::string& panzhi_game_id);
// Any captured snapshot of the game lists servers.
bool snapshots_list_servers(svc::Tx& tx, const std::string& game_id);

inline constexpr const char* kOriginDirectory = "platform-games.directory";
inline constexpr const char* kOriginPanzhiList = "platform-games.panzhi-list";
inline constexpr const char* kOriginConfig = "platform-games.config";

}  // namespace orv::platform_games
