// Which members of a tenant hold a permission key (their effective keys), for producers that
// notify "everyone who may do X".
#include "core/permissions.hpp"
#include "notifications/notifications.hpp"

#include <algorithm>
#include <map>

namespace orv::notifications {

namespace {

// Malformed JSON and anything but an array give an empty list instead of an exception, and
// elements that are not strings are skipped: `["a", 3, "b"]` yields a and b.
std::vector<std::string> json_list(const std::string& text) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_array()) return out;
    for (auto& e : v.as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
}

// The permissions_all flag wins over the stored list, which is not even parsed then. An unknown
// tenant gets the empty set.
std::vector<std::string> tenant_set(svc::Tx& tx, const std::string& tenant) {
    auto t = tx.query_one("SELECT permissions_all, permissions FROM tenants WHERE id = ?", {tenant});
    if (!t) return {};
    return t->boolean(0) ? svc::perm::normalise_tenant_set(svc::perm::tenant_keys(), true)
                         : svc::perm::normalise_tenant_set(json_list(t->str(1)), true);
}

// Role keys are never matched directly: they first go through tenant_effective with the tenant's
// set and the admin flag, so both public functions decide by the same rule.
bool holds(const std::vector<std::string>& role_keys, const std::vector<std::string>& T, bool admin,
           std::string_view key) {
    auto keys = svc::perm::tenant_effective(role_keys, T, admin);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

bool member_has_key(svc::Tx& tx, const std::string& tenant, const std::string& user_id, std::string_view key) {
    auto m = tx.query_one("SELECT is_admin FROM memberships WHERE tenant_id = ? AND user_id = ?", {tenant, user_id});
    // Without a membership row the answer is no, whatever roles are still assigned.
    if (!m) return false;
    std::vector<std::string> role_keys;
    for (auto& r : tx.query("SELECT tr.permissions FROM member_roles mr JOIN tenant_roles tr ON tr.id = mr.role_id "
                            "WHERE mr.tenant_id = ? AND mr.user_id = ? AND tr.enabled = 1",
                            {tenant, user_id}))
        for (auto& k : json_list(r.str(0))) role_keys.push_back(k);
    return holds(role_keys, tenant_set(tx, tenant), m->boolean(0), key);
}

std::vector<std::string> members_with_key(svc::Tx& tx, const std::string& tenant, std::string_view key) {
    const auto T = tenant_set(tx, tenant);
    // A key outside the tenant's set returns nobody before any membership is read.
    if (std::find(T.begin(), T.end(), key) == T.end()) return {};
    // One query collects the role keys of all users, which spares a query per member below.
    std::map<std::string, std::vector<std::string>> role_keys;
    for (auto& r : tx.query("SELECT mr.user_id, tr.permissions FROM member_roles mr JOIN tenant_roles tr ON tr.id = "
                            "mr.role_id WHERE mr.tenant_id = ? AND tr.enabled = 1",
                            {tenant}))
        for (auto& k : json_list(r.str(1))) role_keys[r.str(0)].push_back(k);
    std::vector<std::string> out;
    // Members without an enabled role get an empty key list from the map's operator[], so an admin
    // with no roles is still evaluated.
    for (auto& m : tx.query("SELECT m.user_id, m.is_admin FROM memberships m JOIN users u ON u.id = m.user_id "
                            "WHERE m.tenant_id = ? AND u.enabled = 1 ORDER BY m.user_id",
                            {tenant}))
        if (holds(role_keys[m.str(0)], T, m.boolean(1), key)) out.push_back(m.str(0));
    return out;
}

}  // namespace orv::notifications
