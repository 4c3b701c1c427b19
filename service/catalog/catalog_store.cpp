// Reads of the catalogue shared by the routes and by other areas.
#include "catalog/catalog.hpp"
#include "catalog/catalog_store.hpp"
#include "core/util.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace orv::catalog {

namespace {

// Reads games, account types, servers, attributes and platform mappings as JSON, answers whether
// an item is in use through callbacks set at run time, and keeps serialised answers in process
// memory. Rows are read by column position or through the Columns tables, so each SELECT list must
// stay in step with the code reading it. set_platform_values writes the mappings that
// platform_value_sets later groups. cached_answer compares catalog_version with the version stored
// beside each answer, so a cached text is reused only until the next catalogue write.
std::mutex hooks_mu;
// The function-local static is built on the first call, so hooks can be installed while other
// globals are still being initialised.
UsageHooks& hooks_storage() {
    static UsageHooks hooks;
    return hooks;
}

// Empty text and text that fails to parse both give the fallback; the error-code overload keeps
// malformed text from throwing. Valid JSON of another type comes back as it is, so "[1]" with an
// object fallback returns an array, and callers must check the type themselves.
json::value parse_or(const std::string& text, json::value fallback) {
    if (text.empty()) return fallback;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    return ec ? fallback : v;
}

}  // namespace

// Replaces the whole set at once: a hook left empty in the new set is gone, even if an earlier
// call had installed it.
void set_usage_hooks(UsageHooks hooks) {
    std::lock_guard lock(hooks_mu);
    hooks_storage() = std::move(hooks);
}

const UsageHooks& usage_hooks() { return hooks_storage(); }

// Without a hook the answer is false, so the game counts as unused. The test before the call keeps
// an empty hook from being invoked; the four functions below follow the same pattern.
bool game_used(svc::Tx& tx, const std::string& game_id) {
    const auto& h = usage_hooks();
    return h.game_used && h.game_used(tx, game_id);
}
bool account_type_used(svc::Tx& tx, const std::string& game_id, const std::string& code) {
    const auto& h = usage_hooks();
    return h.account_type_used && h.account_type_used(tx, game_id, code);
}
bool server_used(svc::Tx& tx, const std::string& server_id) {
    const auto& h = usage_hooks();
    return h.server_used && h.server_used(tx, server_id);
}
// change_definition_control relies on this answer: with no hook installed, a field's value type
// can be changed freely as far as use is concerned.
bool attribute_used(svc::Tx& tx, const std::string& game_id, const std::string& definition_id) {
    const auto& h = usage_hooks();
    return h.attribute_used && h.attribute_used(tx, game_id, definition_id);
}
bool option_used(svc::Tx& tx, const std::string& game_id, const std::string& definition_id,
                 const std::string& option_id) {
    const auto& h = usage_hooks();
    return h.option_used && h.option_used(tx, game_id, definition_id, option_id);
}

// ---- row -> JSON ---------------------------------------------------------------

const char* const kGameColumns = "id, name, code, vendor, enabled, icon_url, cover_url, field_settings";

// `at` is the position of the code column, and name, enabled, sort_order and platforms must follow
// it in that order. account_types_of passes 0; list_games passes 1 because its rows start with
// game_id.
json::object account_type_json(const svc::Row& r, std::size_t at) {
    json::object o{
        {"code", r.str(at)}, {"name", r.str(at + 1)}, {"enabled", r.boolean(at + 2)}, {"sortOrder", r.i64(at + 3)}};
    // The platforms key appears only when the column holds a JSON object. Null, malformed text or
    // another JSON type leaves the key out instead of sending null.
    if (!r.null(at + 4)) {
        auto p = parse_or(r.str(at + 4), json::value());
        if (p.is_object()) o["platforms"] = p;
    }
    return o;
}

// Positions 0 to 7 follow kGameColumns, so reordering that string means changing the indexes here
// too.
json::object game_json(const svc::Row& r, json::array types) {
    auto settings = parse_or(r.str(7), json::object());
    // Malformed text has already become an empty object; this catches valid JSON of another type,
    // such as an array, so fieldSettings is an object in every answer.
    if (!settings.is_object()) settings = json::object();
    return json::object{{"id", r.str(std::size_t{0})}, {"name", r.str(1)},          {"code", r.str(2)},
                        {"vendor", r.str(3)},          {"enabled", r.boolean(4)},   {"iconUrl", r.str(5)},
                        {"coverUrl", r.str(6)},        {"fieldSettings", settings}, {"accountTypes", std::move(types)}};
}

using svc::Col;

// The same table gives the SELECT list through list() and reads the row through to_json, which
// keeps the two in one order for list_servers and find_server.
const svc::Columns kServer{{"id"},
                           {"game_id"},
                           {"parent_id"},
                           {"name"},
                           {"code"},
                           {"enabled", Col::boolean},
                           {"selectable", Col::boolean},
                           {"sort_order", Col::integer},
                           {"platforms", Col::json_text}};

const svc::Columns kGroup{{"id"}, {"name"}, {"sort_order", Col::integer}, {"enabled", Col::boolean}};

// code_key, the lowercase form used for uniqueness, is absent here and in kOption, so it stays out
// of the JSON.
const svc::Columns kDefinition{{"id"},
                               {"group_id"},
                               {"code"},
                               {"label"},
                               {"control_type"},
                               {"value_type"},
                               {"rules", Col::json_text},
                               {"unit"},
                               {"help_text"},
                               {"sort_order", Col::integer},
                               {"enabled", Col::boolean},
                               {"required_on_intake", Col::boolean},
                               {"required_on_listing", Col::boolean},
                               {"is_public", Col::boolean},
                               {"filterable", Col::boolean}};

const svc::Columns kOption{{"id"},
                           {"attribute_id"},
                           {"code"},
                           {"label"},
                           {"category"},
                           {"enabled", Col::boolean},
                           {"sort_order", Col::integer}};

json::array account_types_of(svc::Tx& tx, const std::string& game_id) {
    json::array out;
    for (const auto& r : tx.query("SELECT code, name, enabled, sort_order, platforms FROM game_account_types "
                                  "WHERE game_id = ? ORDER BY sort_order, code",
                                  {game_id}))
        out.push_back(account_type_json(r, 0));
    return out;
}

// Loads all account types in one query and groups them by game, so the number of queries stays at
// two however many games there are.
json::array list_games(svc::Tx& tx) {
    std::map<std::string, json::array> types;
    // Rows are appended in query order, so each game's types keep the sort_order, code order that
    // account_types_of gives.
    for (const auto& r : tx.query("SELECT game_id, code, name, enabled, sort_order, platforms FROM game_account_types "
                                  "ORDER BY game_id, sort_order, code"))
        types[r.str(std::size_t{0})].push_back(account_type_json(r, 1));
    json::array out;
    for (const auto& r : tx.query(std::string("SELECT ") + kGameColumns + " FROM games ORDER BY id")) {
        // A game without types gets an empty array. Moving the array out of the map is fine
        // because id is the primary key and no game comes up twice.
        auto it = types.find(r.str(std::size_t{0}));
        out.push_back(game_json(r, it == types.end() ? json::array() : std::move(it->second)));
    }
    return out;
}

// The result has the same shape as an element of list_games, since both go through game_json; an
// unknown id gives nullopt.
std::optional<json::object> find_game(svc::Tx& tx, const std::string& game_id) {
    auto r = tx.query_one(std::string("SELECT ") + kGameColumns + " FROM games WHERE id = ?", {game_id});
    if (!r) return std::nullopt;
    return game_json(*r, account_types_of(tx, game_id));
}

std::optional<std::string> game_id_by_code(svc::Tx& tx, const std::string& code) {
    auto r = tx.query_one("SELECT id FROM games WHERE code = ?", {code});
    if (!r) return std::nullopt;
    return r->str(std::size_t{0});
}

// Returns one flat list across all games. A server points to its region through parent_id, which
// is empty for a region, so the caller builds the tree.
json::array list_servers(svc::Tx& tx) {
    json::array out;
    for (const auto& r : tx.query("SELECT " + kServer.list() + " FROM game_servers ORDER BY game_id, sort_order, id"))
        out.push_back(kServer.to_json(r));
    return out;
}

std::optional<json::object> find_server(svc::Tx& tx, const std::string& server_id) {
    auto r = tx.query_one("SELECT " + kServer.list() + " FROM game_servers WHERE id = ?", {server_id});
    if (!r) return std::nullopt;
    return kServer.to_json(*r);
}

// Returns three flat arrays: definitions refer to groups by group_id, and options to definitions
// by attribute_id. Disabled rows are included, and an unknown game gives three empty arrays.
json::object attribute_form(svc::Tx& tx, const std::string& game_id) {
    json::array groups, definitions, options;
    for (const auto& r : tx.query(
             "SELECT " + kGroup.list() + " FROM attribute_groups WHERE game_id = ? ORDER BY sort_order, id", {game_id}))
        groups.push_back(kGroup.to_json(r));
    for (const auto& r : tx.query(
             "SELECT " + kDefinition.list() + " FROM attribute_definitions WHERE game_id = ? ORDER BY sort_order, id",
             {game_id}))
        definitions.push_back(kDefinition.to_json(r));
    for (const auto& r :
         tx.query("SELECT " + kOption.list() + " FROM attribute_options WHERE game_id = ? ORDER BY sort_order, id",
                  {game_id}))
        options.push_back(kOption.to_json(r));
    return {{"groups", std::move(groups)}, {"definitions", std::move(definitions)}, {"options", std::move(options)}};
}

// A missing game or unreadable text is passed on as an empty object, and valid JSON of another
// type as a null pointer. The pointer refers into `stored`, which lives until the call returns.
json::object game_field_settings(svc::Tx& tx, const std::string& game_id) {
    auto r = tx.query_one("SELECT field_settings FROM games WHERE id = ?", {game_id});
    json::value stored = r ? parse_or(r->str(std::size_t{0}), json::object()) : json::value(json::object());
    return resolve_field_settings(stored.is_object() ? &stored.get_object() : nullptr);
}

// Replaces the full value list of one local key. The delete and the insert share the caller's
// transaction, and the delete must come first because its five columns are the table's primary
// key.
void set_platform_values(svc::Tx& tx, const std::string& game_id, const std::string& platform,
                         const std::string& platform_name, const std::string& method, const std::string& kind,
                         const std::string& local_key, const std::vector<PlatformValue>& values) {
    tx.exec(
        "DELETE FROM platform_value_mappings WHERE game_id = ? AND platform = ? AND method = ? AND kind = ? "
        "AND local_key = ?",
        {game_id, platform, method, kind, local_key});
    // An empty list only deletes, so "no mapping" is stored as a missing row, not as an empty
    // array.
    if (values.empty()) return;
    json::array list;
    for (const auto& v : values) list.push_back(json::object{{"key", v.key}, {"label", v.label}, {"value", v.value}});
    tx.exec(
        "INSERT INTO platform_value_mappings (game_id, platform, platform_name, method, kind, local_key, "
        "mapped_values, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {game_id, platform, platform_name, method, kind, local_key, json::serialize(list), svc::now_iso()});
}

// Folds the rows into one set per platform and method. The ORDER BY puts rows of a set next to
// each other, so comparing with the last set is enough: rows for (p, a), (p, a), (p, b) give two
// sets.
json::array platform_value_sets(svc::Tx& tx, const std::string& game_id) {
    struct Set {
        std::string platform, name, method;
        json::object types, servers;
    };
    std::vector<Set> sets;
    for (const auto& r : tx.query("SELECT platform, platform_name, method, kind, local_key, mapped_values "
                                  "FROM platform_value_mappings WHERE game_id = ? "
                                  "ORDER BY platform, method, kind, local_key",
                                  {game_id})) {
        if (sets.empty() || sets.back().platform != r.str(std::size_t{0}) || sets.back().method != r.str(2))
            sets.push_back({r.str(std::size_t{0}), r.str(1), r.str(2), {}, {}});
        auto& set = sets.back();
        // The name is repeated on every row; the first non-empty one is kept, and the platform
        // value stands in when all are empty.
        if (set.name.empty()) set.name = r.str(1);
        auto values = parse_or(r.str(5), json::array());
        // The set was already added above, so it is still returned when its rows are skipped. For
        // rows kept, a kind other than "accountTypes" goes to servers.
        if (!values.is_array()) continue;
        (r.str(3) == "accountTypes" ? set.types : set.servers)[r.str(4)] = values;
    }
    json::array out;
    for (auto& s : sets)
        out.push_back(json::object{{"platform", s.platform},
                                   {"platformName", s.name.empty() ? s.platform : s.name},
                                   {"method", s.method},
                                   {"accountTypes", std::move(s.types)},
                                   {"servers", std::move(s.servers)}});
    return out;
}

// ---- answer cache ----------------------------------------------------------------
//
// The catalogue is read on every catalogue load and every account form, and
// changes rarely. Answers are kept per process under the catalogue version, a
// counter in the database that every catalogue write bumps inside its own
// transaction, so several service instances stay consistent.

namespace {
// The shared pointer lets a request go on using the text after another thread has replaced the
// entry or cleared the map.
struct CacheEntry {
    long long version;
    std::shared_ptr<const std::string> text;  // the serialised answer
};
std::mutex cache_mu;
std::unordered_map<std::string, CacheEntry> cache;
// Upper bound on the map; cached_answer empties it at this size instead of tracking which entries
// are old.
constexpr std::size_t kCacheEntries = 2000;
}  // namespace

// The migration seeds the counter with 1, so 0 means that the row is missing.
long long catalog_version(svc::Tx& tx) {
    auto r = tx.query_one("SELECT version FROM catalog_state WHERE name = 'catalog'");
    return r ? r->i64(std::size_t{0}) : 0;
}

// `key` must name everything besides the version that the answer depends on, because a hit returns
// the stored text without calling `build`.
svc::Reply cached_answer(svc::Tx& tx, const std::string& key, const std::function<json::value()>& build) {
    // The version is read before the data: an entry may hold data newer than its
    // version, never older, and the next version replaces it. Entries hold the
    // serialised text, so a hit neither copies nor serialises the answer again.
    const long long version = catalog_version(tx);
    std::shared_ptr<const std::string> text;
    {
        // The lock covers just the lookup and the pointer copy. Building runs unlocked, so a slow
        // query does not hold up hits on other keys.
        std::lock_guard lock(cache_mu);
        if (auto it = cache.find(key); it != cache.end() && it->second.version == version) text = it->second.text;
    }
    // Two requests missing the same key may both build it, and the later store stays. If that one
    // carries an older version, the next request on the newer version misses and rebuilds.
    if (!text) {
        text = std::make_shared<const std::string>(svc::serialize_json(build()));
        std::lock_guard lock(cache_mu);
        // With 1999 entries a new key makes 2000; the next store clears the map first and leaves
        // one entry. The check also runs when the key is already present.
        if (cache.size() >= kCacheEntries) cache.clear();
        cache[key] = {version, text};
    }
    return svc::Reply::json_text(200, *text);
}

}  // namespace orv::catalog
