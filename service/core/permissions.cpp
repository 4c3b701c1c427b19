/*
 * Decides what a user may do and which permission keys may be offered or granted. has_permission
 * is the decision point: it splits platform from tenant subjects, then tests the key against the
 * subject's list and a few derived rules. The set functions turn role keys into sorted effective
 * lists, and the catalogue functions lay out the vocabulary in contract::kPermissions as pages,
 * leaving out or disabling what cannot be granted. Results depend only on the arguments and
 * constant tables, so no call order matters.
 */
#include "core/permissions.hpp"

#include "core/contract.gen.hpp"

#include <algorithm>

namespace orv::svc::perm {

namespace {
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }
bool contains(const std::vector<std::string>& v, std::string_view k) {
    return std::find(v.begin(), v.end(), k) != v.end();
}
std::string_view first_segment(std::string_view k) { return k.substr(0, k.find('.')); }
bool attr_family(std::string_view k) {
    return starts(k, "attributes.") || starts(k, "attribute-groups.") || starts(k, "attribute-options.");
}
bool catalog_resource(std::string_view seg) {
    return seg == "games" || seg == "game-servers" || seg == "platforms" || seg == "attributes" ||
           seg == "attribute-groups" || seg == "attribute-options";
}
// Role names that stand for several keys; has_permission uses them only when the subject has no
// permissions list.
const std::vector<std::pair<std::string, std::vector<std::string>>>& bundles() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> b = {
        {"recovery", {"account.create", "account.edit", "account.batch", "account.screenshots"}},
        {"sales", {"account.listing-create", "account.listing-review", "account.listing-withdraw"}},
        {"warehouse", {"account.mark-problem", "account.restore", "account.void"}},
        {"credentials", {"account.credentials"}},
    };
    return b;
}
// The view key a platform key names as implied in the vocabulary ("" for none).
std::string_view implied_view(std::string_view key) {
    for (const auto& p : contract::kPermissions)
        if (p.key == key) return p.implies;
    return {};
}
std::vector<std::string> sorted_unique(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}
}  // namespace

// Serves both the catalogue lock in has_permission and the tenant offer in grantable_tenant_keys,
// so a key added here is affected in both. In the attribute families anything but ".view" counts:
// "attributes.edit" is true, "attributes.view" false.
bool catalogue_changing(std::string_view key) {
    if (key == "games.manage" || key == "game-servers.manage" || key == "platform.catalog.manage" ||
        key == "platform.attributes.manage")
        return true;
    return attr_family(key) && !ends(key, ".view");
}

bool has_permission(const Subject& id, std::string_view key) {
    // A stated workspace decides alone: a super admin in another workspace follows the tenant
    // rules. Without one, super admins count as platform.
    bool platform = id.workspace ? *id.workspace == "platform" : id.is_super_admin;
    if (platform) {
        static const std::vector<std::string> empty;
        const auto& L = id.permissions ? *id.permissions : empty;
        // Comes before the super admin branch, so the lock binds super admins too.
        if (id.catalog_locked && catalogue_changing(key)) return false;
        if (id.is_super_admin) {
            // Not a blanket yes: "account.view" is false here, while "games.view" passes as a
            // catalogue resource.
            return key == "games.manage" || key == "game-servers.manage" || key == "users.manage" ||
                   key == "roles.manage" || starts(key, "platform.") ||
                   (catalog_resource(first_segment(key)) && (ends(key, ".view") || attr_family(key)));
        }
        if (starts(key, "platform.")) return contains(L, key);
        // From here tenant-style keys are answered through platform ones: "attribute-options.edit"
        // needs platform.attributes.manage, and "games.view" is met by either platform view key.
        if (key == "games.manage" || key == "game-servers.manage") return contains(L, "platform.catalog.manage");
        if (attr_family(key))
            return ends(key, ".view") ? contains(L, "platform.attributes.view")
                                      : contains(L, "platform.attributes.manage");
        if (key == "games.view" || key == "game-servers.view")
            return contains(L, "platform.catalog.view") || contains(L, "platform.attributes.view");
        if (key == "platforms.view") return contains(L, "platform.catalog.view");
        return false;
    }
    // Refused before the list is read, so a stored key cannot grant it to a tenant.
    if (key == "games.manage" || key == "game-servers.manage") return false;
    // Whoever sees accounts can also read these three catalogues. The inner call asks for
    // account.view, which is not one of the three, so the recursion goes one level.
    if ((key == "games.view" || key == "game-servers.view" || key == "attributes.view") &&
        has_permission(id, "account.view"))
        return true;
    // A present list is final, even an empty one; the role fallbacks below apply only when it is
    // absent.
    if (id.permissions) return contains(*id.permissions, key);
    // Legacy role mode; this service always sends `permissions`.
    if (id.is_admin) return true;
    if (contains(id.roles, key)) return true;
    if ((key == "account.view" || key == "dashboard.view") && !id.username.empty()) return true;
    for (const auto& r : id.roles)
        for (const auto& [name, keys] : bundles())
            if (name == r && contains(keys, key)) return true;
    return false;
}

bool can_edit(const Subject& id, std::string_view created_by, std::string_view key) {
    // Admins skip the ownership test but still need the key. The empty check stops a record
    // without a creator from matching a subject whose actor_id is empty.
    return has_permission(id, key) && (id.is_admin || (!created_by.empty() && created_by == id.actor_id));
}

Subject subject_from_json(const boost::json::object& o) {
    Subject s;
    auto str = [&](const char* k) -> std::optional<std::string> {
        auto it = o.find(k);
        if (it == o.end() || !it->value().is_string()) return std::nullopt;
        return std::string(it->value().as_string());
    };
    // Only a JSON true counts; 1 or "true" gives false.
    auto is_true = [&](const char* k) {
        auto it = o.find(k);
        return it != o.end() && it->value().is_bool() && it->value().as_bool();
    };
    // Absent and empty stay apart, because has_permission treats a missing list as role mode for
    // tenants. Elements that are not strings are dropped.
    auto arr = [&](const char* k) -> std::optional<std::vector<std::string>> {
        auto it = o.find(k);
        if (it == o.end() || !it->value().is_array()) return std::nullopt;
        std::vector<std::string> v;
        for (auto& e : it->value().as_array())
            if (e.is_string()) v.emplace_back(e.as_string());
        return v;
    };
    s.workspace = str("workspace");
    s.is_super_admin = is_true("isSuperAdmin");
    s.catalog_locked = is_true("catalogLocked");
    s.is_admin = is_true("isAdmin");
    s.permissions = arr("permissions");
    s.roles = arr("roles").value_or(std::vector<std::string>{});
    s.username = str("username").value_or("");
    s.actor_id = str("actorId").value_or("");
    return s;
}

// The key lists come from the shared vocabulary (contract/permissions.json).
const std::vector<std::string>& tenant_keys() {
    static const std::vector<std::string> k = contract::strings(contract::kTenantKeys);
    return k;
}

const std::vector<std::string>& platform_keys() {
    static const std::vector<std::string> k = contract::strings(contract::kPlatformKeys);
    return k;
}

bool is_tenant_key(std::string_view k) { return contains(tenant_keys(), k); }
bool is_platform_key(std::string_view k) { return contains(platform_keys(), k); }

std::vector<std::string> normalise_tenant_set(const std::vector<std::string>& keys, bool strip_basic) {
    std::vector<std::string> out;
    for (const auto& k : keys) {
        if (!is_tenant_key(k)) continue;
        if (k == "games.manage" || k == "game-servers.manage") continue;
        if (strip_basic && (k == "users.manage" || k == "roles.manage")) continue;
        out.push_back(k);
    }
    // dashboard.view brings account.view along even when the input lacks it; has_permission looks
    // for account.view in the list itself, so it has to be there.
    if (contains(out, "dashboard.view") && !contains(out, "account.view")) out.push_back("account.view");
    return sorted_unique(std::move(out));
}

std::vector<std::string> apply_platform_implications(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) {
        if (!is_platform_key(k)) continue;
        out.push_back(k);
        // An implied key from the vocabulary takes precedence over the suffix rule. Without one, a
        // key such as "platform.catalog.manage" loses its last 7 characters and gains ".view",
        // kept only if that is a platform key.
        if (auto implied = implied_view(k); !implied.empty()) {
            out.emplace_back(implied);
        } else if (ends(k, ".manage")) {
            std::string v = k.substr(0, k.size() - 7) + ".view";
            if (is_platform_key(v)) out.push_back(v);
        }
    }
    return sorted_unique(std::move(out));
}

std::vector<std::string> tenant_effective(const std::vector<std::string>& role_keys, const std::vector<std::string>& T,
                                          bool is_admin) {
    std::vector<std::string> out;
    if (is_admin) {
        // An admin gets all of T plus the two basic keys, whether or not T has them; anyone else
        // gets the role keys that T also holds.
        out = T;
        out.push_back("users.manage");
        out.push_back("roles.manage");
    } else {
        for (const auto& k : role_keys)
            if (contains(T, k)) out.push_back(k);
    }
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const std::string& k) { return k == "games.manage" || k == "game-servers.manage"; }),
              out.end());
    return sorted_unique(std::move(out));
}

std::vector<std::string> platform_effective(const std::vector<std::string>& role_keys, bool is_super_admin) {
    if (is_super_admin) return sorted_unique(platform_keys());
    return apply_platform_implications(role_keys);
}

bool is_basic(std::string_view key) { return key == "users.manage" || key == "roles.manage"; }

std::string_view label_of(std::string_view key) {
    for (const auto& p : contract::kPermissions)
        if (p.key == key) return p.label;
    return {};
}

std::vector<std::string> grantable_tenant_keys(bool with_basic) {
    std::vector<std::string> out;
    for (const auto& p : contract::kPermissions) {
        if (p.scope != contract::Scope::tenant || p.never_in_tenant || catalogue_changing(p.key)) continue;
        if (!with_basic && is_basic(p.key)) continue;
        out.emplace_back(p.key);
    }
    return out;
}

std::vector<std::string> grantable_tenant_keys(const std::vector<std::string>& T) {
    std::vector<std::string> out;
    // Called with false, so the basic keys are never returned here, even if T lists them.
    for (auto& k : grantable_tenant_keys(false))
        if (contains(T, k)) out.push_back(k);
    return out;
}

namespace {
// T narrows the offer to one tenant's keys; null means no narrowing.
std::vector<CatalogGroup> compose_tenant(const std::vector<std::string>* T, bool with_basic) {
    std::vector<CatalogGroup> groups;
    auto offered = grantable_tenant_keys(with_basic);
    for (const auto& pg : contract::kPermissionPages) {
        if (pg.scope != contract::Scope::tenant) continue;
        CatalogPage page{std::string(pg.id), std::string(pg.title), {}, {}, false, {}};
        for (const auto& p : contract::kPermissions) {
            if (p.scope != contract::Scope::tenant || p.page != pg.id || !contains(offered, p.key)) continue;
            // Basic keys pass without being in T, matching tenant_effective, which adds them for
            // admins regardless. They reach this line only if with_basic let them into offered.
            if (T && !contains(*T, p.key) && !is_basic(p.key)) continue;
            page.items.push_back({std::string(p.key), std::string(p.label), false, p.super_only});
        }
        if (page.items.empty()) continue;
        // Only neighbouring pages share a group, so page order in the vocabulary matters: titles
        // A, A, B, A give three groups.
        if (groups.empty() || groups.back().title != pg.group_title)
            groups.push_back({std::string(pg.group_title), {}});
        groups.back().pages.push_back(std::move(page));
    }
    return groups;
}
}  // namespace

std::vector<CatalogGroup> tenant_catalogue(const std::vector<std::string>& T, bool with_basic) {
    return compose_tenant(&T, with_basic);
}

std::vector<CatalogGroup> full_tenant_catalogue(bool with_basic) { return compose_tenant(nullptr, with_basic); }

bool can_grant_platform(const std::vector<std::string>& actor_keys, bool actor_is_super,
                        const std::vector<std::string>& keys) {
    // The super_only test comes first because not even a super admin may pass such keys on.
    for (const auto& k : keys)
        for (const auto& p : contract::kPermissions)
            if (p.key == k && p.super_only) return false;
    if (actor_is_super) return true;
    // Both sides are expanded, so an actor with a manage key can also grant the view it implies
    // without holding that view separately.
    auto mine = apply_platform_implications(actor_keys);
    for (const auto& k : apply_platform_implications(keys))
        if (!contains(mine, k)) return false;
    // unknown keys are not granted by anyone
    for (const auto& k : keys)
        if (!is_platform_key(k)) return false;
    return true;
}

std::vector<CatalogPage> platform_catalogue(const std::vector<std::string>& actor_keys, bool actor_is_super) {
    std::vector<CatalogPage> pages;
    for (const auto& pg : contract::kPermissionPages) {
        if (pg.scope != contract::Scope::platform) continue;
        // Starts disabled and is enabled by the first grantable item. Unlike in compose_tenant, a
        // page without items is still listed, disabled.
        CatalogPage page{
            std::string(pg.id), std::string(pg.title), std::string(pg.group_id), std::string(pg.group_title), true, {}};
        for (const auto& p : contract::kPermissions) {
            if (p.scope != contract::Scope::platform || p.page != pg.id) continue;
            bool grantable = can_grant_platform(actor_keys, actor_is_super, {std::string(p.key)});
            page.items.push_back({std::string(p.key), std::string(p.label), !grantable, p.super_only});
            if (grantable) page.disabled = false;
        }
        pages.push_back(std::move(page));
    }
    return pages;
}

namespace {
// Flags are written only when true and group fields only when filled, so a reader takes absence as
// false or none. Tenant pages carry no group fields.
boost::json::object page_json(const CatalogPage& p) {
    boost::json::object o;
    o["id"] = p.id;
    o["title"] = p.title;
    if (!p.group_id.empty()) o["groupId"] = p.group_id;
    if (!p.group_title.empty()) o["groupTitle"] = p.group_title;
    if (p.disabled) o["disabled"] = true;
    boost::json::array items;
    for (const auto& i : p.items) {
        boost::json::object io;
        io["id"] = i.id;
        io["label"] = i.label;
        if (i.disabled) io["disabled"] = true;
        if (i.super_only) io["superOnly"] = true;
        items.push_back(std::move(io));
    }
    o["items"] = std::move(items);
    return o;
}
}  // namespace

// Tenant form: pages nested under group titles. The overload below gives a flat list in which each
// page names its own group.
boost::json::array catalogue_json(const std::vector<CatalogGroup>& groups) {
    boost::json::array out;
    for (const auto& g : groups) {
        boost::json::object o;
        o["title"] = g.title;
        boost::json::array pages;
        for (const auto& p : g.pages) pages.push_back(page_json(p));
        o["pages"] = std::move(pages);
        out.push_back(std::move(o));
    }
    return out;
}

boost::json::array catalogue_json(const std::vector<CatalogPage>& pages) {
    boost::json::array out;
    for (const auto& p : pages) out.push_back(page_json(p));
    return out;
}

}  // namespace orv::svc::perm
