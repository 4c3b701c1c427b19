// Catalogue writes for the trading-platform syncs, and the intake rule's
// reader. The routes keep their own body handling; these share the rules.
#include "catalog/catalog.hpp"
#include "catalog/catalog_store.hpp"
#include "core/rows.hpp"

#include <mutex>

namespace orv::catalog {

using svc::Tx;

namespace {

// Adds, renames and retypes catalogue rows inside the caller's transaction, and answers whether
// the catalogue is locked or a game closed for intake. New rows get generated codes and sort
// numbers worked out from the rows already there, and their id is returned. A definition must
// exist before its options, and its control type fixes the value type, which decides whether
// options are allowed. The closed-games callback is process-wide state guarded by reader_mu.
constexpr std::size_t kMaxCode = 32;
// Once a row holds this value, next_sort hands it out again, so later rows tie and reads fall back
// to their second sort column. It also fits a 32-bit INTEGER column.
constexpr long long kMaxSort = 1'000'000'000;

// MAX over no rows still returns one row holding NULL, hence the null check: the first row gets 0,
// and a largest value of 4 gives 5.
long long next_sort(Tx& tx, const std::string& sql, const std::vector<svc::Param>& params) {
    auto r = tx.query_one(sql, params);
    return r && !r->null(0) ? std::min(r->i64(std::size_t{0}) + 1, kMaxSort) : 0;
}

// A field or option code from a hint: letters, digits, '_' and '-' kept, the rest
// dropped; the pinyin initials when nothing is left; unique by `taken`.
std::string attribute_code(const std::string& hint, const std::string& fallback,
                           const std::function<bool(const std::string&)>& taken) {
    // The filter works byte by byte, and the cast is needed because isalnum is undefined for
    // negative char values. "-Max Level" first becomes "-MaxLevel", then "MaxLevel" once the
    // leading sign is stripped.
    std::string base;
    for (char ch : hint)
        if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-') base += ch;
    while (!base.empty() && !std::isalnum(static_cast<unsigned char>(base[0]))) base.erase(0, 1);
    if (base.empty()) base = pinyin_initials(hint);
    if (base.empty()) base = fallback;
    // The cut comes before the suffix, so a code ending in "_2" can reach 58 characters.
    if (base.size() > 56) base.resize(56);
    // `taken` gets the lowercase form because code_key stores that: "Level" is refused when
    // "level" exists, though the returned code keeps its capitals.
    if (!taken(ascii_lower(base))) return base;
    // Numbering starts at 2: with "level" and "level_2" taken, the result is "level_3".
    for (int n = 2;; ++n) {
        std::string c = base + "_" + std::to_string(n);
        if (!taken(ascii_lower(c))) return c;
    }
}

std::mutex reader_mu;
std::function<std::vector<std::string>(Tx&)> closed_reader;

}  // namespace

// The code is unique across all games, as the games_code index demands. vendor and cover_url are
// not given and take the schema's empty defaults.
std::string create_game(Tx& tx, const NewGame& g) {
    std::string id = svc::new_id();
    std::string code = derive_unique_code(g.name, "GAME", kMaxCode, [&](const std::string& c) {
        return tx.query_one("SELECT 1 FROM games WHERE code = ?", {c}).has_value();
    });
    svc::insert_row(tx, "games",
                    {{"id", id},
                     {"name", g.name},
                     {"code", code},
                     {"enabled", g.enabled},
                     {"icon_url", g.icon_url},
                     {"field_settings", std::string("{}")}});
    return id;
}

// Finds a group by exact name or creates it at the end. Names have no unique index, so the
// ordering picks the first of several; a disabled group also matches and is returned still
// disabled.
std::string ensure_attribute_group(Tx& tx, const std::string& game_id, const std::string& name) {
    if (auto r = tx.query_one("SELECT id FROM attribute_groups WHERE game_id = ? AND name = ? ORDER BY sort_order, id",
                              {game_id, name}))
        return r->str(0);
    std::string id = svc::new_id();
    long long sort = next_sort(tx, "SELECT MAX(sort_order) FROM attribute_groups WHERE game_id = ?", {game_id});
    tx.exec("INSERT INTO attribute_groups (id, game_id, name, sort_order, enabled) VALUES (?, ?, ?, ?, 1)",
            {id, game_id, name, sort});
    return id;
}

// The caller chooses the control type only; the value type is taken from it, so the two columns
// agree. An unknown type is refused before anything is written.
std::string add_definition(Tx& tx, const NewDefinition& d) {
    const ControlType* type = find_control_type(d.control_type);
    if (!type) svc::bad_request(d.label + "：组件类型无效");
    std::string code = attribute_code(d.code_hint, "field", [&](const std::string& key) {
        return tx.query_one("SELECT 1 FROM attribute_definitions WHERE game_id = ? AND code_key = ?", {d.game_id, key})
            .has_value();
    });
    std::string id = svc::new_id();
    // Sort numbers run per group, while the code above is unique across the whole game.
    long long sort =
        next_sort(tx, "SELECT MAX(sort_order) FROM attribute_definitions WHERE game_id = ? AND group_id = ?",
                  {d.game_id, d.group_id});
    // The field starts enabled but not required at intake, so adding it leaves the import template
    // signature unchanged.
    tx.exec(
        "INSERT INTO attribute_definitions (id, game_id, group_id, code, code_key, label, control_type, value_type, "
        "rules, unit, help_text, sort_order, enabled, required_on_intake, required_on_listing, is_public, filterable) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, '{}', '', '', ?, 1, 0, ?, 0, 0)",
        {id, d.game_id, d.group_id, code, ascii_lower(code), d.label, d.control_type, std::string(type->value_type),
         sort, d.required_on_listing});
    return id;
}

std::string add_option(Tx& tx, const std::string& game_id, const std::string& definition_id, const std::string& label) {
    // Matching on both id and game keeps an option from being attached to another game's field.
    auto field = tx.query_one("SELECT value_type FROM attribute_definitions WHERE id = ? AND game_id = ?",
                              {definition_id, game_id});
    if (!field) svc::bad_request("选项所属字段不存在");
    if (!is_choice_value_type(field->str(0))) svc::bad_request("只有选项类字段可以添加选项");
    // Option codes are unique per field, so two fields may both have an option "red".
    std::string code = attribute_code(label, "option", [&](const std::string& key) {
        return tx
            .query_one("SELECT 1 FROM attribute_options WHERE attribute_id = ? AND code_key = ?", {definition_id, key})
            .has_value();
    });
    std::string id = svc::new_id();
    long long sort =
        next_sort(tx, "SELECT MAX(sort_order) FROM attribute_options WHERE attribute_id = ?", {definition_id});
    tx.exec(
        "INSERT INTO attribute_options (id, game_id, attribute_id, code, code_key, label, category, enabled, "
        "sort_order) VALUES (?, ?, ?, ?, ?, ?, '', 1, ?)",
        {id, game_id, definition_id, code, ascii_lower(code), label, sort});
    return id;
}

// Changes the label only; code and code_key stay, so the field keeps its identity. An unknown id
// updates nothing and raises no error.
void rename_definition(Tx& tx, const std::string& definition_id, const std::string& label) {
    tx.exec("UPDATE attribute_definitions SET label = ? WHERE id = ?", {label, definition_id});
}

void rename_option(Tx& tx, const std::string& option_id, const std::string& label) {
    tx.exec("UPDATE attribute_options SET label = ? WHERE id = ?", {label, option_id});
}

void change_definition_control(Tx& tx, const std::string& definition_id, const std::string& control_type) {
    const ControlType* type = find_control_type(control_type);
    if (!type) svc::bad_request("组件类型无效");
    auto cur = tx.query_one("SELECT game_id, value_type FROM attribute_definitions WHERE id = ?", {definition_id});
    if (!cur) svc::not_found("属性字段不存在");
    // Changing to a control with the same value type is allowed even when accounts use the field;
    // only a new value type needs the usage check.
    if (cur->str(1) != type->value_type && attribute_used(tx, cur->str(0), definition_id))
        svc::bad_request("已有账号使用的字段不能更改值类型", "IN_USE");
    // Existing options would have no meaning under a non-choice type. Both checks run before the
    // UPDATE, so a refusal leaves the field as it was.
    if (!is_choice_value_type(type->value_type) &&
        tx.query_one("SELECT 1 FROM attribute_options WHERE attribute_id = ?", {definition_id}))
        svc::bad_request("含有选项，不能改为非选项类型；请新增字段");
    tx.exec("UPDATE attribute_definitions SET control_type = ?, value_type = ? WHERE id = ?",
            {control_type, std::string(type->value_type), definition_id});
}

// A region is a server row with an empty parent_id, so regions and servers draw their codes from
// the same per-game set.
std::string add_region(Tx& tx, const std::string& game_id, const std::string& name) {
    return add_server(tx, game_id, "", name);
}

std::string add_server(Tx& tx, const std::string& game_id, const std::string& region_id, const std::string& name) {
    std::string code = derive_unique_code(name, "S", kMaxCode, [&](const std::string& c) {
        return tx.query_one("SELECT 1 FROM game_servers WHERE game_id = ? AND code = ?", {game_id, c}).has_value();
    });
    // Sort numbers restart at 0 under each parent, unlike codes, which are unique across the game.
    long long sort = next_sort(tx, "SELECT MAX(sort_order) FROM game_servers WHERE game_id = ? AND parent_id = ?",
                               {game_id, region_id});
    return svc::insert_row(tx, "game_servers",
                           {{"game_id", game_id},
                            {"parent_id", region_id},
                            {"name", name},
                            {"code", code},
                            {"enabled", true},
                            {"selectable", true},
                            {"sort_order", sort}});
}

// cached_answer only tests whether versions are equal, so raising the counter more than once per
// change costs nothing but skipped numbers.
void bump_catalog_version(Tx& tx) { tx.exec("UPDATE catalog_state SET version = version + 1 WHERE name = 'catalog'"); }

// Accepts the bare word true and the JSON string "true" with its quotes; a missing row or another
// value reads as unlocked.
bool catalog_locked(Tx& tx) {
    auto r = tx.query_one("SELECT value FROM settings WHERE key = 'catalog_locked'");
    return r && (r->str(0) == "true" || r->str(0) == "\"true\"");
}

void set_closed_games_reader(std::function<std::vector<std::string>(Tx&)> reader) {
    std::lock_guard lk(reader_mu);
    closed_reader = std::move(reader);
}

// The callback is copied under the lock and called after its release, so a slow reader blocks
// nobody and may itself call set_closed_games_reader without deadlock.
std::vector<std::string> closed_games(Tx& tx) {
    std::function<std::vector<std::string>(Tx&)> reader;
    {
        std::lock_guard lk(reader_mu);
        reader = closed_reader;
    }
    return reader ? reader(tx) : std::vector<std::string>{};
}

// Fetches the whole list on each call, so a caller checking many games does better to call
// closed_games once. With no reader set, no game is closed.
bool intake_closed(Tx& tx, const std::string& game_id) {
    for (auto& g : closed_games(tx))
        if (g == game_id) return true;
    return false;
}

}  // namespace orv::catalog
