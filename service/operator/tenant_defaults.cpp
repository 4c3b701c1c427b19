// The preset roles every new tenant receives (the `tenant_role_defaults` setting,
// written whole). Only the super administrator reads and writes them; tenants
// that exist keep their roles.
#include "core/context.hpp"
#include "core/contract.gen.hpp"
#include "core/global_settings.hpp"
#include "core/permissions.hpp"
#include "operator/operator.hpp"

#include <regex>
#include <set>

#include <fmt/format.h>

namespace orv::operator_area {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;

namespace {

// Hex digits must be lowercase, in groups of 8-4-4-4-12 after the "default-" prefix. The same UUID
// written in capitals is refused, so two spellings of one id cannot both get into the list.
const std::regex kPresetId("^default-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

void require_super(Ctx& c) {
    if (!c.identity().is_super_admin) svc::forbidden("仅超级管理员可以设置租户默认角色");
}

std::string trimmed(std::string_view s) {
    auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// A missing field and a null one both read as "", while any other non-string is a 400. The caller
// decides whether "" is acceptable: an empty id fails the pattern, an empty name is refused, an
// empty description is kept.
std::string text_of(const json::object& o, std::string_view key) {
    auto v = o.if_contains(key);
    if (!v || v->is_null()) return "";
    if (!v->is_string()) bad_request("默认角色格式无效");
    return trimmed(v->as_string());
}

// The stored list, normalised; an unreadable row reads as no presets.
json::array stored_roles(svc::Tx& tx) {
    auto r = tx.query_one("SELECT value FROM settings WHERE key = 'tenant_role_defaults'");
    if (!r) return {};
    boost::system::error_code ec;
    // The error_code overload reports malformed JSON through ec instead of throwing, so bad text
    // reaches the fallback below.
    auto v = json::parse(r->str(0), ec);
    if (ec || !v.is_array()) return {};
    return v.as_array();
}

// Checks the whole list and answers it normalised.
json::array checked_roles(const json::value& body) {
    if (!body.is_object()) bad_request("请求体必须是 JSON 对象");
    auto roles = body.as_object().if_contains("roles");
    if (!roles || !roles->is_array()) bad_request("请提供默认角色列表");
    // "roles" is known to be present here, so any size other than 1 means that the body carries an
    // extra key.
    if (body.as_object().size() != 1) bad_request("未知字段");
    const auto& list = roles->as_array();
    if (list.size() > contract::kPresetRolesMax)
        bad_request(fmt::format("默认角色最多 {} 个", contract::kPresetRolesMax));
    // Values seen so far in this list. They go in after trimming, so "Sales" and " Sales " count
    // as the same name.
    std::set<std::string> ids, names;
    json::array out;
    for (const auto& e : list) {
        if (!e.is_object()) bad_request("默认角色格式无效");
        const auto& o = e.as_object();
        for (auto& kv : o)
            if (kv.key() != "id" && kv.key() != "name" && kv.key() != "description" && kv.key() != "enabled" &&
                kv.key() != "permissions")
                bad_request("默认角色格式无效");
        std::string id = text_of(o, "id");
        if (!std::regex_match(id, kPresetId) || id == "admin" || id == "tenant_admin" || id == "super_admin")
            bad_request("默认角色标识无效");
        if (!ids.insert(id).second) bad_request("默认角色标识重复");
        std::string name = text_of(o, "name");
        if (name.empty()) bad_request("请输入角色名称");
        if (svc::utf8_length(name) > contract::kPresetRoleNameMax)
            bad_request(fmt::format("角色名称最多{}字", contract::kPresetRoleNameMax));
        if (name == "管理员") bad_request("管理员为固定身份，请换一个名称");
        if (!names.insert(name).second) bad_request("默认角色名称重复");
        std::string description = text_of(o, "description");
        if (svc::utf8_length(description) > contract::kPresetRoleDescriptionMax)
            bad_request(fmt::format("角色说明最多{}字", contract::kPresetRoleDescriptionMax));
        // A preset is enabled unless the body says otherwise; null counts as not given.
        bool enabled = true;
        if (auto v = o.if_contains("enabled"); v && !v->is_null()) {
            if (!v->is_bool()) bad_request("默认角色格式无效");
            enabled = v->as_bool();
        }
        // Stays empty when permissions are missing or null. Only the JSON type is checked here;
        // the keys themselves go through normalise_tenant_set below.
        std::vector<std::string> keys;
        if (auto v = o.if_contains("permissions"); v && !v->is_null()) {
            if (!v->is_array()) bad_request("默认角色格式无效");
            for (auto& k : v->as_array()) {
                if (!k.is_string()) bad_request("默认角色格式无效");
                keys.emplace_back(k.as_string());
            }
        }
        // The entry is built anew rather than copied, so every stored role has all five fields.
        // For example, an entry with a valid id and only the name " Sales " is stored with name
        // "Sales", description "", enabled true and the normalised form of an empty permission
        // set.
        json::object r;
        r["id"] = id;
        r["name"] = name;
        r["description"] = description;
        r["enabled"] = enabled;
        r["permissions"] = json::value_from(svc::perm::normalise_tenant_set(keys, false));
        out.push_back(std::move(r));
    }
    return out;
}

Reply get_defaults(Ctx& c) {
    require_super(c);
    json::object o;
    // The presets come with the catalogue of tenant permissions, so a caller gets the current
    // choice and the possible ones in one answer.
    o["roles"] = stored_roles(c.tx());
    o["catalog"] = svc::perm::catalogue_json(svc::perm::full_tenant_catalogue(false));
    return o;
}

Reply put_defaults(Ctx& c) {
    require_super(c);
    auto roles = checked_roles(c.body_value());
    auto n = roles.size();
    // The new list replaces the old one: a role left out of the body is gone from the setting, and
    // an empty list is valid and clears it.
    svc::store_setting(c.tx(), "tenant_role_defaults", json::serialize(roles));
    c.oplog(fmt::format("修改租户默认角色（{} 个）", n));
    json::object o;
    // Answers the normalised list, not the body as sent. The move has to come after the
    // serialising above, which still needs the contents.
    o["roles"] = std::move(roles);
    return o;
}

}  // namespace

// Neither route names a permission. The restriction to super administrators is made by
// require_super at the top of both handlers, so a handler added here needs that call too.
void register_tenant_defaults(svc::Area& a) {
    a.get("/saas/tenant-role-defaults", get_defaults).platform();
    a.put("/saas/tenant-role-defaults", put_defaults).platform();
}

}  // namespace orv::operator_area
