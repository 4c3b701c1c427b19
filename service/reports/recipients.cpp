// Who may receive a scope's reports (the options of the subscription dialog) and who receives
// one sending: resolved at send time, so disabled users and former members are left out.
#include "notifications/notifications.hpp"
#include "reports/reports.hpp"

#include <algorithm>
#include <set>

namespace orv::reports {

namespace {

// Lists the roles and users a scope can pick as report recipients, and turns a selection of their
// ids into actual people. One query for a tenant's members and one for platform users feed both
// the options and the sending, so the two share the same filter and order. Both queries return id,
// shown name and admin flag in that column order, which the loops below read by index.
const char* const kTenantMembers =
    "SELECT u.id, CASE WHEN u.display_name <> '' THEN u.display_name ELSE u.username END, m.is_admin "
    "FROM memberships m JOIN users u ON u.id = m.user_id WHERE m.tenant_id = ? AND u.enabled = 1 "
    "ORDER BY m.is_admin DESC, m.created_at, u.id";
// EXISTS instead of a join keeps a user with several platform roles to one row; with a join,
// resolve_recipients would add that user several times.
const char* const kPlatformUsers =
    "SELECT u.id, CASE WHEN u.display_name <> '' THEN u.display_name ELSE u.username END, u.is_super_admin "
    "FROM users u WHERE u.enabled = 1 AND (u.is_super_admin = 1 OR u.kind IN ('super_admin', 'platform_user') OR "
    "EXISTS (SELECT 1 FROM user_platform_roles ur WHERE ur.user_id = u.id)) "
    "ORDER BY u.is_super_admin DESC, u.created_at, u.id";

}  // namespace

// The first entry is a fixed id, not a table row. It stands for the users whose admin flag is set,
// and resolve_recipients looks for the same literal, so the two must change together.
std::vector<Option> role_options(svc::Tx& tx, const Scope& s) {
    std::vector<Option> out;
    if (s.platform()) {
        out.push_back({"super_admin", "超级管理员"});
        // The role with this key is left out because the fixed entry above already offers it.
        for (auto& r : tx.query("SELECT id, name FROM platform_roles WHERE enabled = 1 AND role_key <> 'super_admin' "
                                "ORDER BY created_at, id"))
            out.push_back({r.str(0), r.str(1)});
    } else {
        out.push_back({"tenant_admin", "管理员"});
        for (auto& r : tx.query("SELECT id, name FROM tenant_roles WHERE tenant_id = ? AND enabled = 1 "
                                "ORDER BY sort_order, created_at, id",
                                {s.tenant_id}))
            out.push_back({r.str(0), r.str(1)});
    }
    return out;
}

std::vector<Option> user_options(svc::Tx& tx, const Scope& s) {
    std::vector<Option> out;
    auto rows = s.platform() ? tx.query(kPlatformUsers) : tx.query(kTenantMembers, {s.tenant_id});
    for (auto& r : rows) out.push_back({r.str(0), r.str(1)});
    return out;
}

std::vector<Recipient> resolve_recipients(svc::Tx& tx, const Scope& s, const std::vector<std::string>& role_ids,
                                          const std::vector<std::string>& user_ids) {
    std::set<std::string> chosen(user_ids.begin(), user_ids.end());
    std::set<std::string> roles(role_ids.begin(), role_ids.end());
    // Users holding a selected role that is still enabled. Being in this set is not enough to
    // receive: the loop over the scope's enabled users below has the last word.
    std::set<std::string> in_role;
    if (s.platform()) {
        for (auto& r : tx.query("SELECT ur.user_id, r.id, r.role_key FROM user_platform_roles ur JOIN platform_roles r "
                                "ON r.id = ur.role_id WHERE r.enabled = 1"))
            if (roles.count(r.str(1))) in_role.insert(r.str(0));
    } else {
        for (auto& r : tx.query("SELECT mr.user_id, mr.role_id FROM member_roles mr JOIN tenant_roles tr ON tr.id = "
                                "mr.role_id WHERE mr.tenant_id = ? AND tr.enabled = 1",
                                {s.tenant_id}))
            if (roles.count(r.str(1))) in_role.insert(r.str(0));
    }
    const bool admins = roles.count(s.platform() ? "super_admin" : "tenant_admin") > 0;
    std::vector<Recipient> out;
    auto rows = s.platform() ? tx.query(kPlatformUsers) : tx.query(kTenantMembers, {s.tenant_id});
    // Walking the users rather than the selection drops ids that are no longer eligible, and a
    // user matched by both role and id is still added once. An empty selection gives an empty
    // list.
    for (auto& r : rows) {
        const std::string id = r.str(0);
        if (chosen.count(id) || in_role.count(id) || (admins && r.boolean(2)))
            out.push_back({id, r.str(1), s.platform() || user_sees_cost(tx, s, id)});
    }
    return out;
}

bool user_sees_cost(svc::Tx& tx, const Scope& s, const std::string& user_id) {
    return s.platform() || notifications::member_has_key(tx, s.tenant_id, user_id, "account.cost");
}

}  // namespace orv::reports
