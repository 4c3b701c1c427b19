// The inventory API: game accounts, their credentials, screenshots, public
// product text, data sources, the intake check and the list query.
#include "accounts/account_store.hpp"
#include "accounts/list_query.hpp"
#include "accounts/list_totals.hpp"
#include "catalog/catalog.hpp"
#include "core/context.hpp"
#include "core/crypto.hpp"
#include "core/pictures.hpp"
#include "core/rows.hpp"
#include "core/util.hpp"

#include <orv/base64.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace orv::accounts {

namespace {

using svc::Ctx;
using svc::Param;
using svc::Reply;
using svc::Row;
using svc::Tx;

// Serves the inventory's HTTP routes: it turns request bodies into account values, checks them,
// stores them and builds the answers. A write loads the account, tests the caller's right to edit
// it, lays the sent keys over the stored values, validates the result, and then writes the row,
// the attribute index and the change log in the request's transaction. Reads go through the same
// catalogue cache and leave out cost entries for callers without the cost permission. Usage hooks
// for the catalogue and an hourly picture sweep are installed at registration, next to the routes.
constexpr const char* kVoidRefusal = "作废号不可修改";
constexpr const char* kStaleRefusal = "账号已被其他人修改，请刷新后重试";

// The version the editor loaded, when the body carries one.
std::optional<long long> version_of(const json::object& body) {
  // An absent or null version means the caller does not ask for the early stale check. The number
  // must be a JSON integer: 3 passes, while "3" and 3.0 are refused.
  auto it = body.find("version");
  if (it == body.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_int64()) svc::bad_request("账号版本格式不正确");
  return it->value().get_int64();
}

std::int64_t today() { return business_day(svc::unix_seconds(svc::Clock::now())); }

// Both values are taken once per request, so the cost permission and the day used for counting are
// the same throughout one answer.
ReadOptions read_options(Ctx& ctx) { return ReadOptions{ctx.can("account.cost"), today()}; }

std::string str_of(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

bool bool_of(const json::object& o, const char* key, bool fallback) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() ? it->value().get_bool() : fallback;
}

// ---------------------------------------------------------------- values

// The writable values of an account, as stored.
struct Values {
  // In the text fields an empty string means "not set"; there is no separate null state, which is
  // why clearing a field and never filling it compare as equal in diff.
  std::string game_id, account_type, server_id, login_account, uid, real_name_status;
  std::optional<std::string> new_password;  // set = replace the stored password
  // Only tells whether a sealed password is stored. The sealed text itself is not carried here, so
  // comparing or logging values cannot expose it.
  bool has_password = false;
  std::string recovery_employee_id, recovery_channel_id;
  std::optional<std::string> recovery_paid_at;
  // Amounts in cents. No value and 0 differ: the first is an unknown price and fails a
  // required-field check, the second is a real price of 0.00.
  std::optional<std::int64_t> cost, selling;
  bool negotiable = true;
  std::string bound_phone, seller_phone, rebind_at;
  std::string product_title, product_description, introduction, notes;
  std::string distribution_tag_id;
  std::vector<std::string> tag_ids;
  json::object attributes;
};

// Builds the "before" picture that apply_body writes over and diff compares with, so a column
// missed here would look like a change on each edit.
Values values_of(const Row& r) {
  Values v;
  v.game_id = r.str("game_id");
  v.account_type = r.str("account_type");
  v.server_id = r.str("server_id");
  v.login_account = r.str("login_account");
  v.uid = r.str("uid");
  v.real_name_status = r.str("real_name_status");
  v.has_password = !r.str("password_sealed").empty();
  v.recovery_employee_id = r.str("recovery_employee_id");
  v.recovery_channel_id = r.str("recovery_channel_id");
  if (auto s = r.str("recovery_paid_at"); !s.empty()) v.recovery_paid_at = s;
  // The null test comes first because a null column must stay "no price" and must not turn into a
  // price of 0.
  if (!r.null(r.index("cost_cents"))) v.cost = r.i64("cost_cents");
  if (!r.null(r.index("selling_cents"))) v.selling = r.i64("selling_cents");
  v.negotiable = r.boolean("negotiable");
  v.bound_phone = r.str("bound_phone");
  v.seller_phone = r.str("seller_phone");
  v.rebind_at = r.str("rebind_at");
  v.product_title = r.str("product_title");
  v.product_description = r.str("product_description");
  v.introduction = r.str("introduction");
  v.notes = r.str("notes");
  v.distribution_tag_id = r.str("distribution_tag_id");
  // Parsing with an error code keeps a malformed column from failing the request: the tags or
  // attributes are then simply empty. Non-string entries in the tag list are dropped in the same
  // way.
  boost::system::error_code ec;
  auto tags = json::parse(r.str("tag_ids"), ec);
  if (!ec && tags.is_array())
    for (const auto& t : tags.get_array())
      if (t.is_string()) v.tag_ids.emplace_back(t.get_string());
  auto attrs = json::parse(r.str("game_attributes"), ec);
  if (!ec && attrs.is_object()) v.attributes = attrs.get_object();
  return v;
}

[[noreturn]] void bad_format(std::string_view key) { svc::bad_request(field_label(key) + "格式不正确"); }

// A text field: absent = unchanged, null = cleared.
void read_text(const json::object& body, const char* key, std::string& into) {
  // Three cases are kept apart: a missing key leaves `into` as it was, null empties it, and a
  // string replaces it. That is what lets update_account start from the stored values and accept a
  // partial body.
  auto it = body.find(key);
  if (it == body.end()) return;
  if (it->value().is_null()) {
    into.clear();
  } else if (it->value().is_string()) {
    into = std::string(it->value().get_string());
  } else {
    bad_format(key);
  }
}

// Brings text, integers and doubles to one decimal text and lets parse_money judge it, so all
// three obey the same limits. Null and blank text clear the amount; an absent key leaves it
// unchanged.
void read_money(const json::object& body, const char* key, std::optional<std::int64_t>& into) {
  auto it = body.find(key);
  if (it == body.end()) return;
  const json::value& v = it->value();
  std::string text;
  if (v.is_null()) {
    into.reset();
    return;
  }
  if (v.is_string()) {
    text = trim(v.get_string());
  } else if (v.is_int64() || v.is_uint64()) {
    text = json::serialize(v);
  } else if (v.is_double()) {
    text = fmt::format("{:.2f}", v.get_double());
    // Rounding to two decimals must not change the number. 12.5 becomes "12.50" and passes; 12.345
    // differs from its rounded text by about 0.005 and is refused, not silently rounded. The small
    // tolerance absorbs binary floating-point noise.
    if (std::fabs(std::stod(text) - v.get_double()) > 1e-9) bad_format(key);
  } else {
    bad_format(key);
  }
  if (text.empty()) {
    into.reset();
    return;
  }
  // The sign is checked here too: an integer -5 becomes "-5", which the accepted pattern of digits
  // and an optional fraction does not match.
  auto cents = parse_money(text);
  if (!cents) svc::bad_request(field_label(key) + "格式不正确，最多两位小数且不能为负数");
  into = *cents;
}

// Applies the writable keys of a body. Other keys are ignored on purpose:
// editors send back whole records with service-maintained fields.
void apply_body(const json::object& body, Values& v, bool create, bool has_cost) {
  read_text(body, "gameId", v.game_id);
  read_text(body, "accountType", v.account_type);
  read_text(body, "serverId", v.server_id);
  // "__none" is a choice value meaning nothing selected. It is turned into empty text before
  // validation, which would otherwise look it up as a real type or server.
  if (v.account_type == "__none") v.account_type.clear();
  if (v.server_id == "__none") v.server_id.clear();
  if (body.contains("loginAccount")) {
    read_text(body, "loginAccount", v.login_account);
    v.login_account = trim(v.login_account);
  }
  if (auto it = body.find("password"); it != body.end()) {
    if (it->value().is_string()) {
      // An empty or null password means "leave it as it is", so a form that shows a blank password
      // box does not wipe the stored one. No value sent here removes a password.
      if (!it->value().get_string().empty()) v.new_password = std::string(it->value().get_string());
    } else if (!it->value().is_null()) {
      bad_format("password");
    }
  }
  read_text(body, "uid", v.uid);
  v.uid = trim(v.uid);
  read_text(body, "realNameStatus", v.real_name_status);
  read_text(body, "recoveryEmployeeId", v.recovery_employee_id);
  read_text(body, "recoveryChannelId", v.recovery_channel_id);
  if (auto it = body.find("recoveryPaidAt"); it != body.end()) {
    if (it->value().is_null() || (it->value().is_string() && it->value().get_string().empty())) {
      v.recovery_paid_at.reset();
    } else if (it->value().is_string()) {
      // The instant is stored in one fixed UTC form, so the same moment written differently is no
      // change: "2026-01-02T11:04:05+08:00" and "2026-01-02T03:04:05Z" both become
      // "2026-01-02T03:04:05.000Z".
      auto ms = parse_instant_millis(trim(it->value().get_string()));
      if (!ms) bad_format("recoveryPaidAt");
      v.recovery_paid_at = iso_utc_millis(*ms);
    } else {
      bad_format("recoveryPaidAt");
    }
  }
  // On an update, a caller without the cost permission has costPrice ignored without an error, and
  // the stored cost stays. On creation the price is read from anyone, since the person entering
  // the account supplies it.
  if (create || has_cost) read_money(body, "costPrice", v.cost);
  read_money(body, "sellingPrice", v.selling);
  // Null goes back to the default, true, and not to "no value", because the flag has no empty
  // state.
  if (auto it = body.find("negotiable"); it != body.end()) {
    if (it->value().is_bool())
      v.negotiable = it->value().get_bool();
    else if (it->value().is_null())
      v.negotiable = true;
    else
      bad_format("negotiable");
  }
  read_text(body, "boundPhone", v.bound_phone);
  read_text(body, "sellerPhone", v.seller_phone);
  v.bound_phone = trim(v.bound_phone);
  v.seller_phone = trim(v.seller_phone);
  if (body.contains("rebindAt")) {
    read_text(body, "rebindAt", v.rebind_at);
    v.rebind_at = trim(v.rebind_at);
    if (!v.rebind_at.empty()) {
      // A plain day is kept as sent. Anything else must parse as an instant, whose milliseconds
      // are divided by 1000 because business_day works on seconds.
      if (!parse_day(v.rebind_at)) {
        // A date-time is taken as its business day.
        auto ms = parse_instant_millis(v.rebind_at);
        if (!ms) bad_format("rebindAt");
        v.rebind_at = format_day(business_day(*ms / 1000));
      }
    }
  }
  read_text(body, "productTitle", v.product_title);
  read_text(body, "productDescription", v.product_description);
  read_text(body, "introduction", v.introduction);
  read_text(body, "notes", v.notes);
  read_text(body, "distributionTagId", v.distribution_tag_id);
  if (auto it = body.find("tagIds"); it != body.end()) {
    // A sent list replaces the old one as a whole, and null empties it. Blank ids and repeats are
    // dropped while first positions are kept: ["a", "", "b", "a"] becomes ["a", "b"].
    v.tag_ids.clear();
    if (it->value().is_array()) {
      for (const auto& t : it->value().get_array()) {
        if (!t.is_string()) bad_format("tagIds");
        std::string id(t.get_string());
        if (!id.empty() && std::find(v.tag_ids.begin(), v.tag_ids.end(), id) == v.tag_ids.end())
          v.tag_ids.push_back(id);
      }
    } else if (!it->value().is_null()) {
      bad_format("tagIds");
    }
  }
}

bool game_has_selectable_servers(Tx& tx, const std::string& game_id) {
  return tx
      .query_one("SELECT id FROM game_servers WHERE game_id = ? AND enabled = 1 AND selectable = 1 LIMIT 1",
                 {game_id})
      .has_value();
}

// Maps a configured field key to the test of whether it is filled in. Product texts and notes are
// trimmed first, so white space alone does not satisfy a required field.
bool fixed_value_present(const Values& v, std::string_view key) {
  if (key == "uid") return !v.uid.empty();
  // Either source is enough: a password sent in this request or one already stored.
  if (key == "password") return v.new_password.has_value() || v.has_password;
  if (key == "realNameStatus") return !v.real_name_status.empty();
  if (key == "boundPhone") return !v.bound_phone.empty();
  if (key == "sellerPhone") return !v.seller_phone.empty();
  if (key == "costPrice") return v.cost.has_value();
  if (key == "sellingPrice") return v.selling.has_value();
  if (key == "recoveryEmployeeId") return !v.recovery_employee_id.empty();
  if (key == "recoveryChannelId") return !v.recovery_channel_id.empty();
  if (key == "recoveryPaidAt") return v.recovery_paid_at.has_value();
  if (key == "distributionTagId") return !v.distribution_tag_id.empty();
  if (key == "tagIds") return !v.tag_ids.empty();
  if (key == "productTitle") return !trim(v.product_title).empty();
  if (key == "productDescription") return !trim(v.product_description).empty();
  if (key == "notes") return !trim(v.notes).empty();
  // A key without a test here counts as present, so requiring it in a game's settings has no
  // effect. A new fixed field that can be required needs its own line above.
  return true;
}

// Validation shared by create and update. `before` is the stored state (update).
void validate(Tx& tx, const std::string& tenant_id, CatalogCache& cat, Values& v, const Values* before,
              const std::string& account_id,
              const json::object* attribute_patch, bool cost_required_check) {
  // From here on each check ends the request at its first fault, so the order below is also the
  // order in which a user meets the messages. Later checks rely on earlier ones: the game must
  // exist before its types, servers and definitions are read.
  const bool create = before == nullptr;
  const bool game_changed = create || before->game_id != v.game_id;
  if (v.game_id.empty()) svc::bad_request("请选择游戏");
  const json::object* game = cat.game(v.game_id);
  // A disabled game is refused for a new account or a move to it, but an account already in that
  // game can still be edited.
  if (!game || (game_changed && !bool_of(*game, "enabled", true))) svc::bad_request("游戏不存在或已停用");

  // Account type: one of the game's enabled types (a disabled one only where already stored).
  bool has_enabled_type = false, type_ok = v.account_type.empty();
  // Walks the whole list without stopping at a match, because has_enabled_type needs to know about
  // the other types as well. A disabled type matches only if the account already had it in the
  // same game.
  if (auto it = game->find("accountTypes"); it != game->end() && it->value().is_array())
    for (const auto& t : it->value().get_array()) {
      if (!t.is_object()) continue;
      const bool enabled = bool_of(t.get_object(), "enabled", true);
      has_enabled_type = has_enabled_type || enabled;
      if (str_of(t.get_object(), "code") == v.account_type &&
          (enabled || (!game_changed && before->account_type == v.account_type)))
        type_ok = true;
    }
  // With types [A enabled, B disabled], a new account must send A; blank and B are refused. With B
  // alone, blank is accepted because nothing could be chosen.
  if (!type_ok || (v.account_type.empty() && has_enabled_type && (create || game_changed)))
    svc::bad_request("请选择账号类型");

  // Server: of this game, enabled and selectable (or already stored).
  if (!v.server_id.empty()) {
    const json::object* s = cat.server(v.server_id);
    // Requires the same game as well as the same server id. Keeping a disabled server this way
    // lets other fields of an old account be edited.
    const bool kept = !game_changed && before->server_id == v.server_id;
    if (!s || str_of(*s, "gameId") != v.game_id ||
        (!kept && !(bool_of(*s, "enabled", true) && bool_of(*s, "selectable", true))))
      svc::bad_request("请选择区服");
  } else if ((create || game_changed) && game_has_selectable_servers(tx, v.game_id)) {
    svc::bad_request("请选择区服");
  }

  if (v.login_account.empty()) svc::bad_request("请填写游戏账号");
  // The limits come from the shared contract, so the text of a message and the check cannot drift
  // apart. The looked-up entry is dereferenced directly, so a key passed here must exist in that
  // table.
  constexpr auto max_of = [](std::string_view key) { return contract::find_account_field(key)->max_length; };
  if (utf8_length(v.login_account) > max_of("loginAccount"))
    svc::bad_request(fmt::format("游戏账号最多{}个字符", max_of("loginAccount")));
  if (utf8_length(v.uid) > max_of("uid")) svc::bad_request(fmt::format("UID最多{}个字符", max_of("uid")));
  if (!v.real_name_status.empty() && !is_real_name_status(v.real_name_status)) svc::bad_request("实名状态无效");
  if (utf8_length(v.notes) > max_of("notes")) svc::bad_request(fmt::format("账号备注最多{}个字符", max_of("notes")));
  if (!v.rebind_at.empty() && !parse_day(v.rebind_at)) bad_format("rebindAt");
  // A plain upper bound on fields without a character limit of their own here. size() counts
  // bytes, so with three-byte Chinese characters 20000 allows about 6666 of them.
  for (const auto* text : {&v.product_title, &v.bound_phone, &v.seller_phone, &v.recovery_employee_id,
                           &v.recovery_channel_id, &v.distribution_tag_id})
    if (text->size() > 20000) svc::bad_request("填写内容过长");
  if (v.product_description.size() > 200000 || v.introduction.size() > 200000) svc::bad_request("填写内容过长");
  if (v.tag_ids.size() > 100) svc::bad_request("账号标签过多");

  // References: dictionary items of the right type and employees of the tenant. A
  // disabled item stays acceptable where the account already holds it.
  auto dictionary_ok = [&](const std::string& id, const char* type, bool kept) {
    // Tenant and type are both part of the condition, so an id from another tenant or another
    // dictionary is treated as unknown. `kept` excuses a disabled item but not a deleted one,
    // because a deleted row is not returned at all.
    auto row = tx.query_one(
        "SELECT enabled FROM dictionary_items WHERE tenant_id = ? AND id = ? AND type = ? AND deleted = 0",
        {tenant_id, id, type});
    return row && (row->boolean(std::size_t{0}) || kept);
  };
  if (!v.recovery_channel_id.empty() &&
      !dictionary_ok(v.recovery_channel_id, "recovery_channel",
                     before && before->recovery_channel_id == v.recovery_channel_id))
    svc::bad_request("收号渠道无效");
  if (!v.distribution_tag_id.empty() &&
      !dictionary_ok(v.distribution_tag_id, "distribution_tag",
                     before && before->distribution_tag_id == v.distribution_tag_id))
    svc::bad_request("分发标签无效");
  for (const auto& tag : v.tag_ids) {
    // Tested per tag: when an account holding a disabled tag X gets a new tag Y, X passes as kept
    // while Y must be enabled.
    const bool kept = before && std::find(before->tag_ids.begin(), before->tag_ids.end(), tag) != before->tag_ids.end();
    if (!dictionary_ok(tag, "account_tag", kept)) svc::bad_request("账号标签无效");
  }
  // An unchanged employee is not looked up again, so an account stays editable after the person
  // who recovered it has been deleted. A newly chosen one must exist in the tenant.
  if (!v.recovery_employee_id.empty() && !(before && before->recovery_employee_id == v.recovery_employee_id) &&
      !tx.query_one("SELECT id FROM employees WHERE tenant_id = ? AND id = ? AND deleted = 0",
                    {tenant_id, v.recovery_employee_id}))
    svc::bad_request("回收客服无效");

  // Fixed fields the game requires at intake.
  if (create) {
    const json::object settings = catalog::game_field_settings(tx, v.game_id);
    for (const auto& f : fixed_fields()) {
      const FieldSetting s = resolve_field_setting(&settings, f.key);
      // The caller decides whether a missing cost may block the entry. Creation passes true, so a
      // game that requires the cost price gets it even from someone who may not view costs.
      if (f.key == "costPrice" && !cost_required_check) continue;
      if (s.required && !fixed_value_present(v, f.key)) svc::bad_request(fmt::format("请填写{}", f.label));
    }
  }

  // Attributes.
  const auto& defs = cat.definitions(v.game_id);
  if (attribute_patch) {
    // Attribute values of the old game are no excuse in a new one, so after a change of game each
    // sent value is checked as if the account held nothing.
    const json::object stored = game_changed ? json::object() : before->attributes;
    for (const auto& [key, value] : *attribute_patch) {
      auto d = defs.find(std::string(key));
      if (d == defs.end()) svc::bad_request("游戏属性不存在，请刷新后重试");
      const json::value* old = nullptr;
      if (auto s = stored.find(key); s != stored.end()) old = &s->value();
      if (auto msg = check_attribute_value(d->second, value, old)) svc::bad_request(*msg);
      if (d->second.value_type == "image" && value.is_array() && !value.get_array().empty()) {
        // Image values are screenshots of this very account with purpose `attribute`.
        for (const auto& id : value.get_array()) {
          // On creation account_id is empty and no screenshot can belong to the account yet, so a
          // non-empty image list is refused without a query. Pictures are uploaded after the
          // account exists and then referred to by an update.
          auto row = account_id.empty()
                         ? std::nullopt
                         : tx.query_one(
                               "SELECT id FROM account_screenshots WHERE id = ? AND account_id = ? AND purpose = "
                               "'attribute'",
                               {std::string(id.get_string()), account_id});
          if (!row) svc::bad_request(d->second.label + "的图片无效，请重新上传");
        }
      }
    }
  }
  if (create) {
    // Works on the merged v.attributes, so the handler has to apply the patch first. Disabled
    // definitions and those in a disabled group are skipped, since a user could not be expected to
    // fill them in.
    for (const auto& [id, d] : defs) {
      if (!d.required_on_intake || !d.enabled || !d.group_enabled) continue;
      auto it = v.attributes.find(id);
      if (it == v.attributes.end() || attribute_value_empty(it->value()))
        svc::bad_request(fmt::format("请填写{}", d.label));
    }
  }
}

// Duplicate refusal: one account in stock per (tenant, game, login).
void refuse_duplicate(Tx& tx, const std::string& tenant_id, const Values& v, const std::string& self_id) {
  // kInStockSql is appended as text and the query uses the alias `a`, as in intake_check. Accounts
  // that are out of stock do not block a new entry of the same login. Creation passes an empty
  // `self_id`, having no row of its own to exclude.
  auto r = tx.query_one(std::string("SELECT a.number, a.status FROM game_accounts a WHERE a.tenant_id = ? AND "
                                    "a.game_id = ? AND a.login_norm = ? AND a.id <> ? AND ") +
                            kInStockSql + " LIMIT 1",
                        {tenant_id, v.game_id, normalise_login(v.login_account), self_id});
  if (r)
    svc::conflict(fmt::format("该游戏账号已在库，编码 {}（{}），不能重复录入", r->str(std::size_t{0}), r->str(1)),
                  "ACCOUNT_DUPLICATE");
}

// Serves both the column and the comparison in diff, so a mere change in tag order counts as a
// change and is logged.
std::string tags_json(const std::vector<std::string>& tags) {
  json::array a;
  for (const auto& t : tags) a.emplace_back(t);
  return json::serialize(a);
}

// Keeps "no price" apart from a price of zero in the log: the first gives empty text, the second
// "0.00".
std::string money_text(const std::optional<std::int64_t>& c) { return c ? format_money(*c) : std::string(); }

std::string json_text(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : json::serialize(v); }

// Field-by-field differences for the change log.
std::vector<FieldChange> diff(const Values& a, const Values& b) {
  std::vector<FieldChange> out;
  auto add = [&](const char* key, const std::string& x, const std::string& y) {
    if (x != y) out.push_back({key, field_label(key), x, y});
  };
  add("gameId", a.game_id, b.game_id);
  add("accountType", a.account_type, b.account_type);
  add("serverId", a.server_id, b.server_id);
  add("loginAccount", a.login_account, b.login_account);
  // The log gets a fixed mask in place of the password. Passwords are not compared either, so
  // sending one counts as a change even if it equals the stored one.
  if (b.new_password) out.push_back({"password", field_label("password"), a.has_password ? "******" : "", "******"});
  add("uid", a.uid, b.uid);
  add("realNameStatus", a.real_name_status, b.real_name_status);
  add("recoveryEmployeeId", a.recovery_employee_id, b.recovery_employee_id);
  add("recoveryChannelId", a.recovery_channel_id, b.recovery_channel_id);
  add("recoveryPaidAt", a.recovery_paid_at.value_or(""), b.recovery_paid_at.value_or(""));
  add("costPrice", money_text(a.cost), money_text(b.cost));
  add("sellingPrice", money_text(a.selling), money_text(b.selling));
  add("negotiable", a.negotiable ? "是" : "否", b.negotiable ? "是" : "否");
  add("boundPhone", a.bound_phone, b.bound_phone);
  add("sellerPhone", a.seller_phone, b.seller_phone);
  add("rebindAt", a.rebind_at, b.rebind_at);
  add("productTitle", a.product_title, b.product_title);
  add("productDescription", a.product_description, b.product_description);
  add("introduction", a.introduction, b.introduction);
  add("notes", a.notes, b.notes);
  add("distributionTagId", a.distribution_tag_id, b.distribution_tag_id);
  add("tagIds", tags_json(a.tag_ids), tags_json(b.tag_ids));
  // The set joins the keys of both sides, so added, removed and changed attributes are each
  // visited once and are logged in a stable, sorted order.
  std::set<std::string> keys;
  for (const auto& [k, _] : a.attributes) keys.emplace(k);
  for (const auto& [k, _] : b.attributes) keys.emplace(k);
  for (const auto& k : keys) {
    auto x = a.attributes.find(k), y = b.attributes.find(k);
    // A null and a missing attribute both become empty text, so moving from one to the other is
    // not logged.
    const std::string xs = x == a.attributes.end() || x->value().is_null() ? "" : json_text(x->value());
    const std::string ys = y == b.attributes.end() || y->value().is_null() ? "" : json_text(y->value());
    if (xs != ys) out.push_back({"attribute." + k, "游戏属性", xs, ys});
  }
  return out;
}

std::vector<Param> column_params(const Values& v) {
  // The order must match kWritableColumns position by position: 23 values for 23 names. Both the
  // insert and the update pair them by position alone, so a value added in the middle of one list
  // would shift each later column.
  return {v.game_id,
          v.account_type,
          v.server_id,
          v.login_account,
          normalise_login(v.login_account),
          v.uid,
          v.real_name_status,
          v.recovery_employee_id,
          v.recovery_channel_id,
          Param(v.recovery_paid_at),
          v.cost ? Param(static_cast<long long>(*v.cost)) : Param(),
          v.selling ? Param(static_cast<long long>(*v.selling)) : Param(),
          v.negotiable,
          v.bound_phone,
          v.seller_phone,
          v.rebind_at,
          v.product_title,
          v.product_description,
          v.introduction,
          v.notes,
          v.distribution_tag_id,
          tags_json(v.tag_ids),
          json::serialize(v.attributes)};
}

// Used in two ways: pasted into the insert, and split at the commas by update_account. It may
// therefore hold plain column names only, as an expression containing a comma would be cut in two.
constexpr const char* kWritableColumns =
    "game_id, account_type, server_id, login_account, login_norm, uid, real_name_status, recovery_employee_id,"
    " recovery_channel_id, recovery_paid_at, cost_cents, selling_cents, negotiable, bound_phone, seller_phone,"
    " rebind_at, product_title, product_description, introduction, notes, distribution_tag_id, tag_ids,"
    " game_attributes";

std::string next_number(Tx& tx, const std::string& tenant_id) {
  // Each tenant counts in its own sequence. Five digits are a minimum width, not a limit: 42 gives
  // "A00042" and 123456 gives "A123456".
  return fmt::format("A{:05}", svc::next_sequence(tx, "account-number:" + tenant_id));
}

json::object attribute_patch_of(const json::object& body) {
  auto it = body.find("gameAttributes");
  if (it == body.end() || it->value().is_null()) return {};
  if (!it->value().is_object()) bad_format("gameAttributes");
  return it->value().get_object();
}

// ---------------------------------------------------------------- handlers

Reply create_account(Ctx& ctx) {
  // Values are read, checked and tested for duplicates before the number is drawn. The row, its
  // attribute index and its change log then follow in the same transaction.
  const std::string& tenant = ctx.tenant();
  const svc::Identity& who = ctx.identity();
  const json::object& body = ctx.body();
  Tx& tx = ctx.tx();
  CatalogCache cat(tx);

  Values v;
  apply_body(body, v, true, ctx.can("account.cost"));
  const json::object patch = attribute_patch_of(body);
  // A null attribute is left out of the new account but stays in `patch`, so validate still
  // refuses it when its key is unknown.
  for (const auto& [k, val] : patch)
    if (!val.is_null()) v.attributes[k] = val;
  validate(tx, tenant, cat, v, nullptr, "", &patch, true);
  refuse_duplicate(tx, tenant, v, "");

  const std::string id = svc::new_id();
  const std::string now = svc::now_iso();
  const std::string number = next_number(tx, tenant);
  // Must follow the insert's column list: 7 leading values, the 23 writable ones, then 4 trailing
  // ones, 34 in all. The number is also stored as an integer, "A00042" as 42, because as text
  // "A100000" would sort before "A99999".
  std::vector<Param> params{id, tenant, number, static_cast<long long>(std::stoll(number.substr(1))), who.actor_id,
                            now, now};
  for (auto& p : column_params(v)) params.push_back(std::move(p));
  // Sealed before it reaches the database; without a password the column is null, which values_of
  // and reveal_password read as "not stored".
  params.emplace_back(v.new_password ? Param(svc::seal_secret(*v.new_password)) : Param());
  params.emplace_back(now);
  params.emplace_back(now);
  // This last value is in Unix seconds, unlike the text times before it, so the two kinds must not
  // be swapped.
  params.emplace_back(svc::unix_seconds(svc::Clock::now()));
  tx.exec(
                    std::string("INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_by, created_at, "
                                "updated_at, ") +
                        kWritableColumns +
                        ", password_sealed, acquired_at, stocked_at, stock_since) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
                        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    params);
  index_attributes(tx, tenant, id, v.attributes, cat.definitions(v.game_id));
  // Comparing with blank values logs each filled field as going from empty to its first value.
  // `negotiable` is copied over because a flag has no blank state and a sent "false" would
  // otherwise appear as a change from true.
  Values empty;
  empty.negotiable = v.negotiable;
  auto changes = diff(empty, v);
  // The acquisition time is not part of Values, so diff cannot see it and the entry is added by
  // hand. It reuses `now`, the same text that was written to the row.
  changes.push_back({"acquiredAt", field_label("acquiredAt"), "", now});
  write_changes(tx, tenant, id, changes, "本地录入", "录入账号", who);
  ctx.oplog(fmt::format("录入账号 {}", number));
  return json::object{{"id", id}};
}

// The creator check under the route's own permission key.
void require_editable(Ctx& ctx, const Row& r) {
  // Shared by the edit and screenshot routes. It uses the permission of the route being served, so
  // the creator rule follows account.edit for an edit and account.screenshots for a picture. A
  // void account is refused afterwards, even for someone who may edit it.
  if (!ctx.identity().can_edit(r.str("created_by"), ctx.route_permission())) svc::forbidden("只能修改自己录入的账号");
  if (r.str("account_status") == kVoid) svc::conflict(kVoidRefusal, "ACCOUNT_VOID");
}

Reply get_account_detail(Ctx& ctx);

// Reads the account afresh, so update_account can call it after its writes and answer with what is
// now stored, not with the values it meant to store.
json::object detail_account(Ctx& ctx, const std::string& id) {
  Tx& tx = ctx.tx();
  CatalogCache cat(tx);
  Row r = load_account(tx, ctx.tenant(), id);
  auto listings = listings_of(tx, {id});
  // Indexing the map creates an empty list when the account has no listings, so the pointer passed
  // on is valid in either case.
  return account_json(r, cat, read_options(ctx), &listings[id]);
}

Reply update_account(Ctx& ctx) {
  const std::string& tenant = ctx.tenant();
  const svc::Identity& who = ctx.identity();
  const std::string id = ctx.param("id");
  const json::object& body = ctx.body();
  Tx& tx = ctx.tx();
  CatalogCache cat(tx);
  Row r = load_account(tx, tenant, id);
  require_editable(ctx, r);
  const long long loaded_version = r.i64("version");
  // Catches an editor that loaded an older version, before any validation runs. If the body
  // carries no version, the conditional update further down still guards the time between this
  // read and the write.
  if (auto sent = version_of(body); sent && *sent != loaded_version) svc::conflict(kStaleRefusal, "STALE_VERSION");

  const Values before = values_of(r);
  // Starting from a copy is what makes the body partial: keys that were not sent keep their stored
  // values, and diff can later compare the two.
  Values v = before;
  const bool has_cost = ctx.can("account.cost");
  apply_body(body, v, false, has_cost);
  json::object patch = attribute_patch_of(body);
  // Must come before the patch is applied. Attributes belong to a game's form, so a change of game
  // drops the old ones and keeps only what this request sends.
  if (v.game_id != before.game_id) v.attributes = json::object();
  for (const auto& [k, val] : patch) {
    // Null removes the key, where creation merely skips it, because here an older value may be
    // present.
    if (val.is_null())
      v.attributes.erase(k);
    else
      v.attributes[k] = val;
  }
  validate(tx, tenant, cat, v, &before, id, &patch, has_cost);
  // Looked up again only if the game or the normalised login changes. Rewriting "ABC" as "abc"
  // gives the same key and no query, and an edit of the notes is not held up by another account
  // with the same login.
  if (v.game_id != before.game_id || normalise_login(v.login_account) != normalise_login(before.login_account))
    refuse_duplicate(tx, tenant, v, id);

  auto changes = diff(before, v);
  // Nothing differs, so nothing is written: no new version, no log entry, and other open editors
  // do not become stale.
  if (changes.empty()) return detail_account(ctx, id);

  svc::Cells cells;
  {
    const std::vector<Param> values = column_params(v);
    std::string_view cols = kWritableColumns;
    // Takes one name per value off the front of the column text. The first turn finds "game_id"
    // and cuts it with its comma; the space left before "account_type" is trimmed next time. For
    // the last name find() returns npos, which min() turns into the remaining length, so the text
    // ends empty.
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::size_t end = std::min(cols.find(','), cols.size());
      cells.emplace_back(trim(cols.substr(0, end)), values[i]);
      cols.remove_prefix(std::min(end + 1, cols.size()));
    }
  }
  // Added only when a new password was sent; otherwise the column is not mentioned and the sealed
  // value in the row stays.
  if (v.new_password) cells.emplace_back("password_sealed", svc::seal_secret(*v.new_password));
  // Conditional on the version read above: a write that slipped in between answers 409.
  svc::update_row(tx, "game_accounts", {{"id", id}, {"tenant_id", tenant}}, std::move(cells), "账号不存在或已被删除",
                  svc::Version{"version", loaded_version, kStaleRefusal});
  index_attributes(tx, tenant, id, v.attributes, cat.definitions(v.game_id));

  // Attribute pictures that no image value refers to any more are removed.
  bool images_changed = v.game_id != before.game_id;
  const auto& defs = cat.definitions(v.game_id);
  // The patch is examined and not the difference, so sending an image attribute again, or null for
  // it, also triggers the clean-up. An edit that touches neither images nor the game avoids the
  // extra queries.
  for (const auto& [k, _] : patch)
    if (auto d = defs.find(std::string(k)); d != defs.end() && d->second.value_type == "image") images_changed = true;
  if (images_changed) {
    // Collected from the merged attributes, so pictures of image values that this request did not
    // mention are kept. After a change of game only values sent with the request can be in the
    // set.
    std::set<std::string> referenced;
    for (const auto& [k, val] : v.attributes) {
      auto d = defs.find(std::string(k));
      if (d == defs.end() || d->second.value_type != "image" || !val.is_array()) continue;
      for (const auto& x : val.get_array())
        if (x.is_string()) referenced.emplace(x.get_string());
    }
    // Limited to the purpose `attribute`; covers and other pictures are not referred to by
    // attribute values and would all look unused here.
    for (const auto& s :
         tx.query("SELECT id FROM account_screenshots WHERE account_id = ? AND purpose = 'attribute'", {id}))
      if (!referenced.count(s.str(std::size_t{0}))) tx.exec("DELETE FROM account_screenshots WHERE id = ?", {s.str(std::size_t{0})});
  }

  write_changes(tx, tenant, id, changes, "手工编辑", "编辑账号", who);
  ctx.oplog(fmt::format("编辑账号 {}", r.str("number")));
  return detail_account(ctx, id);
}

Reply get_account_detail(Ctx& ctx) {
  const std::string& tenant = ctx.tenant();
  const std::string id = ctx.param("id");
  Tx& tx = ctx.tx();
  // This call comes first because it loads the account within the tenant and ends the request if
  // it is absent. The screenshot query below can then filter by account id alone.
  json::object account = detail_account(ctx, id);
  json::array listings, shots;
  for (const auto& l : tx.query("SELECT * FROM account_listings WHERE account_id = ? AND tenant_id = ? ORDER BY "
                                "created_at, id",
                                {id, tenant})) {
    json::object o{{"id", l.str("id")},
                   {"channelId", l.str("channel_id")},
                   {"channelName", l.str("channel_name")},
                   {"storeName", l.str("store_name")},
                   {"externalCode", l.str("external_code")},
                   {"externalId", l.str("external_id")},
                   {"state", l.str("state")},
                   {"reason", l.str("reason")},
                   {"reviewResult", l.str("review_result")}};
    listings.push_back(std::move(o));
  }
  for (const auto& s : tx.query(
           "SELECT id, purpose, listing_id FROM account_screenshots WHERE account_id = ? ORDER BY sort_index, id",
           {id})) {
    json::object o{{"id", s.str(std::size_t{0})}, {"purpose", s.str(1)}};
    // The key is present only for pictures tied to a listing; uploads are stored with an empty
    // listing_id and get no such key.
    if (!s.str(2).empty()) o["listingId"] = s.str(2);
    shots.push_back(std::move(o));
  }
  return json::object{{"account", std::move(account)}, {"listings", std::move(listings)}, {"screenshots", std::move(shots)}};
}

Reply reveal_password(Ctx& ctx) {
  const std::string& tenant = ctx.tenant();
  Tx& tx = ctx.tx();
  Row r = load_account(tx, tenant, ctx.param("id"));
  const std::string sealed = r.str("password_sealed");
  // Two failures are told apart: no password was ever stored, or one is stored but cannot be
  // opened. In the second case the user has to enter it again.
  if (sealed.empty()) svc::not_found("未保存游戏密码", "PASSWORD_NOT_SET");
  auto password = svc::open_secret(sealed);
  if (!password) svc::unprocessable("游戏密码无法解密，请重新填写", "PASSWORD_UNREADABLE");
  // Written for each successful reveal, with the account number and without the password. Failed
  // attempts leave the function earlier and do not reach this line.
  ctx.oplog(fmt::format("查看游戏密码 {}", r.str("number")));
  return json::object{{"password", *password}};
}

// ---------------------------------------------------------------- screenshots

Reply get_screenshot(Ctx& ctx) {
  const std::string& tenant = ctx.tenant();
  // Screenshot, account and tenant must all match in one query, so a picture id from another
  // account gives the same "not found" as an unknown one. The data is returned as stored, in
  // base64.
  auto r = ctx.tx().query_one(
      "SELECT data, mime_type FROM account_screenshots WHERE id = ? AND account_id = ? AND tenant_id = ?",
      {ctx.param("screenshotId"), ctx.param("id"), tenant});
  if (!r) svc::not_found("截图不存在或已被删除");
  return json::object{{"data", r->str(std::size_t{0})}, {"mimeType", r->str(1)}};
}

Reply add_screenshot(Ctx& ctx) {
  const std::string& tenant = ctx.tenant();
  Tx& tx = ctx.tx();
  const std::string id = ctx.param("id");
  Row r = load_account(tx, tenant, id);
  require_editable(ctx, r);
  svc::JsonIn in(ctx.body(), {"data", "mimeType", "purpose"});
  const std::string purpose = in.str("purpose");
  const std::string mime = in.str("mimeType");
  const std::string data = in.str("data");
  if (!is_uploadable_purpose(purpose)) svc::bad_request("不支持的截图用途");
  if (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp")
    svc::bad_request("仅支持 PNG、JPEG 或 WebP 图片");
  // Refuses an oversized upload before decoding it. 5242880 / 3 is 1747626 in whole numbers, so
  // the limit is 1747628 × 4 = 6990512 characters, 4 more than the largest allowed picture needs.
  // The exact size is checked again on the decoded bytes.
  if (data.size() > (kMaxImageBytes / 3 + 2) * 4)
    throw svc::ApiError(413, "IMAGE_TOO_LARGE", "图片过大，请裁剪后再上传");
  auto bytes = orv::base64_decode(data);
  if (!bytes || bytes->empty()) svc::bad_request("图片数据无效");
  if (bytes->size() > kMaxImageBytes) throw svc::ApiError(413, "IMAGE_TOO_LARGE", "图片过大，请裁剪后再上传");
  // The declared type is only the client's word, so the bytes must match it as well before it is
  // stored and later returned as the picture's type.
  if (!image_signature_matches(mime, *bytes)) svc::bad_request(std::string(svc::kPictureRefused));

  // Raised first: the account's row is then held, so uploads to one account count one after another.
  touch_account(tx, id);
  auto next_index = [&] {
    // MAX over no rows gives a row holding null, so the null test is what makes the first picture
    // start at 0. Otherwise the new picture goes after the highest index: 0, 1, 4 gives 5.
    auto m = tx.query_one("SELECT MAX(sort_index) FROM account_screenshots WHERE account_id = ?", {id});
    return m && !m->null(std::size_t{0}) ? m->i64(std::size_t{0}) + 1 : 0;
  };
  long long sort_index = 0;
  auto old = is_single_purpose(purpose)
                 ? tx.query("SELECT id, sort_index FROM account_screenshots WHERE account_id = ? AND purpose = ? "
                            "ORDER BY sort_index",
                            {id, purpose})
                 : std::vector<Row>{};
  // A replacement skips the limit below, since it removes at least as many pictures as it adds. An
  // account that is already full can therefore still exchange its cover.
  if (!old.empty()) {
    // One picture per single purpose: the new one takes the old one's place.
    sort_index = old.front().i64(1);
    tx.exec("DELETE FROM account_screenshots WHERE account_id = ? AND purpose = ?", {id, purpose});
  } else {
    auto n = tx.query_one("SELECT COUNT(*) FROM account_screenshots WHERE account_id = ?", {id});
    // The test is "at least" because the new picture is not counted yet: an account holding
    // exactly the maximum has no room left.
    if (n && n->i64(std::size_t{0}) >= static_cast<long long>(contract::kScreenshotsPerAccountMax))
      svc::conflict(fmt::format("每个账号最多保存{}张截图，请先删除不需要的截图", contract::kScreenshotsPerAccountMax),
                    "SCREENSHOT_LIMIT");
    sort_index = next_index();
  }
  const std::string shot = svc::new_id();
  // Size and hash are taken from the decoded bytes, while `data` keeps the base64 text that was
  // sent, so byte_size is smaller than the stored text.
  tx.exec(
      "INSERT INTO account_screenshots (id, tenant_id, account_id, purpose, listing_id, sort_index, mime_type,"
      " byte_size, sha256, data, created_by, created_at) VALUES (?, ?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?)",
      {shot, tenant, id, purpose, sort_index, mime, static_cast<long long>(bytes->size()), svc::sha256_hex(*bytes),
       data, ctx.identity().actor_id, svc::now_iso()});
  write_changes(tx, tenant, id, {{"screenshots", field_label("screenshots"), "", purpose}}, "手工编辑", "添加截图",
                ctx.identity());
  ctx.oplog(fmt::format("添加截图 {}", r.str("number")));
  return json::object{{"id", shot}};
}

Reply delete_screenshot(Ctx& ctx) {
  const std::string& tenant = ctx.tenant();
  Tx& tx = ctx.tx();
  const std::string id = ctx.param("id");
  Row r = load_account(tx, tenant, id);
  require_editable(ctx, r);
  // The account id in the condition ties the picture to the account whose rights were just
  // checked. The delete below can then use the picture id alone.
  auto s = tx.query_one("SELECT purpose FROM account_screenshots WHERE id = ? AND account_id = ?",
                        {ctx.param("screenshotId"), id});
  if (!s) svc::not_found("截图不存在或已被删除");
  // The purpose is read before the delete for two reasons: pictures made by a business flow must
  // be refused, and the change log needs it as the "before" value.
  if (is_generated_purpose(s->str(std::size_t{0}))) svc::conflict("业务流程生成，不可修改", "SCREENSHOT_GENERATED");
  tx.exec("DELETE FROM account_screenshots WHERE id = ?", {ctx.param("screenshotId")});
  touch_account(tx, id);
  write_changes(tx, tenant, id, {{"screenshots", field_label("screenshots"), s->str(std::size_t{0}), ""}}, "手工编辑", "删除截图",
                ctx.identity());
  ctx.oplog(fmt::format("删除截图 {}", r.str("number")));
  return Reply::no_content();
}

Reply order_screenshots(Ctx& ctx) {
  const std::string& tenant = ctx.tenant();
  Tx& tx = ctx.tx();
  const std::string id = ctx.param("id");
  Row r = load_account(tx, tenant, id);
  require_editable(ctx, r);
  svc::JsonIn in(ctx.body(), {"ids"});
  const auto ids = in.str_array("ids");
  std::vector<std::string> current;
  for (const auto& s : tx.query("SELECT id FROM account_screenshots WHERE account_id = ?", {id}))
    current.push_back(s.str(std::size_t{0}));
  // Sorted copies are compared, so the client must send each current picture exactly once, in any
  // order. With a, b, c stored, [c, a, b] passes while [c, a] and [c, a, a] are refused. A picture
  // added or deleted meanwhile shows up as such a mismatch.
  std::vector<std::string> a = ids, b = current;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b || std::adjacent_find(a.begin(), a.end()) != a.end())
    svc::conflict("截图已变化，请刷新后重试", "SCREENSHOTS_CHANGED");
  // Uses `ids`, not the sorted copy `a`, because only `ids` still has the wanted order. Indexes
  // become 0 to n-1, closing gaps left by deleted pictures.
  for (std::size_t i = 0; i < ids.size(); ++i)
    tx.exec("UPDATE account_screenshots SET sort_index = ? WHERE id = ?", {static_cast<long long>(i), ids[i]});
  touch_account(tx, id);
  write_changes(tx, tenant, id, {{"screenshots", field_label("screenshots"), "", "调整顺序"}}, "手工编辑",
                "调整截图顺序", ctx.identity());
  ctx.oplog(fmt::format("调整截图顺序 {}", r.str("number")));
  return Reply::no_content();
}

// ---------------------------------------------------------------- public product, data sources

std::string option_label(const json::object& form, const std::string& option_id) {
  // Looks the option up in the form's list and puts its category in front when it has one, as
  // "category / label". An id that is not found is returned unchanged, so the value does not
  // vanish from the answer.
  if (auto it = form.find("options"); it != form.end() && it->value().is_array())
    for (const auto& o : it->value().get_array()) {
      if (!o.is_object() || str_of(o.get_object(), "id") != option_id) continue;
      const std::string category = str_of(o.get_object(), "category");
      const std::string label = str_of(o.get_object(), "label");
      return category.empty() ? label : category + " / " + label;
    }
  return option_id;
}

Reply public_product(Ctx& ctx) {
  const std::string& tenant = ctx.tenant();
  Tx& tx = ctx.tx();
  const std::string id = ctx.param("id");
  Row r = load_account(tx, tenant, id);
  CatalogCache cat(tx);
  const Values v = values_of(r);
  const json::object& form = cat.form(v.game_id);
  const auto& defs = cat.definitions(v.game_id);
  json::array attrs;
  // Walks the form's own list, not `defs`, because `defs` is a map ordered by id and would lose
  // the order of the form. `defs` supplies the checked definition, and only those marked public
  // and filled in are shown.
  if (auto it = form.find("definitions"); it != form.end() && it->value().is_array())
    for (const auto& dv : it->value().get_array()) {
      if (!dv.is_object()) continue;
      auto d = defs.find(str_of(dv.get_object(), "id"));
      if (d == defs.end() || !d->second.is_public) continue;
      auto val = v.attributes.find(d->first);
      if (val == v.attributes.end() || attribute_value_empty(val->value())) continue;
      json::value display;
      const std::string& type = d->second.value_type;
      // Options are stored as ids and have to be turned into labels for a reader. Numbers, flags
      // and plain text pass through unchanged in the last branch.
      if (type == "option" && val->value().is_string()) {
        display = option_label(form, std::string(val->value().get_string()));
      } else if (type == "option_list" && val->value().is_array()) {
        json::array labels;
        for (const auto& x : val->value().get_array())
          if (x.is_string()) labels.emplace_back(option_label(form, std::string(x.get_string())));
        display = std::move(labels);
      } else if (type == "image") {
        // Image values are ids of screenshots and mean nothing as text, so the attribute is left
        // out altogether.
        continue;
      } else {
        display = val->value();
      }
      attrs.push_back(json::object{{"label", d->second.label}, {"displayValue", display}, {"unit", d->second.unit}});
    }
  json::array shots;
  // Only these two purposes are listed, which keeps pictures such as wallet or identity shots out
  // of the public product.
  for (const auto& s : tx.query("SELECT id, purpose FROM account_screenshots WHERE account_id = ? AND purpose IN "
                                "('cover', 'product_detail') ORDER BY sort_index, id",
                                {id}))
    shots.push_back(json::object{{"id", s.str(std::size_t{0})}, {"purpose", s.str(1)}});
  return json::object{{"productTitle", v.product_title},
                      {"productDescription", v.product_description},
                      {"attributes", std::move(attrs)},
                      {"screenshots", std::move(shots)}};
}

Reply data_sources(Ctx& ctx) {
  const std::string& tenant = ctx.tenant();
  Tx& tx = ctx.tx();
  const std::string id = ctx.param("id");
  Row r = load_account(tx, tenant, id);
  const bool has_cost = ctx.can("account.cost");
  const std::string source = r.str("data_source");
  json::object entry{{"source", source},
                     {"channelName", r.str("sync_source")},
                     {"productCode", ""},
                     {"productId", ""},
                     {"syncedAt", ""},
                     {"createdBy", r.str("created_by")},
                     {"createdAt", r.str("created_at")}};
  json::array fields, listings, changes;
  for (const auto& f : tx.query("SELECT field, label, value, source, at FROM account_field_sources WHERE "
                                "account_id = ? ORDER BY field",
                                {id})) {
    // Cost is hidden in the sources here and again in the change log below; both hold the amount
    // as text, so filtering one alone would still reveal it.
    if (!has_cost && f.str(std::size_t{0}) == "costPrice") continue;
    fields.push_back(json::object{
        {"field", f.str(std::size_t{0})}, {"label", f.str(1)}, {"value", f.str(2)}, {"source", f.str(3)}, {"at", f.str(4)}});
  }
  for (const auto& l : tx.query("SELECT id, store_name, external_code, external_id, unlinked_at, withdrawn_at, "
                                "last_synced_at FROM account_listings WHERE account_id = ? ORDER BY created_at, id",
                                {id}))
    listings.push_back(json::object{{"id", l.str(std::size_t{0})},
                                    {"storeName", l.str(1)},
                                    {"externalCode", l.str(2)},
                                    {"externalId", l.str(3)},
                                    {"unlinkedAt", l.str(4)},
                                    {"withdrawnAt", l.str(5)},
                                    {"lastSyncedAt", l.str(6)}});
  // The newest 500 changes are read before cost entries are dropped, so a caller without the
  // permission may get fewer than 500. The id settles the order of changes written in one save,
  // which share a timestamp.
  for (const auto& c : tx.query("SELECT id, field, before_value, after_value, source, reason, operator_name, "
                                "operator_id, created_at FROM account_changes WHERE account_id = ? ORDER BY "
                                "created_at DESC, id DESC LIMIT 500",
                                {id})) {
    if (!has_cost && c.str(1) == "costPrice") continue;
    changes.push_back(json::object{{"id", c.str(std::size_t{0})},
                                   {"field", c.str(1)},
                                   {"before", c.str(2)},
                                   {"after", c.str(3)},
                                   {"source", c.str(4)},
                                   {"reason", c.str(5)},
                                   {"operator", c.str(6).empty() ? c.str(7) : c.str(6)},
                                   {"createdAt", c.str(8)}});
  }
  return json::object{{"entry", std::move(entry)},
                      {"fields", std::move(fields)},
                      {"listings", std::move(listings)},
                      {"changes", std::move(changes)},
                      {"issues", json::array()}};
}

// ---------------------------------------------------------------- intake check

Reply intake_check(Ctx& ctx) {
  const std::string& tenant = ctx.tenant();
  const std::string game = trim(ctx.query("gameId").value_or(""));
  // Normalised with the same function that fills login_norm on a write, so this preview matches
  // the accounts the duplicate refusal would match.
  const std::string login = normalise_login(ctx.query("loginAccount").value_or(""));
  json::array history;
  json::object out;
  // With either value blank no query runs, and the answer is an empty history without an `active`
  // key.
  if (!game.empty() && !login.empty()) {
    for (const auto& r : ctx.tx().query(
             std::string("SELECT a.id, a.number, a.status, a.account_status, CASE WHEN ") + kInStockSql +
                 " THEN 1 ELSE 0 END AS in_stock FROM game_accounts a WHERE a.tenant_id = ? AND a.game_id = ? AND "
                 "a.login_norm = ? ORDER BY a.created_at DESC, a.id DESC LIMIT 50",
             {tenant, game, login})) {
      // Rows come newest first, so the newest account in stock becomes `active` and is left out of
      // the history. A further one in stock would be listed in the history like the rest.
      if (r.i64(4) != 0 && !out.contains("active")) {
        out["active"] = json::object{{"number", r.str(1)}, {"status", r.str(2)}};
        continue;
      }
      history.push_back(
          json::object{{"id", r.str(std::size_t{0})}, {"number", r.str(1)}, {"status", r.str(2)}, {"accountStatus", r.str(3)}});
    }
  }
  out["history"] = std::move(history);
  return out;
}

// ---------------------------------------------------------------- list

const char* const kFilterKeys[] = {
    "q",           "gameId",         "accountType",     "serverId",       "vendor",
    "accountStatus", "realNameStatus", "rebindCooldown", "minPrice",       "maxPrice",
    "minCost",     "maxCost",        "minSalePrice",    "maxSalePrice",   "createdFrom",
    "createdTo",   "createdBy",      "hasScreenshot",   "hasPhone",       "recoveryStatus",
    "recoverySettleStatus", "recoveryEmployeeId", "recoveryChannelId", "tagId", "distributionTagId",
    "listingChannelId", "channelState", "codes",         "codeChannel",    "reviewResult",
    "dataIssue",   "dataSource",     "status",          "statuses",       "view",
    "sortBy",      "sortOrder",      "page",            "pageSize"};

std::vector<Param> to_params(const std::vector<Bind>& binds) {
  std::vector<Param> out;
  out.reserve(binds.size());
  // Binds keep their order, because the placeholders in the built SQL are filled by position. The
  // visit hands each variant's own type to Param, so numbers are not sent as text.
  for (const auto& b : binds) std::visit([&](const auto& x) { out.emplace_back(x); }, b);
  return out;
}

Reply list_accounts(Ctx& ctx) {
  const std::string& tenant = ctx.tenant();
  Tx& tx = ctx.tx();
  Params params;
  for (const char* key : kFilterKeys)
    if (auto v = ctx.query(key)) params[key] = *v;
  // The recovery view needs a permission of its own on top of the route's, so it is checked before
  // anything is queried.
  if (params.count("view") && params["view"] == "recovery") ctx.require("account.recovery-view");

  ListContext lc;
  lc.tenant_id = tenant;
  lc.has_cost = ctx.can("account.cost");
  lc.now_seconds = svc::unix_seconds(svc::Clock::now());
  lc.today = business_day(lc.now_seconds);
  CatalogCache cat(tx);
  // Attribute filters depend on the game's definitions, so without a gameId they are not read at
  // all. Only the ids of known attributes are looked up, each with three possible prefixes, which
  // keeps unknown query keys away from the query builder.
  if (auto g = params.find("gameId"); g != params.end() && !trim(g->second).empty()) {
    for (const auto& [attr_id, def] : cat.definitions(trim(g->second))) {
      lc.attributes[attr_id] = AttributeFilterDef{def.value_type};
      for (const char* prefix : {"attribute.", "attributeMin.", "attributeMax."})
        if (auto v = ctx.query(std::string(prefix) + attr_id)) params[std::string(prefix) + attr_id] = *v;
    }
  }
  auto built = build_list_query(params, lc);
  // A filter that cannot be understood refuses the request; ignoring it would show a list wider
  // than the user asked for.
  if (auto* err = std::get_if<ListQueryError>(&built)) svc::bad_request(err->message, "INVALID_FILTER");
  const ListQuery& q = std::get<ListQuery>(built);
  const auto binds = to_params(q.binds);

  json::array items;
  // The page's ids first (often from an index alone), then their rows.
  std::vector<Row> rows = tx.query(std::string(kAccountSelect) + " WHERE a.id IN (SELECT a.id FROM game_accounts a WHERE " +
                                       q.where + " ORDER BY " + q.order_by + " LIMIT " + std::to_string(q.page_size) +
                                       " OFFSET " + std::to_string((q.page - 1) * q.page_size) + ") ORDER BY " +
                                       q.order_by,
                                   binds);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.str("id"));
  // Listings of the whole page are fetched in one call, which saves a separate call for each
  // account.
  auto listings = listings_of(tx, ids);
  const ReadOptions opt{lc.has_cost, lc.today};
  for (const auto& r : rows) items.push_back(account_json(r, cat, opt, &listings[r.str("id")]));

  // The totals get the same filter and binds as the page, so both describe the same set of
  // accounts.
  json::object answer = list_totals(tx, lc, q, binds);
  answer["items"] = std::move(items);
  return answer;
}

// ---------------------------------------------------------------- catalogue usage

void install_usage_hooks() {
  // The catalogue asks these hooks whether a record is in use and so needs no knowledge of the
  // account tables. Each query stops at the first hit, and none filters by tenant: an account of
  // any tenant counts as use.
  catalog::UsageHooks h;
  h.game_used = [](Tx& tx, const std::string& game) {
    return tx.query_one("SELECT 1 FROM game_accounts WHERE game_id = ? LIMIT 1", {game}).has_value();
  };
  h.account_type_used = [](Tx& tx, const std::string& game, const std::string& code) {
    return tx.query_one("SELECT 1 FROM game_accounts WHERE game_id = ? AND account_type = ? LIMIT 1", {game, code})
        .has_value();
  };
  h.server_used = [](Tx& tx, const std::string& server) {
    return tx.query_one("SELECT 1 FROM game_accounts WHERE server_id = ? LIMIT 1", {server}).has_value();
  };
  h.attribute_used = [](Tx& tx, const std::string&, const std::string& def) {
    return tx.query_one("SELECT 1 FROM account_attribute_values WHERE attr_id = ? LIMIT 1", {def}).has_value();
  };
  // Relies on index_attributes writing one row per chosen option. An option inside a list is thus
  // found by equality, with no search through JSON text.
  h.option_used = [](Tx& tx, const std::string&, const std::string& def, const std::string& option) {
    return tx
        .query_one("SELECT 1 FROM account_attribute_values WHERE attr_id = ? AND text_value = ? LIMIT 1",
                   {def, option})
        .has_value();
  };
  catalog::set_usage_hooks(std::move(h));
}

// Attribute pictures uploaded but never saved into a value (the editor was
// closed, or the picture was removed in the form) are swept after a day.
void sweep_unreferenced_attribute_pictures(svc::Database& db) {
  // 86400 seconds is one day. The cut-off is compared with created_at as text, which works because
  // ISO UTC texts of one form sort in time order.
  const std::string cutoff = iso_utc_millis((svc::unix_seconds(svc::Clock::now()) - 86400) * 1000);
  db.write([&](Tx& tx) {
    // A picture counts as used if its id, with the quotes around it, occurs in the account's
    // attribute JSON. The quotes keep an id from matching as part of a longer one. At most 1000
    // candidates are read per run, which bounds the length of the write transaction.
    for (const auto& r : tx.query("SELECT s.id, a.game_attributes FROM account_screenshots s JOIN game_accounts a ON "
                                  "a.id = s.account_id WHERE s.purpose = 'attribute' AND s.created_at < ? LIMIT 1000",
                                  {cutoff}))
      if (r.str(1).find("\"" + r.str(std::size_t{0}) + "\"") == std::string::npos)
        tx.exec("DELETE FROM account_screenshots WHERE id = ?", {r.str(std::size_t{0})});
  });
}

void register_accounts(svc::Area& a) {
  // A concurrent entry of the same login that won the race meets the duplicate refusal here.
  a.unique("game_accounts_in_stock_login", "该游戏账号已在库，不能重复录入", "ACCOUNT_DUPLICATE");
  // Schema and usage hooks are set up before the routes are declared. The unique rule above gives
  // the database's refusal the same error code as refuse_duplicate, so a client handles both
  // alike.
  register_schema(a);
  install_usage_hooks();
  a.get("/game-accounts", list_accounts).perm("account.view").tenant();
  a.get("/game-accounts/intake-check", intake_check).any({"account.create", "account.view"}).tenant();
  // Creation and edit are the two routes here whose bodies can carry a game password, and both are
  // declared encrypted and idempotent. The screenshot routes are not.
  a.post("/game-accounts", create_account).perm("account.create").tenant().encrypted().idempotent();
  a.get("/game-accounts/{id}", get_account_detail).perm("account.view").tenant();
  a.patch("/game-accounts/{id}", update_account).perm("account.edit").tenant().encrypted().idempotent();
  a.post("/game-accounts/{id}/credentials/reveal", reveal_password).perm("account.credentials").tenant();
  a.get("/game-accounts/{id}/screenshots/{screenshotId}", get_screenshot).perm("account.view").tenant();
  // Upload, delete and reorder share one permission, which require_editable reads back through the
  // route when it checks the creator.
  a.post("/game-accounts/{id}/screenshots", add_screenshot).perm("account.screenshots").tenant();
  a.del("/game-accounts/{id}/screenshots/{screenshotId}", delete_screenshot).perm("account.screenshots").tenant();
  a.post("/game-accounts/{id}/screenshots/order", order_screenshots).perm("account.screenshots").tenant();
  a.get("/game-accounts/{id}/public-product", public_product).perm("account.view").tenant();
  a.get("/game-accounts/{id}/data-sources", data_sources).perm("account.view").tenant();
  // The job runs hourly but takes only pictures older than a day, so an editor left open has that
  // long to save a new upload into a value.
  a.job("accounts.attribute-picture-sweep", std::chrono::hours(1), sweep_unreferenced_attribute_pictures);
}

}  // namespace

ORV_REGISTER_AREA(accounts, register_accounts);

}  // namespace orv::accounts
