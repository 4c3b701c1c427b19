// Tenant permission sets: the operator edits what a tenant has opened (T) and
// the set that administrators of tenants registered later start with. Both
// are edited with the tenant catalogue; the basic capabilities are never
// stored, administrators always receive them from the engine.
#include "core/permissions.hpp"
#include "core/rows.hpp"
#include "core/tenants.hpp"
#include "organisation/organisation.hpp"

#include <fmt/format.h>

namespace orv::organisation {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;

namespace {

struct PermissionSet {
    std::vector<std::string> permissions;
    static svc::Rules body_rules() { return {{"permissions", {.label = "权限"}}}; }
};
BOOST_DESCRIBE_STRUCT(PermissionSet, (), (permissions))

// Refuses a key the vocabulary does not know, then normalises without the
// basic capabilities (they come from the engine).
std::vector<std::string> checked_set(const std::vector<std::string>& keys) {
    for (const auto& k : keys)
        if (!svc::perm::is_tenant_key(k)) bad_request(fmt::format("未知的权限项：{}", k), "UNKNOWN_PERMISSION");
    return svc::perm::normalise_tenant_set(keys, true);
}

void require_super_admin(Ctx& c) {
    if (!c.identity().is_super_admin) svc::forbidden("仅超级管理员可以修改租户管理员默认权限");
}

Reply tenant_permission_catalogue(Ctx& c) {
    json::object o;
    o["catalog"] = svc::perm::catalogue_json(svc::perm::full_tenant_catalogue(true));
    return o;
}

Reply put_tenant_permissions(Ctx& c) {
    auto b = c.read<PermissionSet>();
    auto keys = checked_set(b.permissions);
    auto& tx = c.tx();
    auto t = tx.query_one("SELECT name, code FROM tenants WHERE id = ? AND deleted_at IS NULL AND purge_state = ''",
                          {c.param("id")});
    if (!t) svc::not_found("租户不存在");
    svc::update_row(tx, "tenants", {{"id", c.param("id")}},
                    {{"permissions", json::serialize(json::value_from(keys))}, {"permissions_all", false}},
                    "租户不存在");
    c.invalidate_identities();
    c.oplog(fmt::format("修改租户功能权限 {}（{}）", t->str(0), t->str(1)));
    return Reply::no_content();
}

Reply get_admin_defaults(Ctx& c) {
    require_super_admin(c);
    json::object o;
    o["catalog"] = svc::perm::catalogue_json(svc::perm::full_tenant_catalogue(true));
    o["permissions"] = json::value_from(svc::tenant_admin_defaults(c.tx()));
    return o;
}

Reply put_admin_defaults(Ctx& c) {
    require_super_admin(c);
    auto b = c.read<PermissionSet>();
    auto keys = checked_set(b.permissions);
    c.tx().exec(
        "INSERT INTO settings (key, value) VALUES ('tenant_admin_defaults', ?) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        {json::serialize(json::value_from(keys))});
    c.oplog("修改租户管理员默认权限");
    return Reply::no_content();
}

}  // namespace

void register_permission_sets(svc::Area& a) {
    a.get("/saas/tenant-permissions", tenant_permission_catalogue).perm("platform.tenants.manage").platform();
    a.put("/saas/tenants/{id}/permissions", put_tenant_permissions).perm("platform.tenants.manage").platform();
    a.get("/saas/tenant-admin-defaults", get_admin_defaults).platform();
    a.put("/saas/tenant-admin-defaults", put_admin_defaults).platform();
}

}  // namespace orv::organisation
