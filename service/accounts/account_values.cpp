// Validation of an account's values: the catalogue (game, account type,
// server), each field on its own, references, the game's required fields and
// the attribute values.
#include "accounts/routes.hpp"
#include "accounts/list_query.hpp"

#include "catalog/catalog.hpp"
#include "core/util.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orv::accounts {

namespace {

using svc::Tx;

// Decides whether the values of an account may be stored, stopping with a refusal at the first
// fault. The catalogue comes first, since the game chosen there selects the field settings and
// attribute definitions used later; then come the fields, references and attributes. A null
// `before` means creation, which adds the checks for required values. On an update, values the
// account already holds are judged more leniently as long as the game stays the same. The
// duplicate check and the reading of the attribute patch are separate steps for the caller.
bool game_has_selectable_servers(Tx& tx, const std::string& game_id) {
    return tx
        .query_one("SELECT id FROM game_servers WHERE game_id = ? AND enabled = 1 AND selectable = 1 LIMIT 1",
                   {game_id})
        .has_value();
}

// Game, account type and server: enabled ones, or the ones the account already holds.
void check_catalogue(Tx& tx, CatalogCache& cat, const Values& v, const Values* before) {
    const std::string& game_id = v.text("gameId");
    const std::string& type = v.text("accountType");
    const std::string& server = v.text("serverId");
    const bool create = before == nullptr;
    // The short circuit matters: `before` is null on creation and is read only when `create` is
    // false. The same flag guards the later uses of `before` in this function.
    const bool game_changed = create || before->text("gameId") != game_id;
    if (game_id.empty()) svc::bad_request("请选择游戏");
    const json::object* game = cat.game(game_id);
    if (!game || (game_changed && !bool_of(*game, "enabled", true))) svc::bad_request("游戏不存在或已停用");

    // An empty type starts out as acceptable, so the loop only has to prove a non-empty one.
    bool has_enabled_type = false, type_ok = type.empty();
    if (auto it = game->find("accountTypes"); it != game->end() && it->value().is_array())
        for (const auto& t : it->value().get_array()) {
            if (!t.is_object()) continue;
            const bool enabled = bool_of(t.get_object(), "enabled", true);
            has_enabled_type = has_enabled_type || enabled;
            if (str_of(t.get_object(), "code") == type &&
                (enabled || (!game_changed && before->text("accountType") == type)))
                type_ok = true;
        }
    // An empty type is refused only if the game offers an enabled type and the account is new or
    // changes game. A game whose types are all disabled can still take accounts without one.
    if (!type_ok || (type.empty() && has_enabled_type && game_changed)) svc::bad_request("请选择账号类型");

    if (!server.empty()) {
        const json::object* s = cat.server(server);
        // A server that was since disabled stays acceptable while game and server are unchanged,
        // but it must still exist and belong to this game.
        const bool kept = !game_changed && before->text("serverId") == server;
        if (!s || str_of(*s, "gameId") != game_id ||
            (!kept && !(bool_of(*s, "enabled", true) && bool_of(*s, "selectable", true))))
            svc::bad_request("请选择区服");
    } else if (game_changed && game_has_selectable_servers(tx, game_id)) {
        svc::bad_request("请选择区服");
    }
}

}  // namespace

void validate(Tx& tx, const std::string& tenant_id, CatalogCache& cat, Values& v, const Values* before,
              const std::string& account_id, const json::object& attribute_patch, bool cost_required_check,
              const json::object* field_settings) {
    const bool create = before == nullptr;
    const std::string& game_id = v.text("gameId");
    const bool game_changed = create || before->text("gameId") != game_id;
    check_catalogue(tx, cat, v, before);
    if (v.text("loginAccount").empty()) svc::bad_request("请填写游戏账号");
    check_fields(v);
    check_references(tx, tenant_id, v, before);

    // Fixed fields the game requires at intake.
    if (create) {
        // Settings handed in by the caller replace the lookup, so a caller checking many accounts
        // of one game can load them once.
        const json::object settings = field_settings ? *field_settings : catalog::game_field_settings(tx, game_id);
        for (const auto& f : fixed_fields()) {
            if (f.cost_only && !cost_required_check) continue;
            if (resolve_field_setting(&settings, f.key).required && !present(v, f.key))
                svc::bad_request(fmt::format("请填写{}", f.label));
        }
    }

    // Attributes.
    const auto& defs = cat.definitions(game_id);
    // After a change of game nothing counts as already stored, so a disabled option cannot pass on
    // the strength of the old game's values.
    const json::object stored = game_changed ? json::object() : before->attributes;
    for (const auto& [key, value] : attribute_patch) {
        auto d = defs.find(std::string(key));
        if (d == defs.end()) svc::bad_request("游戏属性不存在，请刷新后重试");
        // Points into the local copy `stored`, which outlives the loop; null tells the check that
        // the account holds no value for this attribute.
        const json::value* old = nullptr;
        if (auto s = stored.find(key); s != stored.end()) old = &s->value();
        if (auto msg = check_attribute_value(d->second, value, old)) svc::bad_request(*msg);
        if (d->second.value_type == "image" && value.is_array() && !value.get_array().empty()) {
            // Image values are screenshots of this very account with purpose `attribute`.
            for (const auto& id : value.get_array()) {
                // A new account has no id yet and so no screenshots, which means that a non-empty
                // image list is refused on creation.
                auto row = account_id.empty()
                               ? std::nullopt
                               : tx.query_one(
                                     "SELECT id FROM account_screenshots WHERE id = ? AND account_id = ? AND "
                                     "purpose = 'attribute'",
                                     {std::string(id.get_string()), account_id});
                if (!row) svc::bad_request(d->second.label + "的图片无效，请重新上传");
            }
        }
    }
    if (create) {
        for (const auto& [id, d] : defs) {
            if (!d.required_on_intake || !d.enabled || !d.group_enabled) continue;
            // Looks at the merged attributes, not at the patch, so the caller must have applied
            // the patch before calling.
            auto it = v.attributes.find(id);
            if (it == v.attributes.end() || attribute_value_empty(it->value()))
                svc::bad_request(fmt::format("请填写{}", d.label));
        }
    }
}

void refuse_duplicate(Tx& tx, const std::string& tenant_id, const Values& v, const std::string& self_id) {
    // The comparison uses the normalised login, so letter case and outer spaces do not make a
    // second account. `self_id` keeps an account from colliding with itself.
    auto r = tx.query_one(std::string("SELECT a.number, a.status FROM game_accounts a WHERE a.tenant_id = ? AND "
                                      "a.game_id = ? AND a.login_norm = ? AND a.id <> ? AND ") +
                              kInStockSql + " LIMIT 1",
                          {tenant_id, v.text("gameId"), normalise_login(v.text("loginAccount")), self_id});
    if (r)
        svc::conflict(fmt::format("该游戏账号已在库，编码 {}（{}），不能重复录入", r->str("number"), r->str("status")),
                      "ACCOUNT_DUPLICATE");
}

json::object attribute_patch_of(const json::object& body) {
    auto it = body.find("gameAttributes");
    // Absent and null both give an empty patch, which leaves the stored attributes alone; any
    // other non-object is refused.
    if (it == body.end() || it->value().is_null()) return {};
    if (!it->value().is_object()) bad_format("gameAttributes");
    return it->value().get_object();
}

}  // namespace orv::accounts
