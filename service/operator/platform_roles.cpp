// Platform roles: the operator's staff roles. Nobody grants more than they hold:
// a role can be edited only by someone who could grant every key it holds, and
// every written set must be grantable by the writer. The stored "super_admin"
// row is never listed or written; a switched-off role keeps its keys and grants nothing.
#include "core/contract.gen.hpp"
#include "core/permissions.hpp"
#include "core/rows.hpp"
#include "operator/operator.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace orv::operator_area {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

// Text that does not parse, or is not a JSON array, gives an empty list instead of an error, and
// elements that are not strings are skipped: ["a", 1, "b"] yields a and b.
std::vector<std::string> keys_of(const std::string& text) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_array()) return out;
    for (auto& e : v.as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
}

bool can_manage(Ctx& c) { return c.identity().is_super_admin || c.can("platform.roles.manage"); }

// Judges the keys the role already holds, not the ones about to be written; checked_keys judges
// those. An update that changes the permissions has to pass both.
bool can_edit(Ctx& c, const std::vector<std::string>& role_keys) {
    const auto& me = c.identity();
    return can_manage(c) && svc::perm::can_grant_platform(me.permissions, me.is_super_admin, role_keys);
}

// Reads columns by position, in the order kSelect names them. canEdit is worked out for the
// caller, so the same row can carry a different answer for two users.
json::object role_json(Ctx& c, const svc::Row& r) {
    json::object o;
    o["id"] = r.str(0);
    o["name"] = r.str(1);
    o["enabled"] = r.boolean(2);
    auto keys = keys_of(r.str(3));
    o["permissions"] = json::value_from(keys);
    o["canEdit"] = can_edit(c, keys);
    return o;
}

// The column order is a contract: role_json and update_role read 0 as id, 1 as name, 2 as enabled
// and 3 as permissions. The trailing space lets callers append their WHERE clause directly.
constexpr const char* kSelect = "SELECT id, name, enabled, permissions FROM platform_roles ";

Reply list_roles(Ctx& c) {
    const auto& me = c.identity();
    json::array items;
    // The id breaks ties between roles with the same created_at, which keeps the order stable from
    // one request to the next.
    for (auto& r : c.tx().query(std::string(kSelect) + "WHERE role_key <> 'super_admin' ORDER BY created_at, id"))
        items.push_back(role_json(c, r));
    json::object o;
    // Built from the caller's own permissions, so two users may be offered different catalogues.
    o["catalog"] = svc::perm::catalogue_json(svc::perm::platform_catalogue(me.permissions, me.is_super_admin));
    o["canCreate"] = can_manage(c);
    o["items"] = std::move(items);
    return o;
}

std::string role_name(const std::string& name) {
    if (name.empty()) bad_request("请输入角色名称");
    // The limit is inclusive and measured by utf8_length, not by the byte size of the string.
    if (svc::utf8_length(name) > contract::kPlatformRoleNameMax)
        bad_request(fmt::format("角色名称最多{}字", contract::kPlatformRoleNameMax));
    return name;
}

// The set to store: platform keys only (else 400), grantable by the caller with
// their implications (else 403), sorted with the implied keys added.
std::vector<std::string> checked_keys(Ctx& c, const std::vector<std::string>& keys) {
    for (const auto& k : keys)
        if (!svc::perm::is_platform_key(k)) bad_request(fmt::format("未知的权限：{}", k), "UNKNOWN_PERMISSION");
    // Implied keys are added before the grant check, so a caller cannot obtain, through an
    // implication, a key they could not grant directly.
    auto full = svc::perm::apply_platform_implications(keys);
    const auto& me = c.identity();
    if (!svc::perm::can_grant_platform(me.permissions, me.is_super_admin, full))
        svc::forbidden("不能授予超出自身授权范围的权限");
    // std::unique drops only neighbouring duplicates, so the sort has to come first: b, a, b
    // becomes a, b, b and then a, b. update_role also relies on this order for its set
    // differences.
    std::sort(full.begin(), full.end());
    full.erase(std::unique(full.begin(), full.end()), full.end());
    return full;
}

// The optional members tell an absent field from a given one: create_role turns a missing enabled
// into true and missing permissions into an empty set.
struct NewRole {
    std::string name;
    std::optional<bool> enabled;
    std::optional<std::vector<std::string>> permissions;
    static svc::Rules body_rules() {
        return {{"name", {.label = "角色名称"}}, {"enabled", {.label = "启用"}}, {"permissions", {.label = "权限"}}};
    }
};
// Boost.Describe sees just the members listed here, so a new field has to be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(NewRole, (), (name, enabled, permissions))

Reply create_role(Ctx& c) {
    if (!can_manage(c)) svc::forbidden();
    auto b = c.read<NewRole>();
    std::string name = role_name(b.name);
    auto keys = checked_keys(c, b.permissions.value_or(std::vector<std::string>{}));
    auto& tx = c.tx();
    std::string id = svc::new_id();
    // The role_key is derived from the new id, so it can never equal 'super_admin', the value the
    // queries here leave out. A duplicate name is stopped by the unique index platform_roles_name,
    // not by a lookup beforehand.
    svc::insert_row(tx, "platform_roles",
                    {{"id", id},
                     {"role_key", "custom-" + id},
                     {"name", name},
                     {"enabled", b.enabled.value_or(true)},
                     {"permissions", json::serialize(json::value_from(keys))}});
    c.invalidate_identities();
    c.oplog(fmt::format("新增平台角色 {}", name));
    // Reads the row back so that the answer shows what was stored. The result is used unchecked
    // because this transaction has just inserted the row.
    auto r = tx.query_one(std::string(kSelect) + "WHERE id = ?", {id});
    return Reply::created(role_json(c, *r));
}

// An absent member leaves its column as it is, which is why name is optional here but not in
// NewRole.
struct RoleUpdate {
    std::optional<std::string> name;
    std::optional<bool> enabled;
    std::optional<std::vector<std::string>> permissions;
    static svc::Rules body_rules() {
        return {{"name", {.label = "角色名称"}}, {"enabled", {.label = "启用"}}, {"permissions", {.label = "权限"}}};
    }
};
BOOST_DESCRIBE_STRUCT(RoleUpdate, (), (name, enabled, permissions))

std::string joined_labels(const std::vector<std::string>& keys) {
    std::string out;
    for (auto& k : keys) {
        // A key without a label is shown as the key itself, so the log entry still names it.
        auto label = svc::perm::label_of(k);
        out += (out.empty() ? "" : "、") + (label.empty() ? k : std::string(label));
    }
    return out;
}

Reply update_role(Ctx& c) {
    auto b = c.read<RoleUpdate>();
    if (!b.name && !b.enabled && !b.permissions) bad_request("请至少修改一项：名称、启用或权限");
    auto& tx = c.tx();
    const std::string& id = c.param("id");
    // The super_admin row is filtered out in the query, so asking for its id gets the same answer
    // as an id that does not exist.
    auto cur = tx.query_one(std::string(kSelect) + "WHERE id = ? AND role_key <> 'super_admin'", {id});
    if (!cur) svc::not_found("角色不存在");
    auto old_keys = keys_of(cur->str(3));
    // Applies to every kind of update: even a rename is refused when the role holds a key the
    // caller could not grant.
    if (!can_edit(c, old_keys)) svc::forbidden("不能修改超级管理员或超出自身授权范围");
    svc::Cells set;
    // Ends up as the new name if one was given and the old one otherwise; both log entries below
    // use it.
    std::string name = cur->str(1);
    bool info_changed = false;
    if (b.name) {
        name = role_name(*b.name);
        // A value equal to the stored one still goes into the set but does not count as a change.
        if (name != cur->str(1)) info_changed = true;
        set.emplace_back("name", name);
    }
    if (b.enabled) {
        if (*b.enabled != cur->boolean(2)) info_changed = true;
        set.emplace_back("enabled", *b.enabled);
    }
    std::vector<std::string> added, removed;
    if (b.permissions) {
        auto keys = checked_keys(c, *b.permissions);
        // set_difference needs both inputs sorted. The new keys come sorted from checked_keys,
        // while the order of the stored text is not assumed. With old keys a, b and new keys b, c,
        // added is c and removed is a.
        auto sorted_old = old_keys;
        std::sort(sorted_old.begin(), sorted_old.end());
        std::set_difference(keys.begin(), keys.end(), sorted_old.begin(), sorted_old.end(), std::back_inserter(added));
        std::set_difference(sorted_old.begin(), sorted_old.end(), keys.begin(), keys.end(),
                            std::back_inserter(removed));
        set.emplace_back("permissions", json::serialize(json::value_from(keys)));
    }
    // The comparison uses the completed set: if a implies b and the role holds both, sending a
    // alone changes nothing and ends here, before any write or log entry.
    if (!info_changed && added.empty() && removed.empty()) {
        c.unchanged();
        return role_json(c, *cur);
    }
    svc::update_row(tx, "platform_roles", {{"id", id}}, std::move(set), "角色不存在");
    // Permission checks read the caller's identity, so identities must be refreshed once a role's
    // keys or its switch have changed.
    c.invalidate_identities();
    if (info_changed) c.oplog(fmt::format("修改平台角色 {}", name));
    // Separate from the entry above: a request that renames a role and changes its keys writes two
    // log entries.
    if (!added.empty() || !removed.empty())
        c.oplog(fmt::format("修改平台角色权限 {}：+{} −{}", name, added.empty() ? "无" : joined_labels(added),
                            removed.empty() ? "无" : joined_labels(removed)));
    auto r = tx.query_one(std::string(kSelect) + "WHERE id = ?", {id});
    return role_json(c, *r);
}

}  // namespace

// These permissions guard the route as a whole; the limits that depend on a particular role's keys
// are checked in the handlers.
void register_platform_roles(svc::Area& a) {
    a.get("/saas/platform-roles", list_roles).perm("platform.roles.view").platform();
    a.post("/saas/platform-roles", create_role).perm("platform.roles.manage").platform();
    a.patch("/saas/platform-roles/{id}", update_role).perm("platform.roles.manage").platform();
}

}  // namespace orv::operator_area
