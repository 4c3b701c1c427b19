// Games (with their account types and fixed-field settings), the two-level
// game-server tree and the per-platform values of both. The operator writes;
// tenants only read.
#include "catalog/catalog_routes.hpp"
#include "catalog/catalog_store.hpp"
#include "catalog/json_read.hpp"
#include "core/context.hpp"

#include <set>

namespace orv::catalog {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

constexpr std::size_t kMaxGameCode = 32;
constexpr std::size_t kMaxTypeCode = 16;

std::string quoted(std::string_view name) { return "「" + std::string(name) + "」"; }

bool code_taken_by_other_game(Tx& tx, const std::string& code, const std::string& self) {
  return tx.query_one("SELECT 1 FROM games WHERE code = ? AND id <> ?", {code, self}).has_value();
}

std::string checked_name(const std::string& raw, std::size_t max = 64) {
  std::string name = trim(raw);
  if (name.empty()) bad_request("请填写名称");
  if (char_count(name) > max) bad_request("名称最多 " + std::to_string(max) + " 个字");
  return name;
}

// fieldSettings: only the fixed keys, each {required?, visible?} booleans; kept normalised.
json::object checked_field_settings(const json::value& v) {
  if (!v.is_object()) bad_request("字段配置格式无效");
  json::object out;
  for (const auto& [key, entry] : v.get_object()) {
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

std::optional<std::string> checked_platforms(const json::object& o) {
  const auto* v = given(o, "platforms");
  if (!v) return std::nullopt;
  if (!v->is_object()) bad_request("平台支持设置格式无效");
  for (const auto& [k, b] : v->get_object())
    if (k.empty() || !b.is_bool()) bad_request("平台支持设置格式无效");
  return json::serialize(*v);
}

// Whole-list replacement of a game's account types.
void replace_account_types(Tx& tx, const std::string& game_id, const json::value& value) {
  if (!value.is_array()) bad_request("账号类型格式无效");
  struct Type {
    std::string code, name;
    bool enabled;
    std::optional<std::string> platforms;
  };
  std::vector<Type> types;
  std::set<std::string> names, codes;
  for (const auto& item : value.get_array()) {
    if (!item.is_object()) bad_request("账号类型格式无效");
    const auto& o = item.get_object();
    Type t;
    t.name = trim(opt_string(o, "name", "账号类型名称").value_or(""));
    if (t.name.empty()) bad_request("请填写名称");
    if (char_count(t.name) > 32) bad_request("最多 32 个字");
    if (!names.insert(t.name).second) bad_request("账号类型名称不能重复");
    t.code = trim(opt_string(o, "code", "账号类型编码").value_or(""));
    if (!t.code.empty() && !is_upper_code(t.code, kMaxTypeCode))
      bad_request("编码为 1～16 位大写字母或数字，留空自动生成");
    if (!t.code.empty() && !codes.insert(t.code).second) bad_request("账号类型编码不能重复");
    t.enabled = opt_bool(o, "enabled", "账号类型启用状态").value_or(true);
    t.platforms = checked_platforms(o);
    types.push_back(std::move(t));
  }
  for (auto& t : types) {
    if (!t.code.empty()) continue;
    t.code = derive_unique_code(t.name, "T", kMaxTypeCode, [&](const std::string& c) { return codes.count(c) > 0; });
    codes.insert(t.code);
  }
  for (const auto& old : tx.query("SELECT code, name FROM game_account_types WHERE game_id = ?", {game_id})) {
    if (codes.count(old.str(std::size_t{0}))) continue;
    if (account_type_used(tx, game_id, old.str(std::size_t{0})))
      bad_request("账号类型" + quoted(old.str(1)) + "已有账号使用，不能删除，可停用", "IN_USE");
  }
  tx.exec("DELETE FROM game_account_types WHERE game_id = ?", {game_id});
  long long position = 0;
  for (const auto& t : types)
    tx.exec("INSERT INTO game_account_types (game_id, code, name, enabled, sort_order, platforms) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {game_id, t.code, t.name, t.enabled, position++, t.platforms});
}

struct GameFields {
  std::optional<std::string> name, code, vendor, icon, cover;
  std::optional<bool> enabled;
  std::optional<json::object> field_settings;
  const json::value* account_types = nullptr;
};

GameFields read_game(const json::object& b) {
  GameFields f;
  if (auto v = opt_string(b, "name", "名称")) f.name = checked_name(*v);
  if (auto v = opt_string(b, "code", "编码")) {
    f.code = trim(*v);
    if (!f.code->empty() && !is_upper_code(*f.code)) bad_request("编码只能是大写字母或数字");
    if (f.code->size() > kMaxGameCode) bad_request("编码最多 32 位");
  }
  if (auto v = opt_string(b, "vendor", "所属厂商")) {
    f.vendor = trim(*v);
    if (char_count(*f.vendor) > 32) bad_request("所属厂商最多 32 个字");
  }
  f.enabled = opt_bool(b, "enabled", "启用状态");
  if (auto v = opt_string(b, "iconUrl", "游戏图标")) {
    if (!picture_acceptable(*v, kIconRule)) bad_request("游戏图标须为2MiB以内、宽高不超过4096像素的PNG或JPEG图片");
    f.icon = std::move(*v);
  }
  if (auto v = opt_string(b, "coverUrl", "默认封面")) {
    if (!picture_acceptable(*v, kCoverRule)) bad_request("默认封面须为5MiB以内的PNG、JPEG或WebP图片");
    f.cover = std::move(*v);
  }
  if (const auto* v = given(b, "fieldSettings")) f.field_settings = checked_field_settings(*v);
  f.account_types = given(b, "accountTypes");
  return f;
}

std::string settled_game_code(Tx& tx, const GameFields& f, const std::string& name, const std::string& self) {
  std::string code = f.code.value_or("");
  if (code.empty())
    return derive_unique_code(name, "GAME", kMaxGameCode,
                              [&](const std::string& c) { return code_taken_by_other_game(tx, c, self); });
  if (code_taken_by_other_game(tx, code, self)) bad_request("编码已被其他游戏使用", "DUPLICATE");
  return code;
}

Reply list_games_route(Ctx& c) {
  auto& tx = c.tx();
  return cached_answer(tx, "games", [&] { return json::value(json::object{{"items", list_games(tx)}}); });
}

Reply create_game(Ctx& c) {
  auto& tx = c.tx();
  GameFields f = read_game(c.body());
  if (!f.name) bad_request("请填写名称");
  std::string id = svc::new_id();
  std::string code = settled_game_code(tx, f, *f.name, id);
  std::string now = svc::now_iso();
  try {
    tx.exec("INSERT INTO games (id, name, code, vendor, enabled, icon_url, cover_url, field_settings, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, *f.name, code, f.vendor.value_or(""), f.enabled.value_or(true), f.icon.value_or(""),
             f.cover.value_or(""), json::serialize(f.field_settings.value_or(json::object())), now, now});
  } catch (const std::exception& e) {
    if (svc::is_unique_violation(e)) bad_request("编码已被其他游戏使用", "DUPLICATE");
    throw;
  }
  if (f.account_types) replace_account_types(tx, id, *f.account_types);
  bump_catalog_version(tx);
  c.oplog("新增游戏" + quoted(*f.name));
  return *find_game(tx, id);
}

Reply update_game(Ctx& c) {
  auto& tx = c.tx();
  const std::string& id = c.param("id");
  auto current = find_game(tx, id);
  if (!current) svc::not_found("游戏不存在");
  GameFields f = read_game(c.body());
  std::string name = f.name.value_or(std::string(current->at("name").as_string()));
  std::string old_code(current->at("code").as_string());
  std::string code = old_code;
  if (f.code) {
    code = settled_game_code(tx, f, name, id);
    if (code != old_code && game_used(tx, id)) bad_request("已有账号使用该游戏，编码不能修改", "IN_USE");
  }
  try {
    tx.exec("UPDATE games SET name = ?, code = ?, vendor = COALESCE(?, vendor), enabled = COALESCE(?, enabled), "
            "icon_url = COALESCE(?, icon_url), cover_url = COALESCE(?, cover_url), "
            "field_settings = COALESCE(?, field_settings), updated_at = ? WHERE id = ?",
            {name, code, f.vendor, f.enabled ? svc::Param(*f.enabled) : svc::Param(), f.icon, f.cover,
             f.field_settings ? svc::Param(json::serialize(*f.field_settings)) : svc::Param(), svc::now_iso(), id});
  } catch (const std::exception& e) {
    if (svc::is_unique_violation(e)) bad_request("编码已被其他游戏使用", "DUPLICATE");
    throw;
  }
  if (f.account_types) replace_account_types(tx, id, *f.account_types);
  bump_catalog_version(tx);
  c.oplog(f.account_types && !f.name ? "修改游戏" + quoted(name) + "的账号类型" : "修改游戏" + quoted(name));
  return *find_game(tx, id);
}

Reply delete_game(Ctx&) {
  bad_request("游戏不能删除，请改为停用", "NOT_ALLOWED");
}

// ---- game servers ---------------------------------------------------------------

bool server_code_taken(Tx& tx, const std::string& game_id, const std::string& code, const std::string& self) {
  return tx.query_one("SELECT 1 FROM game_servers WHERE game_id = ? AND code = ? AND id <> ?", {game_id, code, self})
      .has_value();
}

bool has_children(Tx& tx, const std::string& id) {
  return tx.query_one("SELECT 1 FROM game_servers WHERE parent_id = ?", {id}).has_value();
}

struct ServerFields {
  std::string game_id, parent_id, name, code;
  bool enabled = true, selectable = true;
  std::optional<long long> sort_order;
  std::optional<std::string> platforms;
};

// Reads a body over the current record (merge: absent fields keep their values).
ServerFields read_server(const json::object& b, const std::optional<json::object>& current) {
  ServerFields f;
  auto str_of = [&](const char* key) {
    return current ? std::string(current->at(key).as_string()) : std::string();
  };
  f.game_id = opt_string(b, "gameId", "所属游戏").value_or(str_of("gameId"));
  f.parent_id = opt_string(b, "parentId", "所属大区").value_or(str_of("parentId"));
  auto name = opt_string(b, "name", "名称");
  f.name = name ? checked_name(*name) : str_of("name");
  if (f.name.empty()) bad_request("请填写名称");
  auto code = opt_string(b, "code", "编码");
  f.code = code ? trim(*code) : str_of("code");
  if (!f.code.empty() && !is_upper_code(f.code, kMaxGameCode)) bad_request("编码只能是大写字母或数字");
  f.enabled = opt_bool(b, "enabled", "启用状态").value_or(current ? current->at("enabled").as_bool() : true);
  f.selectable = opt_bool(b, "selectable", "可录号").value_or(current ? current->at("selectable").as_bool() : true);
  if (const auto* v = given(b, "sortOrder")) {
    if (!v->is_int64() || v->get_int64() < 0 || v->get_int64() > 1'000'000'000)
      bad_request("排序须为 0–1000000000 的整数");
    f.sort_order = v->get_int64();
  }
  f.platforms = checked_platforms(b);
  if (!f.platforms && current && current->contains("platforms")) f.platforms = json::serialize(current->at("platforms"));
  return f;
}

void check_server_place(Tx& tx, const ServerFields& f, const std::string& self) {
  if (f.game_id.empty() || !tx.query_one("SELECT 1 FROM games WHERE id = ?", {f.game_id}))
    bad_request("所属游戏不存在");
  if (f.parent_id.empty()) return;
  if (f.parent_id == self) bad_request("不能选择自身作为所属大区");
  auto parent = tx.query_one("SELECT game_id, parent_id FROM game_servers WHERE id = ?", {f.parent_id});
  if (!parent || parent->str(std::size_t{0}) != f.game_id || !parent->str(1).empty()) bad_request("所属大区不存在");
  if (!self.empty() && has_children(tx, self)) bad_request("该大区下已有服务器，不能设置所属大区");
}

std::string settled_server_code(Tx& tx, const ServerFields& f, const std::string& self) {
  if (f.code.empty())
    return derive_unique_code(f.name, "S", kMaxGameCode,
                              [&](const std::string& c) { return server_code_taken(tx, f.game_id, c, self); });
  if (server_code_taken(tx, f.game_id, f.code, self)) bad_request("编码在该游戏内已被使用", "DUPLICATE");
  return f.code;
}

long long next_server_sort(Tx& tx, const std::string& game_id, const std::string& parent_id) {
  auto r = tx.query_one("SELECT MAX(sort_order) FROM game_servers WHERE game_id = ? AND parent_id = ?",
                        {game_id, parent_id});
  return r && !r->null(0) ? r->i64(std::size_t{0}) + 1 : 0;
}

Reply list_servers_route(Ctx& c) {
  auto& tx = c.tx();
  return cached_answer(tx, "game-servers", [&] { return json::value(json::object{{"items", list_servers(tx)}}); });
}

Reply create_server(Ctx& c) {
  auto& tx = c.tx();
  ServerFields f = read_server(c.body(), std::nullopt);
  check_server_place(tx, f, "");
  std::string id = svc::new_id();
  std::string code = settled_server_code(tx, f, id);
  long long sort = f.sort_order.value_or(next_server_sort(tx, f.game_id, f.parent_id));
  std::string now = svc::now_iso();
  try {
    tx.exec("INSERT INTO game_servers (id, game_id, parent_id, name, code, enabled, selectable, sort_order, "
            "platforms, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id, f.game_id, f.parent_id, f.name, code, f.enabled, f.selectable, sort, f.platforms, now, now});
  } catch (const std::exception& e) {
    if (svc::is_unique_violation(e)) bad_request("编码在该游戏内已被使用", "DUPLICATE");
    throw;
  }
  bump_catalog_version(tx);
  c.oplog("新增区服" + quoted(f.name));
  return *find_server(tx, id);
}

Reply update_server(Ctx& c) {
  auto& tx = c.tx();
  const std::string& id = c.param("id");
  auto current = find_server(tx, id);
  if (!current) svc::not_found("区服不存在");
  ServerFields f = read_server(c.body(), current);
  check_server_place(tx, f, id);
  std::string old_game(current->at("gameId").as_string());
  std::string old_code(current->at("code").as_string());
  std::string old_parent(current->at("parentId").as_string());
  if (f.game_id != old_game && (has_children(tx, id) || server_used(tx, id)))
    bad_request("已有服务器或账号使用该区服，不能更换所属游戏", "IN_USE");
  std::string code = settled_server_code(tx, f, id);
  if (code != old_code && server_used(tx, id)) bad_request("已有账号使用该区服，编码不能修改", "IN_USE");
  long long sort = f.sort_order.value_or(current->at("sortOrder").as_int64());
  if (!f.sort_order && (f.parent_id != old_parent || f.game_id != old_game))
    sort = next_server_sort(tx, f.game_id, f.parent_id);
  try {
    tx.exec("UPDATE game_servers SET game_id = ?, parent_id = ?, name = ?, code = ?, enabled = ?, selectable = ?, "
            "sort_order = ?, platforms = ?, updated_at = ? WHERE id = ?",
            {f.game_id, f.parent_id, f.name, code, f.enabled, f.selectable, sort, f.platforms, svc::now_iso(), id});
  } catch (const std::exception& e) {
    if (svc::is_unique_violation(e)) bad_request("编码在该游戏内已被使用", "DUPLICATE");
    throw;
  }
  bump_catalog_version(tx);
  c.oplog("修改区服" + quoted(f.name));
  return *find_server(tx, id);
}

Reply delete_server(Ctx& c) {
  auto& tx = c.tx();
  const std::string& id = c.param("id");
  auto current = find_server(tx, id);
  if (!current) svc::not_found("区服不存在");
  if (has_children(tx, id)) bad_request("请先删除该大区下的服务器", "HAS_CHILDREN");
  if (server_used(tx, id)) bad_request("已有账号使用该区服，不能删除，可停用", "IN_USE");
  tx.exec("DELETE FROM platform_value_mappings WHERE kind = 'servers' AND local_key = ?", {id});
  tx.exec("DELETE FROM game_servers WHERE id = ?", {id});
  bump_catalog_version(tx);
  c.oplog("删除区服" + quoted(std::string(current->at("name").as_string())));
  return Reply::no_content();
}

Reply platform_values_route(Ctx& c) {
  auto game_id = c.query("gameId").value_or("");
  if (game_id.empty()) bad_request("请选择游戏");
  return json::object{{"items", platform_value_sets(c.tx(), game_id)}};
}

const char* const kVersionSchema = R"SQL(
CREATE TABLE catalog_state (
  name TEXT PRIMARY KEY,
  version BIGINT NOT NULL
);
INSERT INTO catalog_state (name, version) VALUES ('catalog', 1);
)SQL";

const char* const kSchema = R"SQL(
CREATE TABLE games (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  code TEXT NOT NULL,
  vendor TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  icon_url TEXT NOT NULL DEFAULT '',
  cover_url TEXT NOT NULL DEFAULT '',
  field_settings TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX games_code ON games (code);
CREATE TABLE game_account_types (
  game_id TEXT NOT NULL,
  code TEXT NOT NULL,
  name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  platforms TEXT,
  PRIMARY KEY (game_id, code)
);
CREATE TABLE game_servers (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  parent_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  code TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  selectable INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  platforms TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX game_servers_code ON game_servers (game_id, code);
CREATE INDEX game_servers_parent ON game_servers (parent_id);
CREATE TABLE attribute_groups (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX attribute_groups_game ON attribute_groups (game_id);
CREATE TABLE attribute_definitions (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  group_id TEXT NOT NULL DEFAULT '',
  code TEXT NOT NULL,
  code_key TEXT NOT NULL,
  label TEXT NOT NULL,
  control_type TEXT NOT NULL,
  value_type TEXT NOT NULL,
  rules TEXT NOT NULL DEFAULT '{}',
  unit TEXT NOT NULL DEFAULT '',
  help_text TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  required_on_intake INTEGER NOT NULL DEFAULT 0,
  required_on_listing INTEGER NOT NULL DEFAULT 0,
  is_public INTEGER NOT NULL DEFAULT 0,
  filterable INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX attribute_definitions_code ON attribute_definitions (game_id, code_key);
CREATE TABLE attribute_options (
  id TEXT PRIMARY KEY,
  game_id TEXT NOT NULL,
  attribute_id TEXT NOT NULL,
  code TEXT NOT NULL,
  code_key TEXT NOT NULL,
  label TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX attribute_options_code ON attribute_options (attribute_id, code_key);
CREATE INDEX attribute_options_game ON attribute_options (game_id);
CREATE TABLE platform_value_mappings (
  game_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  platform_name TEXT NOT NULL DEFAULT '',
  method TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  local_key TEXT NOT NULL,
  mapped_values TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (game_id, platform, method, kind, local_key)
);
)SQL";

void register_catalog(svc::Area& a) {
  a.migration("catalog-0001-games-and-attributes", kSchema);
  a.migration("catalog-0002-version", kVersionSchema);

  a.get("/games", list_games_route).any({"games.view", "account.create"});
  a.post("/games", create_game).perm("games.manage");
  a.patch("/games/{id}", update_game).perm("games.manage");
  a.del("/games/{id}", delete_game).perm("games.manage");

  a.get("/game-servers", list_servers_route).any({"game-servers.view", "account.create"});
  a.get("/game-servers/platform-values", platform_values_route).perm("platform.catalog.view").platform();
  a.post("/game-servers", create_server).perm("game-servers.manage");
  a.patch("/game-servers/{id}", update_server).perm("game-servers.manage");
  a.del("/game-servers/{id}", delete_server).perm("game-servers.manage");

  register_attribute_routes(a);
}

}  // namespace

ORV_REGISTER_AREA(catalog, register_catalog);

}  // namespace orv::catalog
