// Tenant roles: named sets of keys a tenant's administrator ticks in the
// permission matrix and gives to employees. A role never grants more than the
// tenant has opened: new keys must be in T, and the engine intersects with T
// when it computes a member's keys, so a reduced T limits existing roles at
// once. The built-in administrator ("tenant_admin") is not a stored role.
#include "core/contract.gen.hpp"
#include "core/permissions.hpp"
#include "core/rows.hpp"
#include "organisation/organisation.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <map>
#include <set>

#include <fmt/format.h>

namespace orv::organisation {

using svc::bad_request;
using svc::Col;
using svc::Ctx;
using svc::Reply;
using svc::Tx;

namespace {

// Serves the calls behind a tenant's permission matrix: reading it, saving the keys of its roles,
// and creating, changing, deleting and reordering the roles. Handlers work through the request's
// transaction and restrict their SQL to c.tenant(). Refusals are raised by helpers that do not
// return, so the lines after a check may rely on it. Deleting or switching a role and saving
// changed keys also call invalidate_identities; creating and reordering do not, since neither
// changes what an existing member holds. The matrix answer is cached in process memory.
constexpr const char* kAdminRole = "tenant_admin";

// One list yields both the SELECT columns and the JSON fields, so a row passed to to_json must
// come from a query built with list(). The keys are left out, as they travel separately under
// "policies".
const svc::Columns kRole{{"id"}, {"name"}, {"description"}, {"enabled", Col::boolean}};

struct StoredRole {
    std::string id, name;
    std::vector<std::string> keys;
};

// Parses with an error code instead of an exception: text that is not a JSON array counts as no
// keys, and elements that are not strings are skipped, so ["a", 3, "b"] gives a and b.
std::vector<std::string> json_keys(const std::string& text) {
    std::vector<std::string> out;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec || !v.is_array()) return out;
    for (const auto& e : v.as_array())
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
}

// Sorting comes first because std::unique drops only neighbouring duplicates: {b, a, b} becomes
// {a, b}. Results can be compared with == as sets and searched with binary_search.
std::vector<std::string> sorted_set(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Ends inside the WHERE clause so that callers can append a further AND or an ORDER BY. The tenant
// is its first parameter; any added condition binds after it.
const std::string kCustomRoles =
    " FROM tenant_roles WHERE tenant_id = ? AND role_key <> 'tenant_admin' AND id <> 'tenant_admin'";

// created_at and id settle equal sort_order values, so the list comes back in the same order each
// time.
json::array list_roles(Tx& tx, const std::string& tenant) {
    json::array out;
    for (auto& r : tx.query("SELECT " + kRole.list() + kCustomRoles + " ORDER BY sort_order, created_at, id", {tenant}))
        out.push_back(kRole.to_json(r));
    return out;
}

// Keyed by id for the lookups in put_role_permissions, which also keeps pointers to the values;
// map nodes stay in place while it does.
std::map<std::string, StoredRole> stored_roles(Tx& tx, const std::string& tenant) {
    std::map<std::string, StoredRole> out;
    for (auto& r : tx.query("SELECT id, name, permissions" + kCustomRoles, {tenant}))
        out[r.str(0)] = {r.str(0), r.str(1), json_keys(r.str(2))};
    return out;
}

// Uses the same order as list_roles. A role without keys still appears, with an empty array.
json::object policies_json(Tx& tx, const std::string& tenant) {
    json::object o;
    for (auto& r : tx.query("SELECT id, permissions" + kCustomRoles + " ORDER BY sort_order, created_at, id", {tenant}))
        o[r.str(0)] = json::value_from(json_keys(r.str(1)));
    return o;
}

// The administrator's id is refused before the query, since kCustomRoles would hide it and the
// caller would get "not found" instead. Reading through the transaction lets create_role and
// update_role return the row they have just written.
json::object find_role(Ctx& c, const std::string& id) {
    if (id == kAdminRole) bad_request("管理员角色不能在此修改", "ADMIN_ROLE");
    auto r = c.tx().query_one("SELECT " + kRole.list() + kCustomRoles + " AND id = ?", {c.tenant(), id});
    if (!r) svc::not_found("角色不存在");
    return kRole.to_json(*r);
}

// A policies map of the body: role id -> keys.
std::map<std::string, std::vector<std::string>> read_map(const json::value* v, const char* what) {
    std::map<std::string, std::vector<std::string>> out;
    // An absent value is an empty map, but a JSON null is present and not an object, so it is
    // refused below.
    if (!v) return out;
    if (!v->is_object()) bad_request(fmt::format("{}格式无效", what));
    for (const auto& kv : v->as_object()) {
        if (!kv.value().is_array()) bad_request(fmt::format("{}格式无效", what));
        std::vector<std::string> keys;
        for (const auto& k : kv.value().as_array()) {
            if (!k.is_string()) bad_request(fmt::format("{}格式无效", what));
            keys.emplace_back(k.as_string());
        }
        out[std::string(kv.key())] = std::move(keys);
    }
    return out;
}

std::string role_name(const json::object& role) { return std::string(role.at("name").as_string()); }

// Name and description as the dialog sends them, with its messages.
void check_texts(const std::optional<std::string>& name, const std::optional<std::string>& description) {
    // An absent name passes, because a change may leave it out; a name that is sent must not be
    // empty. An empty description is accepted and clears the text.
    if (name) {
        if (name->empty()) bad_request("请填写角色名称");
        if (svc::utf8_length(*name) > contract::kRoleNameMax)
            bad_request(fmt::format("角色名称最多{}字", contract::kRoleNameMax));
    }
    if (description && svc::utf8_length(*description) > contract::kRoleDescriptionMax)
        bad_request(fmt::format("角色说明最多{}字", contract::kRoleDescriptionMax));
}

struct NewRole {
    std::string name;
    std::optional<std::string> description;
    static svc::Rules body_rules() { return {{"name", {.label = "角色名称"}}, {"description", {.label = "角色说明"}}}; }
};
// Lists the members for Boost.Describe; code that walks the described members does not see one
// left out here.
BOOST_DESCRIBE_STRUCT(NewRole, (), (name, description))

struct RoleChange {
    // Optional members tell a field that was not sent from one sent empty or false. The id is
    // accepted only to be compared with the one in the path.
    std::optional<std::string> id, name, description;
    std::optional<bool> enabled;
    static svc::Rules body_rules() {
        return {{"id", {.label = "角色标识"}},
                {"name", {.label = "角色名称"}},
                {"description", {.label = "角色说明"}},
                {"enabled", {.label = "启用状态"}}};
    }
};
BOOST_DESCRIBE_STRUCT(RoleChange, (), (id, name, description, enabled))

struct RoleOrder {
    std::vector<std::string> order;
    static svc::Rules body_rules() { return {{"order", {.label = "角色顺序"}}}; }
};
BOOST_DESCRIBE_STRUCT(RoleOrder, (), (order))

// The answer depends on the tenant's set T and its roles only: it is kept
// serialised per (tenant, T) and users data version (tenant_roles and tenants
// raise it).
struct RolesCacheEntry {
    // The data version the text was built at; the entry is used only while the current version
    // equals it.
    long long version;
    std::shared_ptr<const std::string> text;
};
// Guards roles_cache. It is not held while the answer is built, so two requests may build the same
// entry and the later one overwrites it.
std::mutex roles_cache_mu;
std::unordered_map<std::string, RolesCacheEntry> roles_cache;

Reply get_role_permissions(Ctx& c) {
    auto& tx = c.tx();
    const auto& tenant = c.tenant();
    std::string key = tenant + "|";
    // T is part of the key because it shapes the catalogue: tenant t1 with keys a and b gives
    // "t1|a,b,". The same keys in another order merely make a second entry.
    for (const auto& k : c.identity().tenant_permissions) key += k + ",";
    // If a write lands between this read and the queries, the entry carries the older number and
    // the next request rebuilds it. Read afterwards, the number could mark old data as current.
    const long long version = users_version(tx);  // read before the data
    {
        std::lock_guard lock(roles_cache_mu);
        if (auto it = roles_cache.find(key); it != roles_cache.end() && it->second.version == version)
            return Reply::json_text(200, *it->second.text);
    }
    json::object o;
    o["catalog"] = svc::perm::catalogue_json(svc::perm::tenant_catalogue(c.identity().tenant_permissions, false));
    o["policies"] = policies_json(tx, tenant);
    o["roles"] = list_roles(tx, tenant);
    auto text = std::make_shared<const std::string>(svc::serialize_json(o));
    std::lock_guard lock(roles_cache_mu);
    // Bounds the memory: at 1000 entries the whole map is dropped before the new one is added.
    if (roles_cache.size() >= 1000) roles_cache.clear();
    roles_cache[key] = {version, text};
    return Reply::json_text(200, *text);
}

// Writes the roles of the map. With `base` (the map as the caller loaded it)
// only the roles the caller changed are written, and a role someone else
// changed meanwhile refuses the whole save.
Reply put_role_permissions(Ctx& c) {
    const auto& body = c.body();
    for (const auto& kv : body)
        if (kv.key() != "policies" && kv.key() != "base")
            bad_request(fmt::format("请求包含未知字段：{}", std::string(kv.key())), "UNKNOWN_FIELD");
    if (!body.if_contains("policies")) bad_request("请填写角色权限");
    auto policies = read_map(body.if_contains("policies"), "角色权限");
    const auto* base_value = body.if_contains("base");
    // A null base counts as none: the submitted roles are then compared with the stored keys
    // alone, without the check for someone else's change.
    bool with_base = base_value && !base_value->is_null();
    auto base = with_base ? read_map(base_value, "原角色权限") : std::map<std::string, std::vector<std::string>>{};

    auto& tx = c.tx();
    const auto& tenant = c.tenant();
    auto stored = stored_roles(tx, tenant);
    auto grantable = svc::perm::grantable_tenant_keys(c.identity().tenant_permissions);
    auto offered = [&](const std::string& k) {
        return std::find(grantable.begin(), grantable.end(), k) != grantable.end();
    };

    // The first loop checks every role and only collects the changes, so a refusal comes before
    // any row is written. The pointers lead into `stored`, which outlives this list and is not
    // modified.
    std::vector<std::pair<const StoredRole*, std::vector<std::string>>> writes;
    for (const auto& [id, submitted] : policies) {
        if (id == kAdminRole) bad_request("管理员角色不能在此修改", "ADMIN_ROLE");
        auto it = stored.find(id);
        if (it == stored.end()) bad_request("角色不存在，请刷新后重试", "UNKNOWN_ROLE");
        const auto& role = it->second;
        auto held = sorted_set(role.keys);
        if (with_base) {
            auto b = base.find(id);
            // A role missing from base counts as loaded with no keys. With a loaded, a and b now
            // stored: submitting a skips the role and b stays, while submitting a and c is a
            // conflict.
            auto loaded = sorted_set(b == base.end() ? std::vector<std::string>{} : b->second);
            if (sorted_set(submitted) == loaded) continue;
            if (held != loaded) svc::conflict("该角色的权限已被其他管理员修改，请刷新后重试", "STALE_POLICIES");
        }
        std::vector<std::string> keys;
        for (const auto& k : submitted) {
            if (!svc::perm::is_tenant_key(k)) continue;  // grants nothing
            // A key the role already holds may stay even when T no longer offers it; only added
            // keys must be grantable. The search relies on held being sorted.
            bool kept = std::binary_search(held.begin(), held.end(), k);
            if (!kept && !offered(k))
                svc::forbidden(fmt::format("不能授予本租户未开通的权限：{}", svc::perm::label_of(k)),
                               "PERMISSION_NOT_GRANTABLE");
            keys.push_back(k);
        }
        // dashboard.view brings account.view along whether or not it was ticked; sorted_set
        // removes the double.
        if (std::find(keys.begin(), keys.end(), "dashboard.view") != keys.end()) keys.push_back("account.view");
        keys = sorted_set(std::move(keys));
        if (keys == held) continue;
        writes.emplace_back(&role, std::move(keys));
    }
    std::string names;
    for (const auto& [role, keys] : writes) {
        svc::update_row(tx, "tenant_roles", {{"tenant_id", tenant}, {"id", role->id}},
                        {{"permissions", json::serialize(json::value_from(keys))}}, "角色不存在");
        names += (names.empty() ? "" : "、") + role->name;
    }
    if (writes.empty()) {
        c.unchanged();
    } else {
        c.invalidate_identities();
        c.oplog("修改角色权限 " + names);
    }
    // Read back after the writes, so the caller sees added or dropped keys and can send this map
    // as its next base.
    json::object o;
    o["policies"] = policies_json(tx, tenant);
    return o;
}

Reply create_role(Ctx& c) {
    auto b = c.read<NewRole>();
    check_texts(b.name, b.description);
    auto& tx = c.tx();
    const auto& tenant = c.tenant();
    // Places the new role at the end. COALESCE turns the NULL of a tenant without rows into 0, so
    // its first role gets 1.
    long long last =
        tx.query_one("SELECT COALESCE(MAX(sort_order), 0) FROM tenant_roles WHERE tenant_id = ?", {tenant})->i64(0);
    std::string id = svc::new_id();
    svc::insert_row(tx, "tenant_roles",
                    {{"id", id},
                     {"tenant_id", tenant},
                     {"role_key", id},
                     {"name", b.name},
                     {"description", b.description.value_or("")},
                     {"sort_order", last + 1},
                     {"enabled", true},
                     {"permissions", std::string("[]")}});
    c.oplog("新增角色 " + b.name);
    return find_role(c, id);
}

Reply update_role(Ctx& c) {
    const auto& id = c.param("id");
    auto before = find_role(c, id);
    auto b = c.read<RoleChange>();
    // The body may repeat the id but not change it, as member_roles rows refer to it.
    if (b.id && *b.id != id) bad_request("角色标识不可修改");
    check_texts(b.name, b.description);
    svc::Cells set;
    if (b.name) set.emplace_back("name", *b.name);
    if (b.description) set.emplace_back("description", *b.description);
    // Compared with the row read before the update: sending the current value again is still
    // written but is no switch, so identities are kept.
    bool switched = b.enabled && *b.enabled != before.at("enabled").as_bool();
    if (b.enabled) set.emplace_back("enabled", *b.enabled);
    if (set.empty()) bad_request("没有需要修改的内容");
    svc::update_row(c.tx(), "tenant_roles", {{"tenant_id", c.tenant()}, {"id", id}}, std::move(set), "角色不存在");
    auto out = find_role(c, id);
    if (switched) c.invalidate_identities();
    // A change of texts decides the log line even when enabled changed too. In the else branch
    // b.enabled must hold a value, since an empty set was refused above.
    if (b.name || b.description)
        c.oplog("修改角色 " + role_name(out));
    else
        c.oplog(fmt::format("{}角色 {}", *b.enabled ? "启用" : "停用", role_name(out)));
    return out;
}

Reply delete_role(Ctx& c) {
    const auto& id = c.param("id");
    // Fetched before the delete because the log line needs the name once the row is gone.
    auto role = find_role(c, id);
    auto& tx = c.tx();
    long long n =
        tx.query_one("SELECT COUNT(*) FROM member_roles WHERE tenant_id = ? AND role_id = ?", {c.tenant(), id})->i64(0);
    if (n > 0) svc::conflict(fmt::format("该角色已分配给 {} 个用户，请先移除分配", n), "IN_USE");
    tx.exec("DELETE FROM tenant_roles WHERE tenant_id = ? AND id = ?", {c.tenant(), id});
    c.invalidate_identities();
    c.oplog("删除角色 " + role_name(role));
    return Reply::no_content();
}

Reply order_roles(Ctx& c) {
    auto b = c.read<RoleOrder>();
    auto& tx = c.tx();
    const auto& tenant = c.tenant();
    std::vector<std::string> ids;
    for (auto& r : tx.query("SELECT id" + kCustomRoles, {tenant})) ids.push_back(r.str(0));
    // Sorted copies are compared, so the order must name each custom role exactly once: with a, b,
    // c stored, both "a, b" and "a, b, b" are refused. b.order itself keeps the wanted sequence.
    auto wanted = b.order;
    std::sort(ids.begin(), ids.end());
    std::sort(wanted.begin(), wanted.end());
    if (wanted != ids) svc::conflict("角色列表已变化，请刷新后重试", "STALE_ORDER");
    // Positions start at 1: the order c, a, b stores c = 1, a = 2, b = 3.
    for (std::size_t i = 0; i < b.order.size(); ++i)
        tx.exec("UPDATE tenant_roles SET sort_order = ? WHERE tenant_id = ? AND id = ?",
                {static_cast<long long>(i + 1), tenant, b.order[i]});
    c.oplog("调整角色顺序");
    json::object o;
    o["roles"] = list_roles(tx, tenant);
    return o;
}

}  // namespace

// Reading is also open to those who manage users; the writing routes require roles.manage.
void register_roles(svc::Area& a) {
    a.get("/role-permissions", get_role_permissions).any({"roles.manage", "users.manage"}).tenant();
    a.put("/role-permissions", put_role_permissions).perm("roles.manage").tenant();
    a.post("/role-permissions/roles", create_role).perm("roles.manage").tenant();
    a.put("/role-permissions/order", order_roles).perm("roles.manage").tenant();
    a.patch("/role-permissions/roles/{id}", update_role).perm("roles.manage").tenant();
    a.del("/role-permissions/roles/{id}", delete_role).perm("roles.manage").tenant();
}

}  // namespace orv::organisation
