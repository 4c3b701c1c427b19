// Permission vocabulary and the permission engine. The engine matches the
// interface's hasPermission/canEdit case for case; both run the shared table
// tests/permissions/cases.json.
#pragma once

#include <boost/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv::svc::perm {

// The identity fields the engine reads.
struct Subject {
    std::optional<std::string> workspace;  // "platform" | "tenant" | absent
    bool is_super_admin = false;           // counts only when === true
    bool catalog_locked = false;           // counts only when === true
    bool is_admin = false;
    std::optional<std::vector<std::string>> permissions;  // absent = legacy role mode
    std::vector<std::string> roles;
    std::string username;
    std::string actor_id;
};

bool has_permission(const Subject& id, std::string_view key);
// canEdit with the non-empty guard: an empty createdBy never matches.
bool can_edit(const Subject& id, std::string_view created_by, std::string_view key = "account.edit");
// Reads an identity object as the interface holds it (JS truthiness rules).
Subject subject_from_json(const boost::json::object& o);

bool catalogue_changing(std::string_view key);

const std::vector<std::string>& tenant_keys();    // 52 keys
const std::vector<std::string>& platform_keys();  // 29 keys
bool is_tenant_key(std::string_view k);
bool is_platform_key(std::string_view k);

// Normalises a tenant-side set (tenant set, admin defaults, role policies,
// default roles): known tenant keys only, no games/game-servers.manage, the
// dashboard rule. `strip_basic` also removes users.manage and roles.manage.
std::vector<std::string> normalise_tenant_set(const std::vector<std::string>& keys, bool strip_basic);
// Platform role implications (X.manage -> X.view etc.), platform keys only.
std::vector<std::string> apply_platform_implications(const std::vector<std::string>& keys);

// Effective keys of a tenant member: (union of enabled roles' keys ∩ T), or
// T ∪ {users.manage, roles.manage} for a tenant administrator. Never the
// games/game-servers.manage keys.
std::vector<std::string> tenant_effective(const std::vector<std::string>& role_keys,
                                          const std::vector<std::string>& tenant_set, bool is_admin);
// Effective keys of a platform user: the union of enabled roles' platform keys
// with implications (super admins: every platform key).
std::vector<std::string> platform_effective(const std::vector<std::string>& role_keys, bool is_super_admin);

// ---- labelled catalogues (groups, pages and labels from the vocabulary)

struct CatalogItem {
    std::string id;  // the key
    std::string label;
    bool disabled = false;
    bool super_only = false;
};
struct CatalogPage {
    std::string id, title, group_id, group_title;
    bool disabled = false;
    std::vector<CatalogItem> items;
};
struct CatalogGroup {
    std::string title;
    std::vector<CatalogPage> pages;
};

bool is_basic(std::string_view key);  // users.manage, roles.manage
// The keys a tenant-side set may hold: known tenant keys that are not catalogue-changing (with or
// without the basic capabilities).
std::vector<std::string> grantable_tenant_keys(bool with_basic);
// What a tenant role may newly receive in a tenant with set T: T's keys that are
// not basic capabilities and do not change the catalogue.
std::vector<std::string> grantable_tenant_keys(const std::vector<std::string>& tenant_set);
// The tenant catalogue limited to T; pages and groups left empty are dropped.
std::vector<CatalogGroup> tenant_catalogue(const std::vector<std::string>& tenant_set, bool with_basic);
// Every grantable tenant key (never games.manage / game-servers.manage).
std::vector<CatalogGroup> full_tenant_catalogue(bool with_basic);
// Every platform page; items the actor may not grant are `disabled` (a page whose
// items all are, too); superOnly items are marked.
std::vector<CatalogPage> platform_catalogue(const std::vector<std::string>& actor_keys, bool actor_is_super);
// Nobody grants a superOnly key; the super administrator grants every other key;
// anyone else only keys that, with their implications, are among their own keys.
bool can_grant_platform(const std::vector<std::string>& actor_keys, bool actor_is_super,
                        const std::vector<std::string>& keys);
// The label of a key in the catalogue ("" for an unknown key).
std::string_view label_of(std::string_view key);

boost::json::array catalogue_json(const std::vector<CatalogGroup>& groups);
boost::json::array catalogue_json(const std::vector<CatalogPage>& pages);

}  // namespace orv::svc::perm
