// User administration: every sign-in account of the system in one list for the
// operator, with what the caller may do to each (flags), and the writes those
// flags allow. Nobody grants, edits or resets beyond what they hold: A is the
// actor's effective platform keys, K(u) the keys of u's platform roles with
// their implications, and a target is editable only when K(u) ⊆ A.
//
// From a tenant workspace the list shows the tenant's administrator accounts
// and platform members only (employees are on the organisation page), and the
// password reset reaches the tenant's own employees only.
#include "core/attempts.hpp"
#include "core/contract.gen.hpp"
#include "core/crypto.hpp"
#include "core/permissions.hpp"
#include "core/rows.hpp"
#include "organisation/organisation.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

namespace orv::organisation {

using svc::bad_request;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

// Lists sign-in accounts and carries out the permitted changes to them. Requests enter through the
// handlers bound in register_users; most of them turn the caller into an Actor and load accounts,
// roles, tenants and memberships into a Directory, from which both the JSON records and the
// permission decisions are worked out. The same predicates that fill the flags of the list guard
// the edit and reset handlers, so a change to one moves both. Writes check the body against that
// state, replace role and membership rows as whole sets, and then store the user row. The list
// answer is shared between requests through a mutex-guarded cache keyed by caller and data
// version.
const std::regex kUsernameRe("^[A-Za-z][A-Za-z0-9_.-]{3,31}$");
// Stands in a membership's roleId for the administrator position. It is stored as is_admin on the
// membership, never as a member_roles row, so it needs no lookup in tenant_roles.
constexpr const char* kAdminRole = "tenant_admin";
// The kinds create_user accepts. super_admin is missing on purpose of the check: read_directory
// reports that kind, but a request naming it is refused.
const std::vector<std::string> kKinds{"tenant_admin", "employee", "platform_user"};

// Tolerant reader for the permissions column: text that does not parse, or is not an array, gives
// an empty list, and elements that are not strings are skipped. ["a", 1, "b"] yields a and b.
std::vector<std::string> json_keys(const std::string& text) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_array()) return out;
    for (const auto& e : v.as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
}

bool has(const std::vector<std::string>& v, std::string_view k) { return std::find(v.begin(), v.end(), k) != v.end(); }

// An empty `keys` is a subset of anything, so an account without platform roles passes this test
// for any actor. With `of` = {a, b}, {a} passes and {a, c} fails.
bool subset(const std::vector<std::string>& keys, const std::vector<std::string>& of) {
    return std::all_of(keys.begin(), keys.end(), [&](const std::string& k) { return has(of, k); });
}

// ---- the actor

struct Actor {
    std::string id;
    std::vector<std::string> keys;  // A
    bool can(std::string_view k) const { return has(keys, k); }
};

// A super administrator gets the full platform key list whatever its own permissions say. For
// others the implications are applied here, so that A and K(u) are expanded the same way before
// subset compares them literally.
Actor actor_of(Ctx& c) {
    const auto& me = c.identity();
    Actor a;
    a.id = me.user_id;
    a.keys = me.is_super_admin ? svc::perm::platform_keys() : svc::perm::apply_platform_implications(me.permissions);
    return a;
}

// ---- what the list knows of every account

struct Membership {
    std::string tenant_id;
    bool is_admin = false;
};

struct Account {
    // `kind` is not simply the stored column: read_directory overrides it for super administrators
    // and for employees who hold a platform role. Code that decides by kind must use this value,
    // not a fresh read of users.kind.
    std::string id, username, display_name, avatar, kind;
    bool enabled = true;
    std::vector<std::string> platform_roles, platform_role_names;
    std::vector<std::string> platform_keys;  // K(u), with implications
    std::vector<Membership> memberships;
};

struct Directory {
    std::vector<Account> accounts;  // oldest first
    std::map<std::string, std::string> tenant_names;
    std::vector<std::pair<std::string, std::string>> tenants;  // creation order
    std::set<std::string> tenants_with_admin;                  // an enabled administrator account
    // The ids keep the order of the tenant's role list, which record relies on when it shows the
    // first one as the membership's role.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> member_roles;  // (tenant, user) -> ids
    std::map<std::string, std::pair<std::string, bool>> tenant_roles;                      // id -> (name, enabled)
};

// An empty only_user loads every account. Otherwise the filter applies to `accounts` and what
// hangs on them, while tenants, tenants_with_admin, member_roles and tenant_roles are still read
// in full, so a single-user Directory answers questions about those too. An unknown id leaves
// `accounts` empty instead of failing.
Directory read_directory(Tx& tx, const std::string& only_user = "") {
    Directory d;
    // Maps a user id to its index in d.accounts. An index stays valid while the vector grows,
    // where a pointer or reference taken during the loop could dangle.
    std::map<std::string, std::size_t> at;
    std::string where = only_user.empty() ? "" : " WHERE id = ?";
    std::vector<svc::Param> p;
    if (!only_user.empty()) p.emplace_back(only_user);
    for (auto& r : tx.query("SELECT id, username, display_name, avatar, kind, enabled, is_super_admin FROM users" +
                                where + " ORDER BY created_at, id",
                            p)) {
        // The initialisers follow Account's field order, not the column order: is_super_admin
        // (column 6) replaces the kind, and enabled (column 5) comes last.
        Account a{r.str(0), r.str(1), r.str(2), r.str(3), r.boolean(6) ? "super_admin" : r.str(4), r.boolean(5)};
        at[a.id] = d.accounts.size();
        d.accounts.push_back(std::move(a));
    }
    std::map<std::string, std::vector<std::string>> raw_keys;
    // The role's enabled column is not consulted, so the keys of a disabled role that is still
    // assigned count towards K(u).
    for (auto& r : tx.query("SELECT ur.user_id, r.id, r.name, r.permissions FROM user_platform_roles ur "
                            "JOIN platform_roles r ON r.id = ur.role_id ORDER BY r.created_at, r.id")) {
        auto it = at.find(r.str(0));
        // With only_user set, the query still returns the assignments of other users; they are
        // dropped here.
        if (it == at.end()) continue;
        auto& a = d.accounts[it->second];
        a.platform_roles.push_back(r.str(1));
        a.platform_role_names.push_back(r.str(2));
        for (auto& k : json_keys(r.str(3))) raw_keys[a.id].push_back(k);
    }
    for (auto& a : d.accounts) {
        // Implications are applied once to the union of the keys from the account's roles. An
        // account with no roles gets an empty input from the map's operator[].
        a.platform_keys = svc::perm::apply_platform_implications(raw_keys[a.id]);
        // An employee holding a platform role is treated as a platform account from here on. This
        // must follow the loop that fills platform_roles, and it affects the flags, the record and
        // which role table an edit writes.
        if (a.kind == "employee" && !a.platform_roles.empty()) a.kind = "platform_user";
    }
    for (auto& r : tx.query("SELECT id, name FROM tenants ORDER BY created_at, id")) {
        d.tenant_names[r.str(0)] = r.str(1);
        d.tenants.emplace_back(r.str(0), r.str(1));
    }
    for (auto& r : tx.query("SELECT m.user_id, m.tenant_id, m.is_admin, u.enabled FROM memberships m "
                            "JOIN users u ON u.id = m.user_id ORDER BY m.created_at")) {
        // Taken before the lookup in `at`, so administrators outside the only_user filter still
        // count. The condition, an administrator membership of an enabled user, is the one
        // create_user tests in SQL before adding an employee; keep the two in step.
        if (r.boolean(2) && r.boolean(3)) d.tenants_with_admin.insert(r.str(1));
        auto it = at.find(r.str(0));
        if (it != at.end()) d.accounts[it->second].memberships.push_back({r.str(1), r.boolean(2)});
    }
    // The join supplies the sort order and also leaves out assignments whose tenant role no longer
    // exists.
    for (auto& r : tx.query("SELECT mr.tenant_id, mr.user_id, mr.role_id FROM member_roles mr "
                            "JOIN tenant_roles tr ON tr.id = mr.role_id ORDER BY tr.sort_order, tr.created_at, tr.id"))
        d.member_roles[{r.str(0), r.str(1)}].push_back(r.str(2));
    for (auto& r : tx.query("SELECT id, name, enabled FROM tenant_roles"))
        d.tenant_roles[r.str(0)] = {r.str(1), r.boolean(2)};
    return d;
}

// ---- flags

bool can_edit(const Actor& A, const Account& u) {
    // Nobody edits a super administrator or their own account here, whatever keys they hold.
    if (!A.can("platform.users.manage") || u.kind == "super_admin" || u.id == A.id) return false;
    // Without this test, setting a new password on a stronger account would hand the actor its
    // keys. An actor with {a, b} may edit a holder of {a}, but not a holder of {a, c}.
    if (!subset(u.platform_keys, A.keys)) return false;
    // A tenant administrator's account needs the tenant key as well, because platform_keys says
    // nothing about the power it has inside its tenant.
    return u.kind != "tenant_admin" || A.can("platform.tenants.manage");
}

bool can_reset_password(const Actor& A, const Account& u) {
    // Same limits as can_edit but behind a key of its own, so an actor can be allowed to reset
    // passwords without being allowed to edit accounts.
    if (!A.can("platform.users.reset-password") || u.kind == "super_admin" || u.id == A.id) return false;
    if (!subset(u.platform_keys, A.keys)) return false;
    return u.kind != "tenant_admin" || A.can("platform.tenants.manage");
}

bool can_manage_membership(const Actor& A, const Account& u) {
    // Restricted to platform accounts: for tenant administrators and employees the membership is
    // part of what the account is, and update_user refuses to move them to another tenant.
    return can_edit(A, u) && u.kind == "platform_user" && A.can("platform.tenants.manage");
}

bool can_assign_membership(const Actor& A) {
    return A.can("platform.users.manage") && A.can("platform.tenants.manage");
}

// ---- the record

std::string role_name_of(const Directory& d, const std::string& id) {
    // Falls back to the id itself when the role is unknown, so the caller always has something to
    // show.
    auto it = d.tenant_roles.find(id);
    return it == d.tenant_roles.end() ? id : it->second.first;
}

// Has two shapes. With an empty scope_tenant it is the operator's view, with role ids and flags
// computed for A; a null A makes those flags false. With a scope_tenant it returns early, with
// role names for that tenant and the flags fixed to false.
json::object record(const Directory& d, const Account& u, const Actor* A, const std::string& scope_tenant) {
    json::object o;
    o["id"] = u.id;
    o["username"] = u.username;
    o["displayName"] = u.display_name;
    o["role"] = u.kind;
    json::array roles, names;
    std::string tenant_id;
    const Membership* own = nullptr;
    // Keeps the first membership, which is the earliest, since read_directory orders them by
    // created_at.
    for (const auto& m : u.memberships)
        if (!own) own = &m;
    if (u.kind == "platform_user") {
        for (auto& r : u.platform_roles) roles.emplace_back(r);
        for (auto& n : u.platform_role_names) names.emplace_back(n);
    } else if (u.kind == "employee" && own) {
        auto it = d.member_roles.find({own->tenant_id, u.id});
        if (it != d.member_roles.end())
            for (auto& r : it->second) {
                roles.emplace_back(r);
                names.emplace_back(role_name_of(d, r));
            }
    }
    // A platform account leaves tenantId empty even when it has a membership; that one is reported
    // under tenantMembership. update_user compares the body's tenantId by the same convention.
    if ((u.kind == "tenant_admin" || u.kind == "employee") && own) tenant_id = own->tenant_id;
    o["tenantId"] = tenant_id;
    auto tn = d.tenant_names.find(tenant_id);
    o["tenantName"] = tn == d.tenant_names.end() ? std::string() : tn->second;
    json::value membership = nullptr;
    std::string membership_role_name;
    // roleId takes the form MembershipBody expects: kAdminRole for an administrator, otherwise the
    // first tenant role, or an empty string when the member has none. A client can therefore send
    // the value back unchanged.
    if (u.kind == "platform_user" && own) {
        json::object m;
        m["tenantId"] = own->tenant_id;
        std::string role_id;
        if (own->is_admin) {
            role_id = kAdminRole;
            membership_role_name = "管理员";
        } else if (auto it = d.member_roles.find({own->tenant_id, u.id});
                   it != d.member_roles.end() && !it->second.empty()) {
            role_id = it->second.front();
            membership_role_name = role_name_of(d, role_id);
        }
        m["roleId"] = role_id;
        membership = std::move(m);
    }
    o["tenantMembership"] = std::move(membership);
    o["tenantRoleName"] = membership_role_name;
    o["enabled"] = u.enabled;
    if (!scope_tenant.empty()) {
        // the tenant's view: the member's role in this tenant, no flags
        json::array scoped;
        // Looks through the memberships for this tenant instead of using `own`, which may belong
        // to a different one.
        for (const auto& m : u.memberships)
            if (m.tenant_id == scope_tenant) {
                if (m.is_admin) {
                    scoped.emplace_back("管理员");
                } else if (auto it = d.member_roles.find({scope_tenant, u.id}); it != d.member_roles.end()) {
                    for (auto& r : it->second) scoped.emplace_back(role_name_of(d, r));
                }
            }
        o["roleNames"] = std::move(scoped);
        o["avatar"] = u.avatar;
        o["canEdit"] = false;
        o["canResetPassword"] = false;
        o["canManageMembership"] = false;
        return o;
    }
    o["roles"] = std::move(roles);
    o["roleNames"] = std::move(names);
    o["canEdit"] = A && can_edit(*A, u);
    o["canResetPassword"] = A && can_reset_password(*A, u);
    o["canManageMembership"] = A && can_manage_membership(*A, u);
    return o;
}

// Branches on the workspace. The tenant branch passes no actor to record, and its empty
// tenantOptions and canCreate = false keep the answer's outer shape the same as the operator's.
json::object build_list(Ctx& c) {
    auto& tx = c.tx();
    auto d = read_directory(tx);
    json::object out;
    json::array items;
    if (!c.identity().platform()) {
        // a tenant's administrator: its administrator accounts and platform members
        if (!c.identity().is_admin) svc::forbidden();
        const auto& tenant = c.identity().tenant_id;
        for (const auto& u : d.accounts) {
            bool member = false, admin = false;
            for (const auto& m : u.memberships)
                if (m.tenant_id == tenant) {
                    member = true;
                    admin = m.is_admin;
                }
            // Keeps a member who administers this tenant or has a platform account. A plain
            // employee is skipped, and so is an administrator of some other tenant who does not
            // belong to this one.
            if (!member || !(admin || u.kind == "platform_user")) continue;
            auto o = record(d, u, nullptr, tenant);
            // record returns before setting `roles` in the tenant view, so the field is added here
            // as an empty array.
            o["roles"] = json::array();
            items.push_back(std::move(o));
        }
        out["items"] = std::move(items);
        out["tenantOptions"] = json::array();
        out["canCreate"] = false;
        return out;
    }
    if (!c.can("platform.users.view")) svc::forbidden();
    auto A = actor_of(c);
    for (const auto& u : d.accounts) items.push_back(record(d, u, &A, ""));
    json::array options;
    for (const auto& [id, name] : d.tenants) {
        json::object t;
        t["id"] = id;
        t["name"] = name;
        t["canAssignMembership"] = can_assign_membership(A);
        t["canCreateAdmin"] = A.can("platform.users.manage") && A.can("platform.tenants.manage");
        // Needs no tenant key, unlike canCreateAdmin, but the tenant must already have an enabled
        // administrator. create_user enforces both conditions again when the account is actually
        // submitted.
        t["canCreateEmployee"] = A.can("platform.users.manage") && d.tenants_with_admin.count(id) > 0;
        options.push_back(std::move(t));
    }
    out["items"] = std::move(items);
    out["tenantOptions"] = std::move(options);
    out["canCreate"] = A.can("platform.users.manage");
    return out;
}

// The list is answered whole; its serialised answer is kept per actor (with the
// actor's effective keys, which decide every flag) and users data version.
struct ListCacheEntry {
    // Compared for equality only: an entry with any other version is ignored and then overwritten
    // under the same key.
    long long version;
    std::shared_ptr<const std::string> text;
};
// Guards list_cache. It is held for the lookup and for the insertion but not while the list is
// built, so a slow build does not hold up other callers; two misses at once may both build.
std::mutex list_cache_mu;
std::unordered_map<std::string, ListCacheEntry> list_cache;
// When the map reaches this size it is emptied completely before the next insertion, which bounds
// memory without tracking the age of entries. With 256 entries stored, the next miss leaves one.
constexpr std::size_t kListCacheEntries = 256;

Reply list_users(Ctx& c) {
    const auto& me = c.identity();
    // Everything about the caller that can change the answer has to be in this key, or one caller
    // could receive another's list. A decision in build_list or record that comes to depend on a
    // further identity field needs that field added here.
    std::string key =
        fmt::format("{}|{}|{}|{}|{}|", me.user_id, me.workspace, me.tenant_id, me.is_super_admin, me.is_admin);
    for (const auto& k : me.permissions) key += k + ",";
    // The version is read before the data: an entry may hold data newer than its
    // version, never older.
    const long long version = users_version(c.tx());
    std::shared_ptr<const std::string> text;
    {
        std::lock_guard lock(list_cache_mu);
        // Copying the shared_ptr keeps the text alive after the lock is released, even if another
        // request clears the map meanwhile.
        if (auto it = list_cache.find(key); it != list_cache.end() && it->second.version == version)
            text = it->second.text;
    }
    if (!text) {
        // build_list also does the permission check, so a refusal leaves before anything is stored
        // in the cache.
        text = std::make_shared<const std::string>(svc::serialize_json(build_list(c)));
        std::lock_guard lock(list_cache_mu);
        if (list_cache.size() >= kListCacheEntries) list_cache.clear();
        list_cache[key] = {version, text};
    }
    return Reply::json_text(200, *text);
}

// ---- role options

struct PlatformRole {
    std::string id, name;
    bool enabled;
    std::vector<std::string> keys;  // with implications
};

std::vector<PlatformRole> platform_roles(Tx& tx) {
    std::vector<PlatformRole> out;
    // The super_admin role is left out, so it is not offered by role_options and checked_roles
    // reports its id as nonexistent.
    for (auto& r : tx.query("SELECT id, name, enabled, permissions FROM platform_roles WHERE role_key <> 'super_admin' "
                            "ORDER BY created_at, id"))
        out.push_back({r.str(0), r.str(1), r.boolean(2), svc::perm::apply_platform_implications(json_keys(r.str(3)))});
    return out;
}

Reply role_options(Ctx& c) {
    auto A = actor_of(c);
    auto& tx = c.tx();
    json::array items;
    auto tenant = c.query("tenantId");
    // A missing and an empty tenantId both mean the platform roles. The permission to call this
    // comes from the route's own requirements; the handler uses the actor just for canAssign.
    if (tenant && !tenant->empty()) {
        if (!tx.query_one("SELECT id FROM tenants WHERE id = ?", {*tenant})) svc::not_found("租户不存在");
        for (auto& r :
             tx.query("SELECT id, name, enabled FROM tenant_roles WHERE tenant_id = ? AND role_key <> 'tenant_admin' "
                      "ORDER BY sort_order, created_at, id",
                      {*tenant})) {
            json::object o;
            o["id"] = r.str(0);
            o["name"] = r.str(1);
            o["enabled"] = r.boolean(2);
            // Same rule checked_roles applies to a newly given tenant role: it is enabled and the
            // actor holds the tenant key.
            o["canAssign"] = A.can("platform.tenants.manage") && r.boolean(2);
            items.push_back(std::move(o));
        }
    } else {
        for (const auto& r : platform_roles(tx)) {
            json::object o;
            o["id"] = r.id;
            o["name"] = r.name;
            o["enabled"] = r.enabled;
            // Grantable only if the actor holds every key of the role, implied ones included. A
            // role with {a, c} is shown to an actor holding {a, b}, but with canAssign false.
            o["canAssign"] = r.enabled && subset(r.keys, A.keys);
            items.push_back(std::move(o));
        }
    }
    json::object out;
    out["items"] = std::move(items);
    return out;
}

// ---- writes

struct MembershipBody {
    std::string tenantId, roleId;
    static svc::Rules body_rules() { return {{"tenantId", {.label = "所属租户"}}, {"roleId", {.label = "租户角色"}}}; }
};
BOOST_DESCRIBE_STRUCT(MembershipBody, (), (tenantId, roleId))

svc::Rule untrimmed(std::string label) {
    svc::Rule r;
    r.label = std::move(label);
    // Used for the password fields, where a leading or trailing space is part of what the user
    // chose.
    r.keep_spaces = true;
    return r;
}

struct UserBody {
    // Optional fields separate "not sent" from "sent empty". update_user leaves alone what was not
    // sent, while create_user maps most missing values to an empty one and lets the checks refuse
    // it.
    std::optional<std::string> username, displayName, password, role, tenantId;
    std::optional<std::vector<std::string>> roles;
    std::optional<bool> enabled;
    std::optional<json::value> tenantMembership;  // read by membership_of (null removes it)
    static svc::Rules body_rules() {
        return {{"username", {.label = "登录账号"}}, {"displayName", {.label = "姓名"}},
                {"password", untrimmed("登录密码")}, {"role", {.label = "账号类型"}},
                {"tenantId", {.label = "所属租户"}}, {"roles", {.label = "角色"}},
                {"enabled", {.label = "启用状态"}},  {"tenantMembership", {.label = "租户身份"}}};
    }
};
BOOST_DESCRIBE_STRUCT(UserBody, (), (username, displayName, password, role, tenantId, roles, enabled, tenantMembership))

// The body's membership: absent (nullopt), null (an empty inner optional) or a membership.
std::optional<std::optional<MembershipBody>> membership_of(Ctx& c) {
    // Reads the raw body because absent and null must stay distinct. {} gives nullopt and changes
    // nothing; {"tenantMembership": null} gives a set outer optional with an empty inner one,
    // which asks for removal.
    const auto* v = c.body().if_contains("tenantMembership");
    if (!v) return std::nullopt;
    if (v->is_null()) return std::optional<MembershipBody>{};
    if (!v->is_object()) bad_request("租户身份格式无效");
    return std::optional<MembershipBody>{svc::read_body<MembershipBody>(v->as_object())};
}

struct PasswordBody {
    std::optional<std::string> password;
    static svc::Rules body_rules() { return {{"password", untrimmed("新密码")}}; }
};
BOOST_DESCRIBE_STRUCT(PasswordBody, (), (password))

void check_password(const std::string& pw) {
    // Whatever reason check_new_password gives, the client gets this one message and code.
    try {
        svc::check_new_password(pw);
    } catch (const svc::ApiError&) {
        bad_request("密码需为 8–72 字节", "INVALID_PASSWORD");
    }
}

void check_username(Tx& tx, const std::string& username, const std::string& except_id) {
    if (username.empty()) bad_request("请输入登录账号");
    // regex_match tests the whole name: one letter plus 3 to 31 further characters. "ab1" is too
    // short, "ab12" passes, "1abc" fails on its first character.
    if (!std::regex_match(username, kUsernameRe))
        bad_request("账号需为 4–32 位，字母开头，可含字母、数字和 . _ -", "INVALID_USERNAME");
    // except_id lets an edit send the account's own unchanged name without a conflict. create_user
    // passes an empty id because there is no account to exempt yet.
    if (tx.query_one("SELECT id FROM users WHERE username = ? AND id <> ?", {username, except_id}))
        svc::conflict("登录账号已存在", "USERNAME_TAKEN");
}

void check_display_name(const std::string& name) {
    if (name.empty()) bad_request("请输入姓名");
    // Counts characters, not bytes: 80 Chinese characters take 240 bytes in UTF-8 and still pass.
    if (svc::utf8_length(name) > 80) bad_request("姓名最多80字");
}

// The result points into `roles`, so the vector must outlive it; null means no role has that id.
const PlatformRole* find_platform_role(const std::vector<PlatformRole>& roles, const std::string& id) {
    for (const auto& r : roles)
        if (r.id == id) return &r;
    return nullptr;
}

// A tenant role of `tenant` ({enabled}) or nothing.
std::optional<bool> tenant_role(Tx& tx, const std::string& tenant, const std::string& id) {
    // The tenant is part of the condition, so a role id from another tenant looks nonexistent. The
    // built-in administrator role is excluded because that position is given through is_admin.
    auto r = tx.query_one(
        "SELECT enabled FROM tenant_roles WHERE tenant_id = ? AND id = ? AND role_key <> 'tenant_admin'", {tenant, id});
    if (!r) return std::nullopt;
    return r->boolean(0);
}

// The role list of the body for an account of `kind` in `tenant`, checked; `held` are the roles
// the account holds now (a disabled or no longer assignable role may be kept, never newly given).
std::vector<std::string> checked_roles(Tx& tx, const Actor& A, const std::string& kind, const std::string& tenant,
                                       const std::vector<std::string>& roles, const std::vector<std::string>& held) {
    // Takes a list but accepts at most one entry; an empty list is valid and means no role.
    if (roles.size() > 1) bad_request("只能选择一个角色");
    if (kind == "tenant_admin") {
        if (!roles.empty()) bad_request("管理员账号不能选择角色");
        return {};
    }
    for (const auto& id : roles) {
        // A kept role skips the enabled and grant checks below but must still exist. If the
        // account holds disabled role r1, sending r1 again passes, while giving r1 to another
        // account is refused.
        bool kept = has(held, id);
        if (kind == "platform_user") {
            auto all = platform_roles(tx);
            const auto* r = find_platform_role(all, id);
            if (!r) bad_request("所选角色不存在");
            if (!kept && !r->enabled) bad_request("所选角色已停用");
            if (!kept && !subset(r->keys, A.keys)) svc::forbidden("不能授予自己没有的权限", "PERMISSION_NOT_GRANTABLE");
        } else {
            auto enabled = tenant_role(tx, tenant, id);
            if (!enabled) bad_request("所选角色不存在");
            if (!kept && !*enabled) bad_request("所选角色已停用");
            if (!kept && !A.can("platform.tenants.manage")) svc::forbidden();
        }
    }
    return roles;
}

void write_platform_roles(Tx& tx, const std::string& user, const std::vector<std::string>& roles) {
    // The given list replaces the whole set, so an empty one just clears the user's platform
    // roles.
    tx.exec("DELETE FROM user_platform_roles WHERE user_id = ?", {user});
    for (const auto& r : roles) tx.exec("INSERT INTO user_platform_roles (user_id, role_id) VALUES (?, ?)", {user, r});
}

void write_member_roles(Tx& tx, const std::string& tenant, const std::string& user,
                        const std::vector<std::string>& roles) {
    // Replaces the roles in this tenant only; assignments the user has in other tenants stay.
    tx.exec("DELETE FROM member_roles WHERE tenant_id = ? AND user_id = ?", {tenant, user});
    for (const auto& r : roles)
        tx.exec("INSERT INTO member_roles (tenant_id, user_id, role_id) VALUES (?, ?, ?)", {tenant, user, r});
}

// A platform account's membership: null removes it (and its roles), else it is replaced.
void write_membership(Tx& tx, const std::string& user, const std::optional<MembershipBody>& m) {
    auto now = svc::now_iso();
    // The memberships tell which tenants the user has roles in, so the role rows are removed
    // before the memberships themselves.
    for (auto& r : tx.query("SELECT tenant_id FROM memberships WHERE user_id = ?", {user}))
        tx.exec("DELETE FROM member_roles WHERE tenant_id = ? AND user_id = ?", {r.str(0), user});
    tx.exec("DELETE FROM memberships WHERE user_id = ?", {user});
    if (!m) return;
    if (!tx.query_one("SELECT id FROM tenants WHERE id = ?", {m->tenantId})) bad_request("所属租户不存在");
    bool admin = m->roleId == kAdminRole;
    if (!admin) {
        // There is no exception for a disabled role the account already holds. update_user does
        // not call this for an unchanged membership, so such an account can still be edited in
        // other ways.
        auto enabled = tenant_role(tx, m->tenantId, m->roleId);
        if (!enabled) bad_request("所选角色不存在");
        if (!*enabled) bad_request("所选角色已停用");
    }
    tx.exec("INSERT INTO memberships (user_id, tenant_id, is_admin, actor_id, created_at) VALUES (?, ?, ?, ?, ?)",
            {user, m->tenantId, admin, user, now});
    // An administrator gets no member_roles row; is_admin alone carries the position, and record
    // and same_membership read it that way.
    if (!admin) write_member_roles(tx, m->tenantId, user, {m->roleId});
}

Reply create_user(Ctx& c) {
    auto A = actor_of(c);
    if (!A.can("platform.users.manage")) svc::forbidden();
    auto b = c.read<UserBody>();
    auto membership = membership_of(c);
    auto& tx = c.tx();
    auto username = b.username.value_or("");
    check_username(tx, username, "");
    check_display_name(b.displayName.value_or(""));
    if (!b.password || b.password->empty()) bad_request("请输入登录密码");
    check_password(*b.password);
    auto kind = b.role.value_or("");
    if (!has(kKinds, kind)) bad_request("账号类型无效");
    auto tenant = b.tenantId.value_or("");
    // A platform account names its tenant through tenantMembership, the other kinds through
    // tenantId. Mixing the two is refused, though an explicit null tenantMembership is accepted
    // for any kind.
    if (kind == "platform_user") {
        if (!tenant.empty()) bad_request("平台账号不能指定所属租户");
    } else {
        if (tenant.empty()) bad_request("请选择所属租户");
        if (!tx.query_one("SELECT id FROM tenants WHERE id = ?", {tenant})) bad_request("所属租户不存在");
        if (membership && *membership) bad_request("只有平台账号可以同时启用租户身份");
    }
    if (kind == "tenant_admin" && !A.can("platform.tenants.manage")) svc::forbidden();
    if (kind == "employee" &&
        !tx.query_one("SELECT 1 FROM memberships m JOIN users u ON u.id = m.user_id WHERE m.tenant_id = ? AND "
                      "m.is_admin = 1 AND u.enabled = 1",
                      {tenant}))
        svc::forbidden("该租户还没有启用的管理员账号，不能新增员工");
    // Nothing is held yet, so each role counts as newly given and must be enabled and grantable.
    auto roles = checked_roles(tx, A, kind, tenant, b.roles.value_or(std::vector<std::string>{}), {});
    bool with_membership = membership && membership->has_value();
    if (with_membership && !can_assign_membership(A)) svc::forbidden();

    std::string id = svc::new_id();
    std::string now = svc::now_iso();
    svc::insert_row(tx, "users",
                    {{"id", id},
                     {"username", username},
                     {"password_hash", svc::password_hash(*b.password)},
                     {"display_name", *b.displayName},
                     {"kind", kind},
                     {"enabled", b.enabled.value_or(true)}});
    if (kind == "platform_user") {
        write_platform_roles(tx, id, roles);
        if (with_membership) write_membership(tx, id, *membership);
    } else {
        // For these two kinds the membership is part of the account and is inserted directly, with
        // the administrator flag taken from the kind.
        tx.exec("INSERT INTO memberships (user_id, tenant_id, is_admin, actor_id, created_at) VALUES (?, ?, ?, ?, ?)",
                {id, tenant, kind == "tenant_admin", id, now});
        // The employee record reuses the user's id as its own id. It also carries a copy of the
        // display name, which update_user keeps in step.
        if (kind == "employee") {
            svc::insert_row(tx, "employees",
                            {{"tenant_id", tenant},
                             {"id", id},
                             {"user_id", id},
                             {"name", *b.displayName},
                             {"created_by", c.identity().actor_id}});
            write_member_roles(tx, tenant, id, roles);
        }
    }
    c.invalidate_identities();
    c.oplog("新增用户 " + username);
    json::object out;
    out["id"] = id;
    return out;
}

const Account& target_of(const Directory& d) {
    // Expects a Directory read for one user. On a full one it would return the oldest account. The
    // reference points into `d`, which must stay alive while it is used.
    if (d.accounts.empty()) svc::not_found("用户不存在");
    return d.accounts.front();
}

// Whether the body's membership is the one the account has (an edit sends it back unchanged).
bool same_membership(const Directory& d, const Account& u, const std::optional<MembershipBody>& m) {
    // Without a membership, only a null in the body means no change.
    if (u.memberships.empty()) return !m;
    // Several memberships never count as unchanged, because the body can describe just one.
    if (!m || u.memberships.size() != 1) return false;
    const auto& own = u.memberships.front();
    if (own.tenant_id != m->tenantId) return false;
    if (own.is_admin) return m->roleId == kAdminRole;
    auto it = d.member_roles.find({own.tenant_id, u.id});
    // The member must hold exactly the one role named. If it holds r1 and r2, a body with r1
    // counts as a change, since writing it would drop r2.
    return it != d.member_roles.end() && it->second.size() == 1 && it->second.front() == m->roleId;
}

Reply update_user(Ctx& c) {
    auto A = actor_of(c);
    auto& tx = c.tx();
    auto d = read_directory(tx, c.param("id"));
    const auto& u = target_of(d);
    auto b = c.read<UserBody>();
    auto membership = membership_of(c);
    std::string tenant;
    // Takes the earliest membership's tenant. For a platform account it stays empty, matching the
    // tenantId that record sends out.
    for (const auto& m : u.memberships)
        if (tenant.empty() && u.kind != "platform_user") tenant = m.tenant_id;
    // Sending back the current values is allowed, so a form may submit all its fields. An employee
    // of t1 may send t1 but not t2, and a platform account may send an empty tenantId only.
    if ((b.role && *b.role != u.kind) || (b.tenantId && *b.tenantId != tenant))
        bad_request("账号类型和所属租户创建后不能修改");
    if (!can_edit(A, u)) svc::forbidden();

    // Collects the changed users columns so that the row is written once at the end, and not at
    // all when only roles or the membership change.
    svc::Cells set;
    // Set by a new password, by disabling the account and by a changed membership. A new name or
    // role list alone does not end sessions.
    bool end_sessions = false;
    if (b.username) {
        check_username(tx, *b.username, u.id);
        set.emplace_back("username", *b.username);
    }
    if (b.displayName) {
        check_display_name(*b.displayName);
        set.emplace_back("display_name", *b.displayName);
        if (u.kind == "employee") tx.exec("UPDATE employees SET name = ? WHERE user_id = ?", {*b.displayName, u.id});
    }
    // An empty password in an edit means "keep the current one", unlike in create_user, where it
    // is refused.
    bool new_password = b.password && !b.password->empty();
    if (new_password) {
        check_password(*b.password);
        set.emplace_back("password_hash", svc::password_hash(*b.password));
        end_sessions = true;
    }
    if (b.enabled) {
        set.emplace_back("enabled", *b.enabled);
        if (!*b.enabled) end_sessions = true;
    }
    if (b.roles) {
        // The roles held now, from the table that fits the kind, let checked_roles tell a kept
        // role from a new one. For a tenant administrator it accepts nothing but an empty list,
        // and no role rows are written.
        std::vector<std::string> held;
        if (u.kind == "platform_user") {
            held = u.platform_roles;
        } else if (auto it = d.member_roles.find({tenant, u.id}); it != d.member_roles.end()) {
            held = it->second;
        }
        auto roles = checked_roles(tx, A, u.kind, tenant, *b.roles, held);
        if (u.kind == "platform_user")
            write_platform_roles(tx, u.id, roles);
        else if (u.kind == "employee")
            write_member_roles(tx, tenant, u.id, roles);
    }
    // An unchanged platform membership is skipped, so an actor without the right to manage
    // memberships can still save the other fields, and the account's sessions are not ended for
    // nothing.
    if (membership && !same_membership(d, u, *membership)) {
        if (!can_manage_membership(A, u)) svc::forbidden();
        write_membership(tx, u.id, *membership);
        end_sessions = true;
    }
    if (!set.empty()) svc::update_row(tx, "users", {{"id", u.id}}, std::move(set), "用户不存在");
    if (end_sessions) svc::end_other_sessions(tx, u.id, "");
    c.invalidate_identities();
    c.oplog(fmt::format("修改用户 {}{}", b.username.value_or(u.username), new_password ? " 并重置密码" : ""));
    return Reply::no_content();
}

Reply reset_password(Ctx& c) {
    auto& tx = c.tx();
    auto b = c.read<PasswordBody>();
    if (!b.password || b.password->empty()) bad_request("请输入新密码");
    // Repeats check_password's translation with wording for a new password; the error code is the
    // same, so clients can treat both alike.
    try {
        svc::check_new_password(*b.password);
    } catch (const svc::ApiError&) {
        bad_request("新密码需为8–72字节", "INVALID_PASSWORD");
    }
    auto d = read_directory(tx, c.param("id"));
    if (d.accounts.empty()) svc::not_found("用户不存在");
    const auto& u = d.accounts.front();
    const auto& me = c.identity();
    // The route admits callers from both workspaces, so the rules are chosen here: membership and
    // kind for a tenant's administrator, can_reset_password for the platform.
    if (!me.platform()) {
        // the tenant's administrator resets its own employees only
        if (!me.is_admin) svc::forbidden();
        bool member = false;
        for (const auto& m : u.memberships)
            if (m.tenant_id == me.tenant_id) member = true;
        // An account outside the tenant gets the same answer as an id that does not exist, so the
        // reply does not reveal it.
        if (!member) svc::not_found("用户不存在");
        // The kind comes from read_directory, so an employee who also holds a platform role counts
        // as a platform account and is refused here.
        if (u.kind != "employee" || u.id == me.user_id) svc::forbidden("管理员账号由超级管理员维护");
    } else {
        if (!can_reset_password(actor_of(c), u)) svc::forbidden();
    }
    svc::update_row(tx, "users", {{"id", u.id}}, {{"password_hash", svc::password_hash(*b.password)}}, "用户不存在");
    svc::end_other_sessions(tx, u.id, "");
    c.oplog("重置用户密码 " + u.username);
    return Reply::no_content();
}

}  // namespace

long long users_version(svc::Tx& tx) {
    // A missing counter row reads as version 0. list_users needs the value to differ whenever the
    // data behind the list has changed, since equality is its whole freshness test.
    auto r = tx.query_one("SELECT value FROM counters WHERE name = 'users_version'");
    return r ? r->i64(std::size_t{0}) : 0;
}

void register_users(svc::Area& a) {
    // The list and the password reset accept a platform key or users.manage and sort out the
    // workspace themselves. The other routes are limited to the platform; role_options has no
    // permission check of its own and depends on the one set here.
    a.get("/saas/users", list_users).any({"platform.users.view", "users.manage"});
    a.get("/saas/users/role-options", role_options).perm("platform.users.manage").platform();
    a.post("/saas/users", create_user).perm("platform.users.manage").platform().encrypted();
    a.patch("/saas/users/{id}", update_user).perm("platform.users.manage").platform().encrypted();
    a.post("/saas/users/{id}/password", reset_password)
        .any({"platform.users.reset-password", "users.manage"})
        .encrypted();
}

}  // namespace orv::organisation
