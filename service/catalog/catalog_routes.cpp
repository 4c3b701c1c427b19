// Games (with their account types and fixed-field settings), the two-level
// game-server tree and the per-platform values of both. The operator writes;
// tenants only read.
#include "catalog/catalog_routes.hpp"
#include "catalog/catalog_store.hpp"
#include "catalog/import_template_notices.hpp"
#include "core/context.hpp"
#include "core/rows.hpp"

#include <set>

namespace orv::catalog {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

// The limit for server codes too: read_server and settled_server_code use this constant, so
// changing it moves both.
constexpr std::size_t kMaxGameCode = 32;
constexpr std::size_t kMaxTypeCode = 16;

std::string quoted(std::string_view name) { return "「" + std::string(name) + "」"; }

// A row with the id in self does not count as a clash, so a game that is updated may keep or
// re-derive its own code. On creation self is the fresh id, which matches no stored row.
bool code_taken_by_other_game(Tx& tx, const std::string& code, const std::string& self) {
    return tx.query_one("SELECT 1 FROM games WHERE code = ? AND id <> ?", {code, self}).has_value();
}

// fieldSettings: only the fixed keys, each {required?, visible?} booleans; kept normalised.
json::object checked_field_settings(const json::object& v) {
    // Copies into a new object instead of editing v, so what gets stored holds checked keys and
    // booleans and nothing else. A flag that was not sent stays absent rather than becoming false,
    // which lets resolve_field_setting fall back to the table's default for it later.
    json::object out;
    for (const auto& [key, entry] : v) {
        if (!find_fixed_field(key)) bad_request("字段配置含有未知字段：" + std::string(key));
        if (!entry.is_object()) bad_request("字段配置格式无效");
        json::object setting;
        for (const auto& [flag, value] : entry.get_object()) {
            if (flag != "required" && flag != "visible") bad_request("字段配置格式无效");
            if (!value.is_bool()) bad_request("字段配置格式无效");
            setting[flag] = value.get_bool();
        }
        out[key] = std::move(setting);
    }
    return out;
}

// platforms: {platform key: supported}.
std::optional<std::string> checked_platforms(const std::optional<json::object>& v) {
    // An absent setting and an empty object stay distinct: the first gives nullopt, the second the
    // text "{}". read_server relies on this to tell "keep the stored value" from "clear it".
    if (!v) return std::nullopt;
    for (const auto& [k, b] : *v)
        if (k.empty() || !b.is_bool()) bad_request("平台支持设置格式无效");
    return json::serialize(*v);
}

// One item of the list that replaces a game's account types. Since the old rows are deleted, an
// absent field takes a default instead of its stored value: enabled becomes true and platforms
// becomes null.
struct AccountTypeBody {
    std::optional<std::string> code, name;
    std::optional<bool> enabled;
    std::optional<json::object> platforms;
    std::optional<long long> sortOrder;  // the list's order is what counts
    static svc::Rules body_rules() {
        return {{"code", {.label = "账号类型编码"}},
                {"name", {.label = "账号类型名称"}},
                {"enabled", {.label = "账号类型启用状态"}},
                {"platforms", {.label = "平台支持设置"}},
                {"sortOrder", {.label = "账号类型排序"}}};
    }
};
BOOST_DESCRIBE_STRUCT(AccountTypeBody, (), (code, name, enabled, platforms, sortOrder))

// Whole-list replacement of a game's account types.
void replace_account_types(Tx& tx, const std::string& game_id, const std::vector<AccountTypeBody>& list) {
    // The items after checking, held back so that the whole list is validated before the first
    // write. code may still be empty here and is filled in by the second loop.
    struct Type {
        std::string code, name;
        bool enabled;
        std::optional<std::string> platforms;
    };
    std::vector<Type> types;
    std::set<std::string> names, codes;
    for (const auto& item : list) {
        Type t;
        t.name = item.name.value_or("");
        if (t.name.empty()) bad_request("请填写名称");
        if (svc::utf8_length(t.name) > 32) bad_request("最多 32 个字");
        // insert reports false for a name already seen, so duplicates are caught within the sent
        // list itself; the stored rows don't matter because they are about to be replaced.
        if (!names.insert(t.name).second) bad_request("账号类型名称不能重复");
        t.code = item.code.value_or("");
        if (!t.code.empty() && !is_upper_code(t.code, kMaxTypeCode))
            bad_request("编码为 1～16 位大写字母或数字，留空自动生成");
        if (!t.code.empty() && !codes.insert(t.code).second) bad_request("账号类型编码不能重复");
        t.enabled = item.enabled.value_or(true);
        t.platforms = checked_platforms(item.platforms);
        types.push_back(std::move(t));
    }
    // Codes are derived in a second pass, once the given ones are all in the set, so a derived
    // code cannot take one that a later item asks for. For example, "ios" without a code followed
    // by an item with code "IOS" gives the first one "IOS2".
    for (auto& t : types) {
        if (!t.code.empty()) continue;
        t.code =
            derive_unique_code(t.name, "T", kMaxTypeCode, [&](const std::string& c) { return codes.count(c) > 0; });
        // Recorded at once so that the next derived code steps around it.
        codes.insert(t.code);
    }
    // A stored code missing from the new list means a deletion, which is refused while accounts
    // use it. Types are matched by code, not name: a rename that sends the old code passes, while
    // a rename that leaves the code empty derives a new one and counts as deleting the old.
    for (const auto& old : tx.query("SELECT code, name FROM game_account_types WHERE game_id = ?", {game_id})) {
        if (codes.count(old.str("code"))) continue;
        if (account_type_used(tx, game_id, old.str("code")))
            bad_request("账号类型" + quoted(old.str("name")) + "已有账号使用，不能删除，可停用", "IN_USE");
    }
    // Has to follow the check above, which reads the old rows. An empty list ends here with no
    // types left.
    tx.exec("DELETE FROM game_account_types WHERE game_id = ?", {game_id});
    // sort_order is the item's place in the list, counted from 0; the sortOrder a client sends is
    // accepted but not used.
    long long position = 0;
    for (const auto& t : types)
        tx.exec(
            "INSERT INTO game_account_types (game_id, code, name, enabled, sort_order, platforms) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {game_id, t.code, t.name, t.enabled, position++, t.platforms});
}

// Optional members tell "not sent" from "sent empty". update_game writes just what was sent, and
// create_game fills the gaps with defaults. For accountTypes the difference matters most: absent
// leaves the types alone, while an empty list removes them.
struct GameBody {
    std::optional<std::string> name, code, vendor, iconUrl, coverUrl;
    std::optional<bool> enabled;
    std::optional<json::object> fieldSettings;
    std::optional<std::vector<AccountTypeBody>> accountTypes;
    static svc::Rules body_rules() {
        return {{"name", {.label = "名称", .max_chars = 64, .not_blank = true}},
                {"code", {.label = "编码"}},
                {"vendor", {.label = "所属厂商", .max_chars = 32}},
                {"iconUrl", {.label = "游戏图标", .keep_spaces = true}},
                {"coverUrl", {.label = "默认封面", .keep_spaces = true}},
                {"enabled", {.label = "启用状态"}},
                {"fieldSettings", {.label = "字段配置"}},
                {"accountTypes", {.label = "账号类型"}}};
    }
};
BOOST_DESCRIBE_STRUCT(GameBody, (), (name, code, vendor, iconUrl, coverUrl, enabled, fieldSettings, accountTypes))

GameBody read_game(Ctx& c) {
    auto b = c.read<GameBody>();
    // An empty code is let through because it asks settled_game_code to derive one. is_upper_code
    // is called without a length here, so that a code that is too long gets its own message.
    if (b.code) {
        if (!b.code->empty() && !is_upper_code(*b.code)) bad_request("编码只能是大写字母或数字");
        if (b.code->size() > kMaxGameCode) bad_request("编码最多 32 位");
    }
    // An empty string passes picture_acceptable, which is how a client clears the icon; the cover
    // below works the same way.
    if (b.iconUrl && !picture_acceptable(*b.iconUrl, kIconRule))
        bad_request("游戏图标须为2MiB以内、宽高不超过4096像素的PNG或JPEG图片");
    if (b.coverUrl && !picture_acceptable(*b.coverUrl, kCoverRule))
        bad_request("默认封面须为5MiB以内的PNG、JPEG或WebP图片");
    if (b.fieldSettings) b.fieldSettings = checked_field_settings(*b.fieldSettings);
    return b;
}

// The code to store: as given (the unique index refuses one in use), or derived from the name.
std::string settled_game_code(Tx& tx, const GameBody& b, const std::string& name, const std::string& self) {
    // Absent and empty both lead to derivation. Because self is excluded from the clash test, a
    // game stored as "SJZXD" that sends an empty code under an unchanged name gets "SJZXD" again
    // and not "SJZXD2".
    std::string code = b.code.value_or("");
    if (!code.empty()) return code;
    return derive_unique_code(name, "GAME", kMaxGameCode,
                              [&](const std::string& c) { return code_taken_by_other_game(tx, c, self); });
}

// Tenants do not see games closed by the intake rule; the answer is cached per workspace kind.
json::array without_closed(svc::Tx& tx, json::array items, const char* game_key) {
    // game_key names the member holding the game's id: "id" in the game list, "gameId" in the
    // server list. Closing a game therefore hides its servers as well. The order of the remaining
    // items is kept.
    auto closed = closed_games(tx);
    if (closed.empty()) return items;
    std::set<std::string> shut(closed.begin(), closed.end());
    json::array out;
    for (auto& v : items)
        if (!shut.count(std::string(v.as_object().at(game_key).as_string()))) out.push_back(std::move(v));
    return out;
}

// The two audiences need different cache keys because their lists differ. With a shared key,
// tenants could be answered with closed games, or the operator with a list lacking them.
Reply list_games_route(Ctx& c) {
    auto& tx = c.tx();
    if (c.identity().platform())
        return cached_answer(tx, "games", [&] { return json::value(json::object{{"items", list_games(tx)}}); });
    return cached_answer(tx, "games:tenant", [&] {
        return json::value(json::object{{"items", without_closed(tx, list_games(tx), "id")}});
    });
}

Reply create_game(Ctx& c) {
    auto& tx = c.tx();
    GameBody b = read_game(c);
    if (!b.name) bad_request("请填写名称");
    // The id is made before the insert because the code's clash test and the account type rows
    // both need it.
    std::string id = svc::new_id();
    svc::insert_row(tx, "games",
                    {{"id", id},
                     {"name", *b.name},
                     {"code", settled_game_code(tx, b, *b.name, id)},
                     {"vendor", b.vendor.value_or("")},
                     {"enabled", b.enabled.value_or(true)},
                     {"icon_url", b.iconUrl.value_or("")},
                     {"cover_url", b.coverUrl.value_or("")},
                     {"field_settings", json::serialize(b.fieldSettings.value_or(json::object()))}});
    // Runs after the game row is inserted and in the same transaction object, so the types refer
    // to a game that is already there.
    if (b.accountTypes) replace_account_types(tx, id, *b.accountTypes);
    c.oplog("新增游戏" + quoted(*b.name));
    // Reads the row back, so the answer has the same shape as the one update_game gives.
    return *find_game(tx, id);
}

// Partial update: a column changes when its field was sent. The current record is loaded first,
// both to answer "not found" before the body is read and to supply the name and code that later
// steps compare with.
Reply update_game(Ctx& c) {
    auto& tx = c.tx();
    const std::string& id = c.param("id");
    auto current = find_game(tx, id);
    if (!current) svc::not_found("游戏不存在");
    GameBody b = read_game(c);
    std::string name = b.name.value_or(std::string(current->at("name").as_string()));
    // The name is always among the cells, sent or not, so the update has at least one column to
    // set even when the body holds nothing but account types.
    svc::Cells set{{"name", name}};
    // Without a code in the body the stored one stays, even if the name changes. An empty code
    // derives a new one from the new name, or from the current name if none was sent.
    if (b.code) {
        std::string code = settled_game_code(tx, b, name, id);
        // The comparison comes first, so sending back the same code is accepted for a game in use;
        // only a real change is refused.
        if (code != current->at("code").as_string() && game_used(tx, id))
            bad_request("已有账号使用该游戏，编码不能修改", "IN_USE");
        set.emplace_back("code", code);
    }
    if (b.vendor) set.emplace_back("vendor", *b.vendor);
    if (b.enabled) set.emplace_back("enabled", *b.enabled);
    if (b.iconUrl) set.emplace_back("icon_url", *b.iconUrl);
    if (b.coverUrl) set.emplace_back("cover_url", *b.coverUrl);
    if (b.fieldSettings) set.emplace_back("field_settings", json::serialize(*b.fieldSettings));
    // Must be taken before the row is updated, since it stands for the state that
    // notify_import_template_change gets as the old one. It is skipped when the field settings
    // were not sent.
    const std::string before = b.fieldSettings ? import_template_signature(tx, id) : std::string();
    svc::update_row(tx, "games", {{"id", id}}, std::move(set), "游戏不存在");
    if (b.fieldSettings) notify_import_template_change(tx, id, before);
    if (b.accountTypes) replace_account_types(tx, id, *b.accountTypes);
    // The log entry speaks of account types when the list came without a name, and of the game
    // otherwise.
    c.oplog(b.accountTypes && !b.name ? "修改游戏" + quoted(name) + "的账号类型" : "修改游戏" + quoted(name));
    return *find_game(tx, id);
}

// Refuses without looking the game up, so an unknown id gets the same answer. Sending enabled as
// false through update_game is the way to retire a game.
Reply delete_game(Ctx&) { bad_request("游戏不能删除，请改为停用", "NOT_ALLOWED"); }

// ---- game servers ---------------------------------------------------------------

bool server_code_taken(Tx& tx, const std::string& game_id, const std::string& code, const std::string& self) {
    // Server codes are unique within one game, so two games may both have a server "S1". The id in
    // self is left out, as for games.
    return tx.query_one("SELECT 1 FROM game_servers WHERE game_id = ? AND code = ? AND id <> ?", {game_id, code, self})
        .has_value();
}

// Guards both the depth of the tree and the rows below a node: check_server_place, update_server
// and delete_server all ask it before they change or remove a parent.
bool has_children(Tx& tx, const std::string& id) {
    return tx.query_one("SELECT 1 FROM game_servers WHERE parent_id = ?", {id}).has_value();
}

// The body for creating and for updating. An empty parentId means the top level, so a client moves
// a server out of its parent by sending "" and keeps it in place by leaving the field out.
struct ServerBody {
    std::optional<std::string> gameId, parentId, name, code;
    std::optional<bool> enabled, selectable;
    std::optional<long long> sortOrder;
    std::optional<json::object> platforms;
    static svc::Rules body_rules() {
        return {{"gameId", {.label = "所属游戏"}},
                {"parentId", {.label = "所属大区"}},
                {"name", {.label = "名称", .max_chars = 64, .not_blank = true}},
                {"code", {.label = "编码"}},
                {"enabled", {.label = "启用状态"}},
                {"selectable", {.label = "可录号"}},
                {"sortOrder", {.label = "排序", .min = 0, .max = 1'000'000'000}},
                {"platforms", {.label = "平台支持设置"}}};
    }
};
BOOST_DESCRIBE_STRUCT(ServerBody, (), (gameId, parentId, name, code, enabled, selectable, sortOrder, platforms))

struct ServerFields {
    std::string game_id, parent_id, name, code;
    bool enabled = true, selectable = true;
    // Stays empty when no order was sent, unlike the merged fields, because the routes then have
    // to choose a value themselves.
    std::optional<long long> sort_order;
    std::optional<std::string> platforms;
};

// Reads a body over the current record (merge: absent fields keep their values).
ServerFields read_server(Ctx& c, const std::optional<json::object>& current) {
    auto b = c.read<ServerBody>();
    // Gives an empty string on creation, where there is no current record, so missing fields reach
    // the checks below as empty.
    auto str_of = [&](const char* key) { return current ? std::string(current->at(key).as_string()) : std::string(); };
    ServerFields f;
    f.game_id = b.gameId.value_or(str_of("gameId"));
    f.parent_id = b.parentId.value_or(str_of("parentId"));
    f.name = b.name.value_or(str_of("name"));
    if (f.name.empty()) bad_request("请填写名称");
    // On an update an absent code keeps the stored one, while an empty one sent on purpose
    // survives the merge and makes settled_server_code derive it.
    f.code = b.code.value_or(str_of("code"));
    if (!f.code.empty() && !is_upper_code(f.code, kMaxGameCode)) bad_request("编码只能是大写字母或数字");
    f.enabled = b.enabled.value_or(current ? current->at("enabled").as_bool() : true);
    f.selectable = b.selectable.value_or(current ? current->at("selectable").as_bool() : true);
    f.sort_order = b.sortOrder;
    f.platforms = checked_platforms(b.platforms);
    // The stored platforms must be carried over, because server_cells writes the column on each
    // update and would otherwise set it to null.
    if (!f.platforms && current && current->contains("platforms"))
        f.platforms = json::serialize(current->at("platforms"));
    return f;
}

// Keeps the tree at two levels and within one game. Callers pass an empty self when creating,
// which skips the check for children that a new server cannot have.
void check_server_place(Tx& tx, const ServerFields& f, const std::string& self) {
    if (f.game_id.empty() || !tx.query_one("SELECT 1 FROM games WHERE id = ?", {f.game_id}))
        bad_request("所属游戏不存在");
    if (f.parent_id.empty()) return;
    if (f.parent_id == self) bad_request("不能选择自身作为所属大区");
    auto parent = tx.query_one("SELECT game_id, parent_id FROM game_servers WHERE id = ?", {f.parent_id});
    // The parent must belong to the same game and have no parent itself. If B sits under A, then B
    // cannot be chosen as a parent. The three failures share one message.
    if (!parent || parent->str("game_id") != f.game_id || !parent->str("parent_id").empty())
        bad_request("所属大区不存在");
    // The other way to reach a third level: a node with children may not move under another one,
    // or its children would sit at depth three.
    if (!self.empty() && has_children(tx, self)) bad_request("该大区下已有服务器，不能设置所属大区");
}

// The code to store: as given (the unique index refuses one in use in the game), or derived from the name.
std::string settled_server_code(Tx& tx, const ServerFields& f, const std::string& self) {
    // Needs the fields after the merge and the place check, since the clash test looks inside
    // f.game_id.
    if (!f.code.empty()) return f.code;
    return derive_unique_code(f.name, "S", kMaxGameCode,
                              [&](const std::string& c) { return server_code_taken(tx, f.game_id, c, self); });
}

long long next_server_sort(Tx& tx, const std::string& game_id, const std::string& parent_id) {
    auto r = tx.query_one("SELECT MAX(sort_order) AS top FROM game_servers WHERE game_id = ? AND parent_id = ?",
                          {game_id, parent_id});
    // MAX over no rows still answers one row, with a null in it, so the null test is what gives
    // the first sibling 0. With siblings at 0, 1 and 5 the result is 6; gaps are not filled.
    return r && !r->null(0) ? r->i64("top") + 1 : 0;
}

Reply list_servers_route(Ctx& c) {
    auto& tx = c.tx();
    if (c.identity().platform())
        return cached_answer(tx, "game-servers", [&] {
            return json::value(json::object{{"items", list_servers(tx)}});
        });
    return cached_answer(tx, "game-servers:tenant", [&] {
        return json::value(json::object{{"items", without_closed(tx, list_servers(tx), "gameId")}});
    });
}

// Lists each editable column for both insert and update. An update therefore overwrites them all,
// which is right only because read_server merged the current values in first. create_server adds
// the id itself.
svc::Cells server_cells(const ServerFields& f, const std::string& code, long long sort) {
    return {{"game_id", f.game_id}, {"parent_id", f.parent_id},   {"name", f.name},     {"code", code},
            {"enabled", f.enabled}, {"selectable", f.selectable}, {"sort_order", sort}, {"platforms", f.platforms}};
}

// The place is checked before the code and the sort position are worked out, as both are looked up
// by game and, for the position, by parent.
Reply create_server(Ctx& c) {
    auto& tx = c.tx();
    ServerFields f = read_server(c, std::nullopt);
    check_server_place(tx, f, "");
    std::string id = svc::new_id();
    std::string code = settled_server_code(tx, f, id);
    long long sort = f.sort_order.value_or(next_server_sort(tx, f.game_id, f.parent_id));
    auto cells = server_cells(f, code, sort);
    cells.emplace_back("id", id);
    svc::insert_row(tx, "game_servers", std::move(cells));
    c.oplog("新增区服" + quoted(f.name));
    return *find_server(tx, id);
}

Reply update_server(Ctx& c) {
    auto& tx = c.tx();
    const std::string& id = c.param("id");
    auto current = find_server(tx, id);
    if (!current) svc::not_found("区服不存在");
    ServerFields f = read_server(c, current);
    check_server_place(tx, f, id);
    std::string old_game(current->at("gameId").as_string());
    std::string old_code(current->at("code").as_string());
    std::string old_parent(current->at("parentId").as_string());
    // Children carry their own game_id, and moving the parent alone would leave them under a
    // parent of another game. Use by accounts blocks the move too.
    if (f.game_id != old_game && (has_children(tx, id) || server_used(tx, id)))
        bad_request("已有服务器或账号使用该区服，不能更换所属游戏", "IN_USE");
    std::string code = settled_server_code(tx, f, id);
    if (code != old_code && server_used(tx, id)) bad_request("已有账号使用该区服，编码不能修改", "IN_USE");
    long long sort = f.sort_order.value_or(current->at("sortOrder").as_int64());
    // A server that moves without a given order goes to the end of its new group, as its old
    // number means nothing there. The query runs before the update, so the row itself is not
    // counted: if the new group's highest is 7, it gets 8.
    if (!f.sort_order && (f.parent_id != old_parent || f.game_id != old_game))
        sort = next_server_sort(tx, f.game_id, f.parent_id);
    svc::update_row(tx, "game_servers", {{"id", id}}, server_cells(f, code, sort), "区服不存在");
    c.oplog("修改区服" + quoted(f.name));
    return *find_server(tx, id);
}

// Both refusals come before the first DELETE. Children have to be removed one by one first;
// nothing cascades here.
Reply delete_server(Ctx& c) {
    auto& tx = c.tx();
    const std::string& id = c.param("id");
    auto current = find_server(tx, id);
    if (!current) svc::not_found("区服不存在");
    if (has_children(tx, id)) bad_request("请先删除该大区下的服务器", "HAS_CHILDREN");
    if (server_used(tx, id)) bad_request("已有账号使用该区服，不能删除，可停用", "IN_USE");
    // These rows refer to the server by its id in local_key, so they go with it rather than being
    // left pointing at nothing.
    tx.exec("DELETE FROM platform_value_mappings WHERE kind = 'servers' AND local_key = ?", {id});
    tx.exec("DELETE FROM game_servers WHERE id = ?", {id});
    // Uses the record loaded at the start, because the row is gone by now.
    c.oplog("删除区服" + quoted(std::string(current->at("name").as_string())));
    return Reply::no_content();
}

Reply platform_values_route(Ctx& c) {
    // A missing gameId and an empty one are treated alike and refused, so the lookup always gets a
    // non-empty id.
    auto game_id = c.query("gameId").value_or("");
    if (game_id.empty()) bad_request("请选择游戏");
    return json::object{{"items", platform_value_sets(c.tx(), game_id)}};
}

void register_catalog(svc::Area& a) {
    register_catalog_schema(a);
    // A code given by the client is stored without a prior clash test, so these messages are what
    // a user sees when the unique index refuses it. The names must match the indexes in the
    // schema.
    a.unique("games_code", "编码已被其他游戏使用");
    a.unique("game_servers_code", "编码在该游戏内已被使用");

    // Either permission is enough to read, so someone who may create accounts can list games
    // without the right to view the catalogue. The server list below follows the same pattern.
    a.get("/games", list_games_route).any({"games.view", "account.create"}).api_key();
    a.post("/games", create_game).perm("games.manage").api_key();
    a.patch("/games/{id}", update_game).perm("games.manage").api_key();
    a.del("/games/{id}", delete_game).perm("games.manage");

    a.get("/game-servers", list_servers_route).any({"game-servers.view", "account.create"}).api_key();
    a.get("/game-servers/platform-values", platform_values_route).perm("platform.catalog.view").platform().api_key();
    a.post("/game-servers", create_server).perm("game-servers.manage").api_key();
    a.patch("/game-servers/{id}", update_server).perm("game-servers.manage").api_key();
    a.del("/game-servers/{id}", delete_server).perm("game-servers.manage");

    register_attribute_routes(a);
}

}  // namespace

ORV_REGISTER_AREA(catalog, register_catalog);

}  // namespace orv::catalog
