// API keys: the operator issues keys with which scheduled jobs and outside
// tools call the open part of the service. A key's token is answered once, on
// creation, and stored only as its SHA-256. What a key may do is fixed by its
// scopes, granted by someone who held them, and checked again on every edit.
#include "core/api_keys.hpp"
#include "core/crypto.hpp"
#include "core/permissions.hpp"
#include "core/rows.hpp"
#include "organisation/organisation.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace orv::organisation {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;

namespace {

constexpr std::size_t kNameMax = 60;

// Shared by creation and editing. Every field is optional because its presence carries meaning:
// create_key refuses enabled, and update_key uses it to choose between switching a key and editing
// it.
struct KeyBody {
    std::optional<std::string> name, expiresAt;
    std::optional<std::vector<std::string>> scopes;
    std::optional<bool> enabled;
    static svc::Rules body_rules() {
        return {{"name", {.label = "名称"}},
                {"expiresAt", {.label = "过期时间"}},
                {"scopes", {.label = "授权范围"}},
                {"enabled", {.label = "启用状态"}}};
    }
};
BOOST_DESCRIBE_STRUCT(KeyBody, (), (name, expiresAt, scopes, enabled))

std::vector<std::string> scope_ids(const std::string& text) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    // Unreadable text gives no scopes instead of an error, so such a key is shown as having none.
    // Entries that aren't strings are skipped.
    if (ec || !v.is_array()) return out;
    for (const auto& e : v.as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
}

// Scopes are first turned into the permissions they stand for, and those are compared with what
// the caller holds.
bool may_grant(Ctx& c, const std::vector<std::string>& scopes) {
    const auto& me = c.identity();
    return svc::perm::can_grant_platform(me.permissions, me.is_super_admin, svc::api_key_scope_permissions(scopes));
}

void require_grant(Ctx& c, const std::vector<std::string>& scopes) {
    if (!may_grant(c, scopes)) svc::forbidden("不能授予自己没有的权限", "PERMISSION_NOT_GRANTABLE");
}

std::string checked_name(const std::optional<std::string>& given) {
    std::string name = svc::trim(given.value_or(""));
    if (name.empty()) bad_request("请填写名称");
    if (svc::utf8_length(name) > kNameMax) bad_request(fmt::format("名称最多{}字", kNameMax));
    return name;
}

// Drops repeats and keeps the order of first appearance: a, b, a becomes a, b. A missing list is
// treated as an empty one, and both are refused, so a key can't be saved without a scope.
std::vector<std::string> checked_scopes(const std::optional<std::vector<std::string>>& given) {
    std::vector<std::string> out;
    for (const auto& id : given.value_or(std::vector<std::string>{})) {
        if (!svc::find_api_key_scope(id)) bad_request(fmt::format("未知的授权范围：{}", id), "UNKNOWN_SCOPE");
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    if (out.empty()) bad_request("请至少选择一项授权范围");
    return out;
}

// "" never expires; else an instant with its offset, later than now, kept in UTC.
std::string checked_expiry(const std::optional<std::string>& given) {
    std::string text = svc::trim(given.value_or(""));
    if (text.empty()) return "";
    auto at = svc::parse_iso(text);
    if (!at) bad_request("过期时间格式无效", "INVALID_EXPIRY");
    // An expiry equal to the present moment is refused as well.
    if (*at <= svc::Clock::now()) bad_request("过期时间需晚于当前时间", "INVALID_EXPIRY");
    // 2030-01-01T08:00:00+08:00 is kept as midnight UTC of the same day, so stored values share
    // one offset.
    return svc::iso_utc(*at);
}

// The counterpart of scope_ids, which reads this text back.
std::string scopes_text(const std::vector<std::string>& scopes) {
    json::array a;
    for (const auto& s : scopes) a.emplace_back(s);
    return json::serialize(a);
}

// What the handlers need of a key before changing it: its scopes for the grant check, and its name
// and prefix for the log.
struct StoredKey {
    std::string id, name, prefix;
    std::vector<std::string> scopes;
    bool enabled;
};

StoredKey find_key(Ctx& c, const std::string& id) {
    auto r = c.tx().query_one("SELECT id, name, prefix, scopes, enabled FROM api_keys WHERE id = ?", {id});
    if (!r) svc::not_found("API 密钥不存在");
    return {r->str(0), r->str(1), r->str(2), scope_ids(r->str(3)), r->boolean(4)};
}

// Takes the columns in the order of the query in list_keys. The token's hash is not among them, so
// it can't reach the answer.
json::object record_json(const svc::Row& r) {
    json::object o;
    o["id"] = r.str(0);
    o["name"] = r.str(1);
    o["prefix"] = r.str(2);
    json::array scopes;
    for (auto& s : scope_ids(r.str(3))) scopes.emplace_back(s);
    o["scopes"] = std::move(scopes);
    o["enabled"] = r.boolean(4);
    o["lastUsedAt"] = r.str(5);
    o["expiresAt"] = r.str(6);
    return o;
}

Reply list_keys(Ctx& c) {
    json::array items;
    for (auto& r : c.tx().query("SELECT id, name, prefix, scopes, enabled, last_used_at, expires_at FROM api_keys "
                                "ORDER BY created_at, id"))
        items.push_back(record_json(r));
    json::array scopes;
    for (const auto& s : contract::kApiKeyScopes) {
        json::object o;
        o["id"] = std::string(s.id);
        o["label"] = std::string(s.label);
        o["description"] = std::string(s.description);
        // The same test that create_key applies, made for one scope at a time, so a caller can see
        // beforehand which scopes would be refused.
        o["grantable"] = may_grant(c, {std::string(s.id)});
        scopes.push_back(std::move(o));
    }
    json::object out;
    out["items"] = std::move(items);
    out["scopes"] = std::move(scopes);
    return out;
}

Reply create_key(Ctx& c) {
    auto b = c.read<KeyBody>();
    // Sending the field at all is refused, even with true.
    if (b.enabled) bad_request("新建的密钥总是启用的，请勿提交启用状态");
    auto name = checked_name(b.name);
    auto scopes = checked_scopes(b.scopes);
    auto expires = checked_expiry(b.expiresAt);
    // Comes after validation, so the check works on known scopes without repeats.
    require_grant(c, scopes);
    // The clear token lives only in this function. The row gets its hash and a short prefix, so a
    // lost token can't be read back from the table.
    const std::string token = svc::new_api_key_token();
    // Stored in clear so that a key can be recognised in the list and in the log.
    const std::string prefix = token.substr(0, svc::kApiKeyPrefixLength);
    const std::string id = svc::random_hex(16);
    svc::insert_row(c.tx(), "api_keys",
                    {{"id", id},
                     {"name", name},
                     {"prefix", prefix},
                     {"token_hash", svc::sha256_hex(token)},
                     {"scopes", scopes_text(scopes)},
                     {"enabled", true},
                     {"expires_at", expires},
                     {"last_used_at", std::string()},
                     {"created_by", c.identity().actor_id}});
    c.oplog(fmt::format("新建 API 密钥 {}（{}…）", name, prefix));
    json::object out;
    out["token"] = token;
    out["id"] = id;
    out["prefix"] = prefix;
    return out;
}

Reply update_key(Ctx& c) {
    auto b = c.read<KeyBody>();
    auto key = find_key(c, c.param("id"));
    // The caller must be able to grant what the key can do already, whatever the change is.
    // Someone holding only permission A can't rename or disable a key that carries A and B, nor
    // edit it down to A.
    require_grant(c, key.scopes);
    // Tests that the field was sent, not its value: false is a request to switch off.
    const bool switching = b.enabled.has_value();
    if (switching && (b.name || b.scopes || b.expiresAt)) bad_request("启用状态需单独修改");
    if (switching) {
        // Already in the wanted state: nothing is written or logged.
        if (*b.enabled == key.enabled) {
            c.unchanged();
            return Reply::no_content();
        }
        svc::update_row(c.tx(), "api_keys", {{"id", key.id}}, {{"enabled", *b.enabled}}, "API 密钥不存在");
        c.invalidate_identities();
        c.oplog(fmt::format("{} API 密钥 {}（{}…）", *b.enabled ? "启用" : "停用", key.name, key.prefix));
        return Reply::no_content();
    }
    // An edit replaces all three values. Name and scopes must be sent again, and an expiry left
    // out becomes "", so the key no longer expires. A past expiry can't be sent back unchanged,
    // because checked_expiry wants a later instant.
    auto name = checked_name(b.name);
    auto scopes = checked_scopes(b.scopes);
    auto expires = checked_expiry(b.expiresAt);
    // The second check, on the new scopes: the one above covers what the key had, this one what it
    // is about to get.
    require_grant(c, scopes);
    // Token hash and prefix aren't touched, so the token already handed out stays the same after
    // an edit.
    svc::update_row(c.tx(), "api_keys", {{"id", key.id}},
                    {{"name", name}, {"scopes", scopes_text(scopes)}, {"expires_at", expires}}, "API 密钥不存在");
    c.invalidate_identities();
    c.oplog(fmt::format("修改 API 密钥 {}（{}…）", name, key.prefix));
    return Reply::no_content();
}

Reply delete_key(Ctx& c) {
    auto key = find_key(c, c.param("id"));
    // Deleting follows the same rule as editing: the caller must be able to grant the key's
    // scopes.
    require_grant(c, key.scopes);
    c.tx().exec("DELETE FROM api_keys WHERE id = ?", {key.id});
    c.invalidate_identities();
    c.oplog(fmt::format("删除 API 密钥 {}（{}…）", key.name, key.prefix));
    return Reply::no_content();
}

// Lets a tool check its key.
Reply open_key(Ctx& c) {
    // Callers that did not come in with a key have an empty id here and are turned away, since
    // there is no key to describe.
    if (c.api_key_id().empty()) svc::forbidden("仅限 API 密钥调用", "API_KEY_ONLY");
    auto r =
        c.tx().query_one("SELECT id, name, prefix, scopes, expires_at FROM api_keys WHERE id = ?", {c.api_key_id()});
    // No row for the caller's own key means it no longer exists, hence an authentication error and
    // not a 404.
    if (!r) svc::unauthorized();
    json::object o;
    o["id"] = r->str(0);
    o["name"] = r->str(1);
    o["prefix"] = r->str(2);
    json::array scopes;
    for (auto& s : scope_ids(r->str(3))) scopes.emplace_back(s);
    o["scopes"] = std::move(scopes);
    o["expiresAt"] = r->str(4);
    return o;
}

}  // namespace

// Managing keys needs a platform permission. The last route is the other side, called with a key,
// and names no permission.
void register_api_keys(svc::Area& a) {
    a.get("/saas/api-keys", list_keys).perm("platform.api-keys.view").platform();
    a.post("/saas/api-keys", create_key).perm("platform.api-keys.manage").platform();
    a.patch("/saas/api-keys/{id}", update_key).perm("platform.api-keys.manage").platform();
    a.del("/saas/api-keys/{id}", delete_key).perm("platform.api-keys.manage").platform();
    a.get("/open/key", open_key).api_key();
}

}  // namespace orv::organisation
