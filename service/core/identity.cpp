// Sessions, identity computation and workspace options.
#include "core/internal.hpp"
#include "core/permissions.hpp"
#include "core/tenant_state.hpp"

#include <algorithm>

namespace orv::svc {

namespace {

// Text that is not a JSON array gives an empty list, and elements that are not strings are
// skipped: ["a",1,"b"] gives a and b. An unreadable permissions column therefore grants nothing.
std::vector<std::string> json_keys(const std::string& text) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_array()) return out;
    for (const auto& e : v.as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
}

// The entries of keys and names match by index, one pair per role. perms is a plain concatenation,
// so a key granted by two roles appears twice.
struct PlatformRoles {
    std::vector<std::string> keys;   // role keys
    std::vector<std::string> names;  // role names
    std::vector<std::string> perms;  // union of permission keys
};

// Disabled roles are left out here, so they count neither for permissions nor for the test whether
// the user has a platform role at all. The order by creation keeps the joined role names stable.
PlatformRoles platform_roles_of(Tx& tx, const std::string& user_id) {
    PlatformRoles pr;
    for (auto& r : tx.query("SELECT r.role_key, r.name, r.permissions FROM user_platform_roles ur "
                            "JOIN platform_roles r ON r.id = ur.role_id WHERE ur.user_id = ? AND r.enabled = 1 "
                            "ORDER BY r.created_at, r.id",
                            {user_id})) {
        pr.keys.push_back(r.str(0));
        pr.names.push_back(r.str(1));
        for (auto& k : json_keys(r.str(2))) pr.perms.push_back(k);
    }
    return pr;
}

// The "all" flag wins over the stored list, which is then not read. The column numbers refer to
// the caller's SELECT and must change with it.
std::vector<std::string> tenant_set(const Row& tenant_row, std::size_t all_col, std::size_t perms_col) {
    if (tenant_row.boolean(all_col)) return perm::normalise_tenant_set(perm::tenant_keys(), true);
    return perm::normalise_tenant_set(json_keys(tenant_row.str(perms_col)), true);
}

// Only the exact text "true" counts; a missing setting is false.
bool truthy_setting(Tx& tx, const char* key) {
    auto r = tx.query_one("SELECT value FROM settings WHERE key = ?", {key});
    return r && r->str(0) == "true";
}

}  // namespace

long long identity_epoch(Tx& tx) {
    auto r = tx.query_one("SELECT value FROM counters WHERE name = 'identity_epoch'");
    return r ? r->i64(0) : 0;
}

// One query reads the session together with the identity epoch, so the caller can compare a cached
// identity without a second lookup. The join needs the identity_epoch counter row: without it no
// session is found. epoch is written only when a session is returned.
std::optional<SessionData> load_session(Tx& tx, const std::string& id_hash, long long& epoch) {
    auto r = tx.query_one(
        "SELECT s.id, s.user_id, s.workspace, s.tenant_id, s.actor_id, s.last_seen_at, s.expires_at, c.value "
        "FROM sessions s, counters c WHERE s.id = ? AND c.name = 'identity_epoch'",
        {id_hash});
    if (!r) return std::nullopt;
    SessionData s{r->str(0), r->str(1), r->str(2), r->str(3), r->str(4), r->str(5), r->str(6)};
    // This compares text, so it is right only while expires_at has the same format as now_iso(). A
    // session whose expiry equals the current time has already ended.
    if (s.expires_at <= now_iso()) return std::nullopt;
    epoch = r->i64(7);
    return s;
}

std::vector<WorkspaceOption> workspace_options(Tx& tx, const std::string& user_id) {
    std::vector<WorkspaceOption> out;
    auto u = tx.query_one("SELECT is_super_admin, kind FROM users WHERE id = ?", {user_id});
    if (!u) return out;
    bool super = u->boolean(0);
    auto pr = platform_roles_of(tx, user_id);
    auto pperms = perm::platform_effective(pr.perms, super);
    // A platform account keeps its workspace without a role (it then sees the no-access page).
    if (super || !pr.keys.empty() || u->str(1) == "platform_user") {
        std::string role = super ? "超级管理员" : "";
        // Role names are joined in order, so roles A and B show as "A、B"; with no enabled role the
        // label falls back to the general user name below.
        if (!super) {
            for (std::size_t i = 0; i < pr.names.size(); ++i) role += (i ? "、" : "") + pr.names[i];
        }
        out.push_back({"platform", "", "平台", role.empty() ? "用户" : role, "平台管理", "normal", user_id});
    }
    // Tenants listed through a membership are remembered, so the operator pass below does not
    // offer them a second time with another actor.
    std::vector<std::string> seen;
    for (auto& r : tx.query("SELECT t.id, t.name, t.mode, m.is_admin, m.actor_id FROM memberships m "
                            "JOIN tenants t ON t.id = m.tenant_id WHERE m.user_id = ? AND " +
                                std::string(kTenantLiveSql) + " ORDER BY t.created_at, t.id",
                            {user_id})) {
        std::string role;
        // An administrator is labelled as such without looking up the member's other roles.
        if (r.boolean(3)) {
            role = "管理员";
        } else {
            for (auto& rr :
                 tx.query("SELECT tr.name FROM member_roles mr JOIN tenant_roles tr ON tr.id = mr.role_id "
                          "WHERE mr.tenant_id = ? AND mr.user_id = ? AND tr.enabled = 1 ORDER BY tr.created_at",
                          {r.str(0), user_id}))
                role += (role.empty() ? "" : "、") + rr.str(0);
            if (role.empty()) role = "普通用户";
        }
        std::string mode = r.str(2) == "maintenance" ? "maintenance" : "normal";
        out.push_back({"tenant", r.str(0), r.str(1), role, r.str(1), mode, r.str(4)});
        seen.push_back(r.str(0));
    }
    // Holders of this permission are offered every remaining live tenant, not just those they
    // belong to.
    if (std::find(pperms.begin(), pperms.end(), "platform.tenant.enter") != pperms.end()) {
        for (auto& r : tx.query("SELECT t.id, t.name, t.mode FROM tenants t WHERE " + std::string(kTenantLiveSql) +
                                " ORDER BY t.created_at, t.id")) {
            if (std::find(seen.begin(), seen.end(), r.str(0)) != seen.end()) continue;
            std::string mode = r.str(2) == "maintenance" ? "maintenance" : "normal";
            // The actor id must match the one compute_identity builds for an operator: user u1
            // acts as "op-u1" in both places.
            out.push_back({"tenant", r.str(0), r.str(1), "平台运维", r.str(1), mode, "op-" + user_id});
        }
    }
    return out;
}

// Rebuilds the identity from the database; the session supplies only the user, the workspace, the
// tenant and a fallback actor id. A refusal is reported through user_enabled and
// workspace_allowed, not by an exception or a null result, so callers must check both flags before
// relying on the rest.
std::shared_ptr<const IdentityState> compute_identity(Tx& tx, const SessionData& s) {
    auto st = std::make_shared<IdentityState>();
    Identity& id = st->identity;
    auto u = tx.query_one(
        "SELECT id, username, display_name, avatar, enabled, must_change_credentials, is_super_admin, kind "
        "FROM users WHERE id = ?",
        {s.user_id});
    if (!u) {
        st->user_enabled = false;
        st->workspace_allowed = false;
        return st;
    }
    id.user_id = u->str(0);
    id.username = u->str(1);
    id.display_name = u->str(2);
    id.avatar = u->str(3);
    st->user_enabled = u->boolean(4);
    id.must_change_credentials = u->boolean(5);
    id.is_super_admin = u->boolean(6);
    // Any workspace value other than "tenant" is treated as the platform.
    id.workspace = s.workspace == "tenant" ? "tenant" : "platform";
    auto pr = platform_roles_of(tx, id.user_id);
    auto pperms = perm::platform_effective(pr.perms, id.is_super_admin);
    auto opts = workspace_options(tx, id.user_id);
    int usable = 0;
    // Workspaces in maintenance do not count. With the platform, one normal tenant and one in
    // maintenance, usable is 2 and both flags are true. With the platform alone, only the
    // tenant-enter permission makes switching possible, and there is still no choice to offer.
    for (auto& o : opts)
        if (o.mode != "maintenance") ++usable;
    bool may_enter = std::find(pperms.begin(), pperms.end(), "platform.tenant.enter") != pperms.end();
    id.can_switch_workspace = usable > 1 || may_enter;
    id.has_workspace_choice = usable > 1;
    std::string kind = u->str(7);
    // The order decides: a super administrator comes first, then a platform account or enabled
    // platform role, and only then the tenant kinds. A tenant_admin account with a platform role
    // is therefore a platform_user.
    if (id.is_super_admin) {
        id.user_role = "super_admin";
    } else if (kind == "platform_user" || !pr.keys.empty()) {
        id.user_role = "platform_user";
    } else {
        id.user_role = kind == "tenant_admin" ? "tenant_admin" : "employee";
    }

    if (id.workspace == "platform") {
        st->workspace_allowed = id.is_super_admin || id.user_role == "platform_user";
        id.actor_id = id.user_id;
        id.permissions = pperms;
        if (id.is_super_admin) {
            id.roles = {"super_admin"};
            id.role_names = {"超级管理员"};
        } else {
            id.roles = pr.keys;
            id.role_names = pr.names;
        }
        // Read only for the platform workspace; the tenant branch does not look at this setting.
        id.catalog_locked = truthy_setting(tx, "catalog_locked");
        return st;
    }

    // tenant workspace
    id.tenant_id = s.tenant_id;
    auto t = tx.query_one(
        "SELECT id, code, name, enabled, mode, permissions_all, permissions, company_name, "
        "company_short_name, company_logo, company_contact, company_phone, company_address, "
        "company_intro, deleted_at, purge_state FROM tenants WHERE id = ?",
        {s.tenant_id});
    auto m = tx.query_one("SELECT is_admin, actor_id FROM memberships WHERE user_id = ? AND tenant_id = ?",
                          {id.user_id, s.tenant_id});
    // The tenant row is gone. The actor from the session is kept where there is one, so the
    // identity still names somebody, but the workspace is refused.
    if (!t) {
        st->workspace_allowed = false;
        id.actor_id = s.actor_id.empty() ? id.user_id : s.actor_id;
        return st;
    }
    id.tenant_code = t->str(1);
    id.tenant_name = t->str(2);
    json::object company;
    company["name"] = t->str(7);
    company["shortName"] = t->str(8);
    company["logo"] = t->str(9);
    company["contact"] = t->str(10);
    company["phone"] = t->str(11);
    company["address"] = t->str(12);
    company["intro"] = t->str(13);
    id.company = std::move(company);
    // A tenant is usable only when it is enabled, out of maintenance, not deleted and without a
    // purge state. The indexes follow the SELECT above, so a column added in the middle shifts
    // them.
    bool tenant_ok = t->boolean(3) && t->str(4) != "maintenance" && t->null(14) && t->str(15).empty();
    auto T = tenant_set(*t, 5, 6);
    id.tenant_permissions = T;
    if (m) {
        id.is_admin = m->boolean(0);
        id.actor_id = m->str(1);
        st->workspace_allowed = tenant_ok;
    } else {
        // An operator who entered the tenant with platform.tenant.enter acts as its administrator.
        id.is_admin = true;
        id.actor_id = "op-" + id.user_id;
        // is_admin is set above for anyone without a membership, so this flag is what keeps out a
        // user who lacks the enter permission. The permissions below are computed even when it is
        // false.
        st->workspace_allowed = tenant_ok && may_enter;
    }
    std::vector<std::string> role_perms;
    if (id.is_admin) {
        id.roles.push_back("tenant_admin");
        id.role_names.push_back(m ? "管理员" : "平台运维");
    }
    // Enabled roles are added after the administrator entry, with key and name pushed together so
    // both lists stay aligned.
    for (auto& r :
         tx.query("SELECT tr.role_key, tr.name, tr.permissions FROM member_roles mr "
                  "JOIN tenant_roles tr ON tr.id = mr.role_id "
                  "WHERE mr.tenant_id = ? AND mr.user_id = ? AND tr.enabled = 1 ORDER BY tr.created_at, tr.id",
                  {s.tenant_id, id.user_id})) {
        id.roles.push_back(r.str(0));
        id.role_names.push_back(r.str(1));
        for (auto& k : json_keys(r.str(2))) role_perms.push_back(k);
    }
    // The tenant's own set goes in beside the role permissions and the administrator flag, so a
    // change to the tenant's set needs a new identity, not just a change of roles.
    id.permissions = perm::tenant_effective(role_perms, T, id.is_admin);
    // can_edit compares creators with actor_id, so a membership without an actor falls back to the
    // user id.
    if (id.actor_id.empty()) id.actor_id = id.user_id;
    return st;
}

json::object identity_json(const Identity& id) {
    json::object o;
    auto arr = [](const std::vector<std::string>& v) {
        json::array a;
        for (auto& s : v) a.emplace_back(s);
        return a;
    };
    o["username"] = id.username;
    o["displayName"] = id.display_name;
    o["avatar"] = id.avatar;
    o["userId"] = id.user_id;
    o["actorId"] = id.actor_id;
    o["isAdmin"] = id.is_admin;
    o["isSuperAdmin"] = id.is_super_admin;
    o["roles"] = arr(id.roles);
    o["roleNames"] = arr(id.role_names);
    o["permissions"] = arr(id.permissions);
    o["workspace"] = id.workspace;
    o["canSwitchWorkspace"] = id.can_switch_workspace;
    o["hasWorkspaceChoice"] = id.has_workspace_choice;
    o["mustChangeCredentials"] = id.must_change_credentials;
    o["catalogLocked"] = id.catalog_locked;
    o["tenantId"] = id.tenant_id;
    o["tenantName"] = id.tenant_name;
    o["tenantCode"] = id.tenant_code;
    o["userRole"] = id.user_role;
    if (id.workspace == "tenant") {
        o["tenantPermissions"] = arr(id.tenant_permissions);
        o["company"] = id.company;
    } else {
        // The platform answer carries the same fields with empty values, so a reader finds the
        // same shape in both workspaces.
        o["tenantPermissions"] = json::array();
        json::object company;
        for (const char* k : {"name", "shortName", "logo", "contact", "phone", "address", "intro"}) company[k] = "";
        o["company"] = std::move(company);
    }
    return o;
}

std::string IdentityState::me_json() const {
    // The state is shared between requests through the cache, so call_once lets concurrent callers
    // build the text once. The identity must not change after the first call, or the stored text
    // would no longer match it.
    std::call_once(me_once_, [&] { me_json_ = json::serialize(identity_json(identity)); });
    return me_json_;
}

// ------------------------------------------------------------------ Identity::can

bool Identity::can(std::string_view key) const {
    // The decision is left to has_permission, which also gets the catalogue lock and the
    // workspace; searching the permissions list directly would miss these.
    perm::Subject s;
    s.workspace = workspace;
    s.is_super_admin = is_super_admin;
    s.catalog_locked = catalog_locked;
    s.is_admin = is_admin;
    s.permissions = permissions;
    s.roles = roles;
    s.username = username;
    s.actor_id = actor_id;
    return perm::has_permission(s, key);
}

bool Identity::can_edit(std::string_view created_by, std::string_view key) const {
    // The permission is required even of an administrator. Others may edit only what their own
    // actor created, and an empty creator matches nobody, not even an empty actor_id.
    return can(key) && (is_admin || (!created_by.empty() && created_by == actor_id));
}

// ------------------------------------------------------------------ cache

std::optional<IdentityCache::Entry> IdentityCache::fresh(const std::string& id_hash) {
    // Readers share the lock, and the entry is returned as a copy, so it stays valid after the
    // lock is released. The age is not renewed here, because nothing was confirmed.
    std::shared_lock lk(mu);
    auto it = map.find(id_hash);
    if (it == map.end()) return std::nullopt;
    const auto& e = it->second;
    if (e.local_epoch != local_epoch.load() || std::chrono::steady_clock::now() - e.at > std::chrono::seconds(1))
        return std::nullopt;
    return e;
}

// Expects a session and epoch just read from the database. It takes the exclusive lock because a
// hit rewrites the entry; a mismatch returns null and leaves the old entry for put to replace.
std::shared_ptr<const IdentityState> IdentityCache::get(const SessionData& s, long long epoch) {
    std::lock_guard lk(mu);
    auto it = map.find(s.id_hash);
    if (it == map.end()) return nullptr;
    auto& e = it->second;
    // The 30 seconds run from the last confirmation, not from the computation: an entry confirmed
    // at 0 s and 20 s is still accepted at 45 s. Changes to roles are therefore noticed through
    // the epochs, not through age.
    if (e.epoch != epoch || e.local_epoch != local_epoch.load() || e.session.workspace != s.workspace ||
        e.session.tenant_id != s.tenant_id || e.session.user_id != s.user_id ||
        std::chrono::steady_clock::now() - e.at > std::chrono::seconds(30))
        return nullptr;
    // confirmed against the database again
    e.session = s;
    // Restarts the one-second window in which fresh() answers without the database.
    e.at = std::chrono::steady_clock::now();
    return e.state;
}

void IdentityCache::put(const SessionData& s, long long epoch, std::shared_ptr<const IdentityState> st) {
    std::lock_guard lk(mu);
    // Keeps memory bounded without tracking use: the map reaches 50001 entries at most, and the
    // next put empties it first. Cleared sessions are simply computed again.
    if (map.size() > 50000) map.clear();
    map[s.id_hash] = Entry{epoch, local_epoch.load(), s, std::chrono::steady_clock::now(), std::move(st)};
}

// Removes one session at once. flush() by contrast only raises local_epoch, which makes all older
// entries fail the checks while they stay in the map.
void IdentityCache::drop(const std::string& id_hash) {
    std::lock_guard lk(mu);
    map.erase(id_hash);
}

}  // namespace orv::svc
