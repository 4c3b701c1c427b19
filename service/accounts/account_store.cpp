#include "accounts/account_store.hpp"
#include "accounts/list_totals.hpp"

#include "catalog/catalog.hpp"
#include "core/util.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

namespace orv::accounts {

namespace {

constexpr const char* kSchema = R"SQL(
CREATE TABLE game_accounts (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  number TEXT NOT NULL,
  number_seq BIGINT NOT NULL,
  version BIGINT NOT NULL DEFAULT 1,
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  game_id TEXT NOT NULL,
  account_type TEXT NOT NULL DEFAULT '',
  server_id TEXT NOT NULL DEFAULT '',
  login_account TEXT NOT NULL,
  login_norm TEXT NOT NULL,
  password_sealed TEXT,
  uid TEXT NOT NULL DEFAULT '',
  real_name_status TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT '待上架',
  account_status TEXT NOT NULL DEFAULT '正常',
  problem_reason TEXT NOT NULL DEFAULT '',
  void_reason TEXT NOT NULL DEFAULT '',
  void_source TEXT NOT NULL DEFAULT '',
  merged_into TEXT NOT NULL DEFAULT '',
  recovery_status TEXT,
  recovery_settle_status TEXT,
  recovery_order TEXT,
  recovery_employee_id TEXT NOT NULL DEFAULT '',
  recovery_channel_id TEXT NOT NULL DEFAULT '',
  recovery_paid_at TEXT,
  cost_cents BIGINT,
  selling_cents BIGINT,
  sale_price_cents BIGINT,
  sale TEXT,
  sale_listing_id TEXT NOT NULL DEFAULT '',
  after_sale_order TEXT,
  pending_delist_channel_ids TEXT NOT NULL DEFAULT '[]',
  scheduled_listing TEXT,
  negotiable INTEGER NOT NULL DEFAULT 1,
  acquired_at TEXT,
  stocked_at TEXT,
  listed_at TEXT,
  sold_at TEXT,
  stock_since BIGINT NOT NULL DEFAULT 0,
  bound_phone TEXT NOT NULL DEFAULT '',
  seller_phone TEXT NOT NULL DEFAULT '',
  rebind_at TEXT NOT NULL DEFAULT '',
  product_title TEXT NOT NULL DEFAULT '',
  product_description TEXT NOT NULL DEFAULT '',
  introduction TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  distribution_tag_id TEXT NOT NULL DEFAULT '',
  tag_ids TEXT NOT NULL DEFAULT '[]',
  game_attributes TEXT NOT NULL DEFAULT '{}',
  data_source TEXT NOT NULL DEFAULT 'manual',
  sync_source TEXT NOT NULL DEFAULT '',
  organize_types TEXT NOT NULL DEFAULT '[]'
);
CREATE UNIQUE INDEX game_accounts_number ON game_accounts (tenant_id, number);
CREATE UNIQUE INDEX game_accounts_in_stock_login ON game_accounts (tenant_id, game_id, login_norm)
  WHERE account_status <> '作废号' AND status <> '已售出' AND COALESCE(recovery_status, '') <> '已退还';
CREATE INDEX game_accounts_login ON game_accounts (tenant_id, game_id, login_norm);
CREATE INDEX game_accounts_created ON game_accounts (tenant_id, created_at);
CREATE INDEX game_accounts_game_price ON game_accounts (tenant_id, game_id, selling_cents);
CREATE INDEX game_accounts_server ON game_accounts (server_id);
CREATE TABLE account_screenshots (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  purpose TEXT NOT NULL,
  listing_id TEXT NOT NULL DEFAULT '',
  sort_index BIGINT NOT NULL,
  mime_type TEXT NOT NULL,
  byte_size BIGINT NOT NULL,
  sha256 TEXT NOT NULL,
  data TEXT NOT NULL,
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX account_screenshots_account ON account_screenshots (account_id, sort_index);
CREATE TABLE account_attribute_values (
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  attr_id TEXT NOT NULL,
  text_value TEXT,
  num_value DOUBLE PRECISION
);
CREATE INDEX account_attribute_values_account ON account_attribute_values (account_id);
CREATE INDEX account_attribute_values_attr ON account_attribute_values (attr_id, text_value);
CREATE TABLE account_changes (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  field TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  before_value TEXT NOT NULL DEFAULT '',
  after_value TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  operator_id TEXT NOT NULL DEFAULT '',
  operator_name TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX account_changes_account ON account_changes (account_id, created_at);
CREATE TABLE account_field_sources (
  account_id TEXT NOT NULL,
  tenant_id TEXT NOT NULL,
  field TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  value TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  at TEXT NOT NULL,
  PRIMARY KEY (account_id, field)
);
CREATE TABLE account_listings (
  id TEXT PRIMARY KEY,
  tenant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  channel_id TEXT NOT NULL DEFAULT '',
  channel_name TEXT NOT NULL DEFAULT '',
  store_name TEXT NOT NULL DEFAULT '',
  external_code TEXT NOT NULL DEFAULT '',
  external_id TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  review_result TEXT NOT NULL DEFAULT '',
  platform_price TEXT NOT NULL DEFAULT '',
  listing_price TEXT NOT NULL DEFAULT '',
  unlinked_at TEXT,
  withdrawn_at TEXT,
  last_synced_at TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX account_listings_account ON account_listings (account_id);
CREATE INDEX account_listings_codes ON account_listings (external_code);
CREATE INDEX account_listings_ids ON account_listings (external_id);
)SQL";

const std::map<std::string, std::string, std::less<>>& labels() {
  static const std::map<std::string, std::string, std::less<>> m{
      {"gameId", "游戏"},
      {"accountType", "账号类型"},
      {"serverId", "区服"},
      {"loginAccount", "游戏账号"},
      {"password", "游戏密码"},
      {"uid", "UID"},
      {"realNameStatus", "实名状态"},
      {"costPrice", "回收价"},
      {"sellingPrice", "报价"},
      {"negotiable", "接受议价"},
      {"boundPhone", "绑定手机"},
      {"sellerPhone", "卖家手机"},
      {"recoveryEmployeeId", "回收客服"},
      {"recoveryChannelId", "收号渠道"},
      {"recoveryPaidAt", "收号付款时间"},
      {"distributionTagId", "分发标签"},
      {"tagIds", "账号标签"},
      {"rebindAt", "换绑时间"},
      {"productTitle", "商品标题"},
      {"productDescription", "商品描述"},
      {"introduction", "商品介绍"},
      {"notes", "账号备注"},
      {"acquiredAt", "收号时间"},
      {"stockedAt", "入库时间"},
      {"screenshots", "截图"},
      {"gameAttributes", "游戏属性"},
  };
  return m;
}

std::optional<json::value> parse_json(const std::string& text) {
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

bool col_null(const svc::Row& r, const char* name) { return r.null(r.index(name)); }

void put_opt_str(json::object& o, const char* key, const svc::Row& r, const char* col) {
  if (col_null(r, col)) return;
  std::string v = r.str(col);
  if (!v.empty()) o[key] = v;
}

bool bool_of(const json::object& o, const char* key, bool fallback) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() ? it->value().get_bool() : fallback;
}

std::string str_of(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

std::optional<double> num_of(const json::object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_number()) return std::nullopt;
  return it->value().to_number<double>();
}

}  // namespace

void register_schema(svc::Area& area) {
  area.migration("accounts-0001-game-accounts", kSchema);
  area.migration("accounts-0002-list-indexes", R"SQL(
CREATE INDEX game_accounts_game_created ON game_accounts (tenant_id, game_id, created_at);
CREATE INDEX game_accounts_game_totals ON game_accounts
  (tenant_id, game_id, selling_cents, status, account_status, cost_cents, stock_since);
CREATE INDEX account_listings_tenant_review ON account_listings (tenant_id, review_result);
)SQL");
  // Pages of a game's list are chosen from the index alone; the rows are read afterwards.
  area.migration("accounts-0003-game-page-index", R"SQL(
DROP INDEX game_accounts_game_totals;
CREATE INDEX game_accounts_game_page ON game_accounts
  (tenant_id, game_id, selling_cents, status, account_status, cost_cents, stock_since, created_at, id);
)SQL");
  register_data_version(area);
  // The list's tie-break on id is part of the date indexes, so that a page of a
  // date-sorted list is read from the index in order, without a sort.
  area.migration("accounts-0005-date-index-ids", R"SQL(
DROP INDEX game_accounts_created;
CREATE INDEX game_accounts_created ON game_accounts (tenant_id, created_at, id);
DROP INDEX game_accounts_game_created;
CREATE INDEX game_accounts_game_created ON game_accounts (tenant_id, game_id, created_at, id);
)SQL");
}

const char* const kAccountSelect =
    "SELECT a.*, (SELECT s.id FROM account_screenshots s WHERE s.account_id = a.id AND s.purpose = 'cover'"
    " ORDER BY s.sort_index LIMIT 1) AS cover_id FROM game_accounts a";

// ---- catalogue cache ----

struct CatalogCache::Shared {
  long long version = 0;
  std::mutex mu;
  // std::map nodes never move: the pointers and references handed out stay valid.
  std::map<std::string, std::optional<json::object>> games, servers;
  std::map<std::string, json::object> forms;
  std::map<std::string, std::map<std::string, AttributeDef>> defs;
};

namespace {
std::mutex shared_catalog_mu;
std::shared_ptr<CatalogCache::Shared> shared_catalog;

// Looks `key` up in `table`; on a miss reads it (outside the lock) and keeps the
// first value stored.
template <class Map, class Read>
const typename Map::mapped_type& shared_lookup(std::mutex& mu, Map& table, const std::string& key, Read read) {
  {
    std::lock_guard lock(mu);
    if (auto it = table.find(key); it != table.end()) return it->second;
  }
  auto value = read();
  std::lock_guard lock(mu);
  return table.emplace(key, std::move(value)).first->second;
}
}  // namespace

CatalogCache::CatalogCache(svc::Tx& tx) : tx_(tx) {
  // The version is read before any record: records may be newer than their
  // version, never older, and the next version starts afresh.
  const long long version = catalog::catalog_version(tx);
  std::lock_guard lock(shared_catalog_mu);
  if (!shared_catalog || shared_catalog->version != version) {
    shared_catalog = std::make_shared<Shared>();
    shared_catalog->version = version;
  }
  shared_ = shared_catalog;
}

const json::object* CatalogCache::game(const std::string& id) {
  const auto& g = shared_lookup(shared_->mu, shared_->games, id, [&]() -> std::optional<json::object> {
    return id.empty() ? std::nullopt : catalog::find_game(tx_, id);
  });
  return g ? &*g : nullptr;
}

const json::object* CatalogCache::server(const std::string& id) {
  const auto& sv = shared_lookup(shared_->mu, shared_->servers, id, [&]() -> std::optional<json::object> {
    return id.empty() ? std::nullopt : catalog::find_server(tx_, id);
  });
  return sv ? &*sv : nullptr;
}

std::string CatalogCache::server_path(const std::string& id) {
  const json::object* s = server(id);
  if (!s) return id;
  std::string name = str_of(*s, "name");
  const std::string parent = str_of(*s, "parentId");
  if (!parent.empty() && parent != id)
    if (const json::object* p = server(parent); p && str_of(*p, "gameId") == str_of(*s, "gameId"))
      return str_of(*p, "name") + " / " + name;
  return name;
}

std::string CatalogCache::account_type_name(const std::string& game_id, const std::string& code) {
  if (code.empty()) return {};
  if (const json::object* g = game(game_id))
    if (auto it = g->find("accountTypes"); it != g->end() && it->value().is_array())
      for (const auto& t : it->value().get_array())
        if (t.is_object() && str_of(t.get_object(), "code") == code) return str_of(t.get_object(), "name");
  return code;
}

const json::object& CatalogCache::form(const std::string& game_id) {
  return shared_lookup(shared_->mu, shared_->forms, game_id, [&] { return catalog::attribute_form(tx_, game_id); });
}

namespace {
std::map<std::string, AttributeDef> read_definitions(const json::object& f) {
  std::map<std::string, AttributeDef> out;
  std::map<std::string, bool> group_enabled;
  auto array_of = [&](const char* key) -> const json::array* {
    auto a = f.find(key);
    return a != f.end() && a->value().is_array() ? &a->value().get_array() : nullptr;
  };
  if (auto* groups = array_of("groups"))
    for (const auto& g : *groups)
      if (g.is_object()) group_enabled[str_of(g.get_object(), "id")] = bool_of(g.get_object(), "enabled", true);
  if (auto* defs = array_of("definitions"))
    for (const auto& dv : *defs) {
      if (!dv.is_object()) continue;
      const auto& d = dv.get_object();
      AttributeDef def;
      def.id = str_of(d, "id");
      def.label = str_of(d, "label");
      def.value_type = str_of(d, "valueType");
      def.enabled = bool_of(d, "enabled", true);
      const std::string group = str_of(d, "groupId");
      def.group_enabled = group.empty() || group_enabled.count(group) == 0 || group_enabled[group];
      def.required_on_intake = bool_of(d, "requiredOnIntake", false);
      def.is_public = bool_of(d, "isPublic", false);
      def.unit = str_of(d, "unit");
      if (auto r = d.find("rules"); r != d.end() && r->value().is_object()) {
        const auto& rules = r->value().get_object();
        def.min = num_of(rules, "min");
        def.max = num_of(rules, "max");
        def.integer = bool_of(rules, "integer", false);
        if (auto n = num_of(rules, "minLength")) def.min_length = static_cast<std::int64_t>(*n);
        if (auto n = num_of(rules, "maxLength")) def.max_length = static_cast<std::int64_t>(*n);
      }
      out.emplace(def.id, std::move(def));
    }
  if (auto* opts = array_of("options"))
    for (const auto& ov : *opts) {
      if (!ov.is_object()) continue;
      const auto& o = ov.get_object();
      auto d = out.find(str_of(o, "attributeId"));
      if (d != out.end()) d->second.options.push_back({str_of(o, "id"), bool_of(o, "enabled", true)});
    }
  return out;
}
}  // namespace

const std::map<std::string, AttributeDef>& CatalogCache::definitions(const std::string& game_id) {
  return shared_lookup(shared_->mu, shared_->defs, game_id, [&] { return read_definitions(form(game_id)); });
}


// ---- reading ----

json::object account_json(const svc::Row& r, CatalogCache& cat, const ReadOptions& opt,
                          const std::vector<svc::Row>* listings) {
  json::object o;
  const std::string game_id = r.str("game_id");
  o["id"] = r.str("id");
  o["number"] = r.str("number");
  o["version"] = r.i64("version");
  o["createdBy"] = r.str("created_by");
  o["createdAt"] = r.str("created_at");
  o["updatedAt"] = r.str("updated_at");
  o["gameId"] = game_id;
  if (const json::object* g = cat.game(game_id)) o["gameName"] = str_of(*g, "name");
  const std::string type = r.str("account_type");
  o["accountType"] = type;
  if (!type.empty()) o["accountTypeName"] = cat.account_type_name(game_id, type);
  const std::string server = r.str("server_id");
  o["serverId"] = server;
  if (!server.empty()) o["serverName"] = cat.server_path(server);
  o["loginAccount"] = r.str("login_account");
  o["hasPassword"] = !col_null(r, "password_sealed") && !r.str("password_sealed").empty();
  o["uid"] = r.str("uid");
  o["realNameStatus"] = r.str("real_name_status");
  o["status"] = r.str("status");
  o["accountStatus"] = r.str("account_status");
  put_opt_str(o, "problemReason", r, "problem_reason");
  put_opt_str(o, "voidReason", r, "void_reason");
  put_opt_str(o, "voidSource", r, "void_source");
  put_opt_str(o, "mergedInto", r, "merged_into");
  put_opt_str(o, "recoveryStatus", r, "recovery_status");
  put_opt_str(o, "recoverySettleStatus", r, "recovery_settle_status");
  if (auto ro = parse_json(r.str("recovery_order")); ro && ro->is_object()) {
    json::object order = ro->get_object();
    if (!opt.has_cost) {
      // These amounts equal or derive from the purchase price.
      order.erase("payableAmount");
      order.erase("paidAmount");
      order.erase("unsettledAmount");
      if (auto s = order.find("settlements"); s != order.end() && s->value().is_array())
        for (auto& x : s->value().get_array())
          if (x.is_object()) x.get_object().erase("amount");
    }
    o["recoveryOrder"] = std::move(order);
  }
  o["recoveryEmployeeId"] = r.str("recovery_employee_id");
  o["recoveryChannelId"] = r.str("recovery_channel_id");
  put_opt_str(o, "recoveryPaidAt", r, "recovery_paid_at");
  if (opt.has_cost && !col_null(r, "cost_cents")) o["costPrice"] = format_money(r.i64("cost_cents"));
  if (!col_null(r, "selling_cents")) o["sellingPrice"] = format_money(r.i64("selling_cents"));
  o["negotiable"] = r.boolean("negotiable");
  put_opt_str(o, "acquiredAt", r, "acquired_at");
  put_opt_str(o, "stockedAt", r, "stocked_at");
  put_opt_str(o, "listedAt", r, "listed_at");
  put_opt_str(o, "soldAt", r, "sold_at");
  o["boundPhone"] = r.str("bound_phone");
  o["sellerPhone"] = r.str("seller_phone");
  const std::string rebind = r.str("rebind_at");
  if (!rebind.empty()) {
    o["rebindAt"] = rebind;
    if (auto cd = rebind_cooldown(rebind, opt.today)) {
      o["rebindCooldownUntil"] = cd->until;
      o["rebindCooldownDays"] = cd->days;
    }
  } else {
    o["rebindCooldownDays"] = 0;
  }
  o["productTitle"] = r.str("product_title");
  o["productDescription"] = r.str("product_description");
  o["introduction"] = r.str("introduction");
  o["notes"] = r.str("notes");
  o["distributionTagId"] = r.str("distribution_tag_id");
  auto tags = parse_json(r.str("tag_ids"));
  o["tagIds"] = tags && tags->is_array() ? tags->get_array() : json::array();
  auto attrs = parse_json(r.str("game_attributes"));
  o["gameAttributes"] = attrs && attrs->is_object() ? attrs->get_object() : json::object();
  if (auto sale = parse_json(r.str("sale")); sale && sale->is_object()) {
    json::object s = sale->get_object();
    if (!opt.has_cost) s.erase("profit");
    o["sale"] = std::move(s);
  }
  put_opt_str(o, "saleListingId", r, "sale_listing_id");
  if (auto a = parse_json(r.str("after_sale_order")); a && a->is_object()) o["afterSaleOrder"] = a->get_object();
  auto pending = parse_json(r.str("pending_delist_channel_ids"));
  o["pendingDelistChannelIds"] = pending && pending->is_array() ? pending->get_array() : json::array();
  if (auto s = parse_json(r.str("scheduled_listing")); s && s->is_object()) o["scheduledListing"] = s->get_object();
  json::array states, channel_ids;
  if (listings)
    for (const auto& l : *listings) {
      if (!l.str("withdrawn_at").empty()) continue;
      json::object st{{"channelId", l.str("channel_id")}, {"channelName", l.str("channel_name")},
                      {"state", l.str("state")}};
      if (!l.str("reason").empty()) st["reason"] = l.str("reason");
      if (!l.str("platform_price").empty()) st["platformPrice"] = l.str("platform_price");
      if (!l.str("listing_price").empty()) st["listingPrice"] = l.str("listing_price");
      states.push_back(std::move(st));
      channel_ids.push_back(json::value(l.str("channel_id")));
    }
  o["channelStates"] = std::move(states);
  o["listingChannelIds"] = std::move(channel_ids);
  o["dataSource"] = r.str("data_source");
  put_opt_str(o, "syncSource", r, "sync_source");
  auto organize = parse_json(r.str("organize_types"));
  o["organizeTypes"] = organize && organize->is_array() ? organize->get_array() : json::array();
  put_opt_str(o, "coverScreenshotId", r, "cover_id");
  return o;
}

svc::Row load_account(svc::Tx& tx, const std::string& tenant_id, const std::string& id) {
  auto r = tx.query_one(std::string(kAccountSelect) + " WHERE a.id = ? AND a.tenant_id = ?", {id, tenant_id});
  if (!r) svc::not_found("账号不存在或已被删除");
  return *r;
}

std::map<std::string, std::vector<svc::Row>> listings_of(svc::Tx& tx, const std::vector<std::string>& ids) {
  std::map<std::string, std::vector<svc::Row>> out;
  if (ids.empty()) return out;
  std::string sql = "SELECT * FROM account_listings WHERE account_id IN (";
  std::vector<svc::Param> params;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql += i ? ", ?" : "?";
    params.emplace_back(ids[i]);
  }
  sql += ") ORDER BY created_at, id";
  for (auto& r : tx.query(sql, params)) out[r.str("account_id")].push_back(std::move(r));
  return out;
}

// ---- writing ----

std::string field_label(std::string_view key) {
  auto it = labels().find(key);
  return it == labels().end() ? std::string(key) : it->second;
}

void write_changes(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                   const std::vector<FieldChange>& changes, const std::string& source, const std::string& reason,
                   const svc::Identity& who) {
  const std::string now = svc::now_iso();
  for (const auto& c : changes) {
    tx.exec(
        "INSERT INTO account_changes (id, tenant_id, account_id, field, label, before_value, after_value, source,"
        " reason, operator_id, operator_name, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {svc::new_id(), tenant_id, account_id, c.field, c.label, c.before, c.after, source, reason, who.actor_id,
         who.display_name.empty() ? who.username : who.display_name, now});
    if (c.field == "password" || c.field == "screenshots") continue;
    // Provenance: where the current value of the field came from.
    tx.exec("DELETE FROM account_field_sources WHERE account_id = ? AND field = ?", {account_id, c.field});
    tx.exec(
        "INSERT INTO account_field_sources (account_id, tenant_id, field, label, value, source, at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?)",
        {account_id, tenant_id, c.field, c.label, c.after, source, now});
  }
}

void index_attributes(svc::Tx& tx, const std::string& tenant_id, const std::string& account_id,
                      const json::object& attributes, const std::map<std::string, AttributeDef>& defs) {
  tx.exec("DELETE FROM account_attribute_values WHERE account_id = ?", {account_id});
  auto insert = [&](const std::string& attr, std::optional<std::string> text, std::optional<double> num) {
    tx.exec(
        "INSERT INTO account_attribute_values (tenant_id, account_id, attr_id, text_value, num_value)"
        " VALUES (?, ?, ?, ?, ?)",
        {tenant_id, account_id, attr, svc::Param(text), svc::Param(num)});
  };
  for (const auto& [key, v] : attributes) {
    const std::string id(key);
    if (v.is_null()) continue;
    auto d = defs.find(id);
    const std::string type = d == defs.end() ? "" : d->second.value_type;
    if (v.is_bool()) {
      insert(id, v.get_bool() ? "true" : "false", std::nullopt);
    } else if (v.is_number()) {
      insert(id, std::nullopt, v.to_number<double>());
    } else if (v.is_string()) {
      insert(id, std::string(v.get_string()), std::nullopt);
    } else if (v.is_array() && type != "image") {
      for (const auto& x : v.get_array())
        if (x.is_string()) insert(id, std::string(x.get_string()), std::nullopt);
    }
  }
}

void touch_account(svc::Tx& tx, const std::string& account_id) {
  tx.exec("UPDATE game_accounts SET version = version + 1, updated_at = ? WHERE id = ?",
          {svc::now_iso(), account_id});
}

}  // namespace orv::accounts
