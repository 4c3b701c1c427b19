// Runs the shared permission case table (also run by the interface's tests).
#include "core/permissions.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

using namespace orv::svc;

namespace {
boost::json::object load_cases() {
    // ORV_SOURCE_DIR is fixed at build time, so the test does not depend on the working directory.
    // If the file cannot be opened the text stays empty, and parse throws instead of giving an
    // empty table.
    std::ifstream in(std::string(ORV_SOURCE_DIR) + "/tests/permissions/cases.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return boost::json::parse(ss.str()).as_object();
}
}  // namespace

TEST(PermissionTable, HasPermission) {
    auto cases = load_cases();
    const auto& list = cases.at("hasPermission").as_array();
    // Guards against a truncated table, whose loop would pass with hardly a check made.
    ASSERT_GT(list.size(), 20u);
    for (const auto& c : list) {
        const auto& o = c.as_object();
        auto subject = perm::subject_from_json(o.at("identity").as_object());
        std::string key(o.at("key").as_string());
        EXPECT_EQ(perm::has_permission(subject, key), o.at("expected").as_bool()) << o.at("name").as_string();
    }
}

TEST(PermissionTable, CanEdit) {
    // Kept in a named variable because the loop refers into it; a temporary in the loop header
    // could be destroyed before the first pass.
    auto cases = load_cases();
    for (const auto& c : cases.at("canEdit").as_array()) {
        const auto& o = c.as_object();
        auto subject = perm::subject_from_json(o.at("identity").as_object());
        std::string created_by(o.at("record").as_object().at("createdBy").as_string());
        // A row without its own key is checked against account.edit.
        std::string key = o.contains("key") ? std::string(o.at("key").as_string()) : "account.edit";
        EXPECT_EQ(perm::can_edit(subject, created_by, key), o.at("expected").as_bool()) << o.at("name").as_string();
    }
}

TEST(PermissionVocabulary, Sizes) {
    // Adding or removing a key has to change these numbers as well.
    EXPECT_EQ(perm::tenant_keys().size(), 52u);
    EXPECT_EQ(perm::platform_keys().size(), 29u);
}

TEST(PermissionVocabulary, TenantSetNormalisation) {
    // With true, only dashboard.view of the five inputs survives, account.view is added and the
    // result is sorted. With false, roles.manage stays and nothing is added.
    auto out = perm::normalise_tenant_set(
        {"dashboard.view", "games.manage", "users.manage", "bogus", "platform.tenants.view"}, true);
    EXPECT_EQ(out, (std::vector<std::string>{"account.view", "dashboard.view"}));
    auto keep = perm::normalise_tenant_set({"roles.manage"}, false);
    EXPECT_EQ(keep, (std::vector<std::string>{"roles.manage"}));
}

TEST(PermissionVocabulary, PlatformImplications) {
    // Three platform keys go in and each comes out beside its view key, in sorted order;
    // account.view, a tenant key, is dropped.
    auto out = perm::apply_platform_implications(
        {"platform.tenant.enter", "platform.users.reset-password", "platform.slow-sql.manage", "account.view"});
    EXPECT_EQ(out, (std::vector<std::string>{"platform.slow-sql.manage", "platform.slow-sql.view",
                                             "platform.tenant.enter", "platform.tenants.view",
                                             "platform.users.reset-password", "platform.users.view"}));
}

TEST(PermissionVocabulary, EffectiveTenantKeys) {
    std::vector<std::string> T = {"account.view", "account.edit"};
    // With false the result is what both lists share, so account.void falls away. With true the
    // empty first list does not matter: all of T comes back, plus roles.manage and users.manage,
    // which T lacks.
    EXPECT_EQ(perm::tenant_effective({"account.edit", "account.void"}, T, false),
              (std::vector<std::string>{"account.edit"}));
    EXPECT_EQ(perm::tenant_effective({}, T, true),
              (std::vector<std::string>{"account.edit", "account.view", "roles.manage", "users.manage"}));
}
