// The labelled permission catalogues, the grant checks and the shared set rules.
#include "core/contract.gen.hpp"
#include "core/permissions.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

using namespace orv::svc;
namespace json = boost::json;

namespace {

// Checks the permission catalogues, the grant rules and the set rules against fixed expectations.
// Catalogue tests flatten groups, pages and items into a count per key through key_counts, which
// shows a key that is missing or listed twice. The SharedSets tests take their cases from a JSON
// file through shared_sets. This helper sorts both input and expected lists, so the order in the
// file does not matter, but the functions under test must return sorted keys.
std::vector<std::string> strings(const json::value& v) {
    std::vector<std::string> out;
    for (const auto& e : v.as_array()) out.emplace_back(e.as_string());
    std::sort(out.begin(), out.end());
    return out;
}

// The path starts from a build-time macro, so the working directory does not matter. A missing
// file leaves the text empty and json::parse throws, which fails the test instead of passing it
// with no cases.
json::object shared_sets() {
    std::ifstream in(std::string(ORV_SOURCE_DIR) + "/tests/permissions/sets.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return json::parse(ss.str()).as_object();
}

// Counts a key over the whole catalogue, so one listed on two pages gives 2. The label check is an
// EXPECT, so counting goes on after a failure.
std::map<std::string, int> key_counts(const std::vector<perm::CatalogGroup>& groups) {
    std::map<std::string, int> n;
    for (const auto& g : groups)
        for (const auto& p : g.pages)
            for (const auto& i : p.items) {
                EXPECT_FALSE(i.label.empty()) << i.id;
                ++n[i.id];
            }
    return n;
}

}  // namespace

TEST(Catalogue, FullTenantCatalogueHoldsEveryGrantableKeyOnce) {
    auto groups = perm::full_tenant_catalogue(true);
    auto n = key_counts(groups);
    EXPECT_EQ(n.size(), 50u);
    for (const auto& k : perm::tenant_keys()) {
        // These two are tenant keys that the catalogue must not offer, so their expected count is
        // 0.
        bool never = k == "games.manage" || k == "game-servers.manage";
        // count() is asked first because n[k] alone would insert an absent key into the map.
        EXPECT_EQ(n.count(k) ? n[k] : 0, never ? 0 : 1) << k;
    }
    EXPECT_EQ(groups.size(), 5u);
    std::size_t pages = 0;
    for (const auto& g : groups) pages += g.pages.size();
    EXPECT_EQ(pages, 15u);
    // without the basic capabilities the organisation page keeps its other items, the roles page goes
    auto plain = key_counts(perm::full_tenant_catalogue(false));
    EXPECT_EQ(plain.count("users.manage"), 0u);
    EXPECT_EQ(plain.count("roles.manage"), 0u);
    for (const auto& g : perm::full_tenant_catalogue(false))
        for (const auto& p : g.pages) EXPECT_NE(p.id, "roles");
}

TEST(Catalogue, TenantCatalogueIsLimitedToTheSet) {
    auto groups = perm::tenant_catalogue({"company.view", "dashboard.view", "account.view"}, false);
    // ASSERT rather than EXPECT, since the lines below index into the groups and would read past
    // the end.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].title, "工作台与库存");
    ASSERT_EQ(groups[0].pages.size(), 2u);
    EXPECT_EQ(groups[0].pages[1].items.size(), 1u);
    EXPECT_EQ(groups[1].title, "组织与设置");
    ASSERT_EQ(groups[1].pages.size(), 1u);
    EXPECT_EQ(groups[1].pages[0].id, "company");
    EXPECT_TRUE(perm::tenant_catalogue({}, false).empty());
    // the basic capabilities are offered with_basic whatever the set
    auto with_basic = key_counts(perm::tenant_catalogue({}, true));
    EXPECT_EQ(with_basic.size(), 2u);
}

TEST(Catalogue, PlatformCatalogueHoldsEveryKeyOnceAndMarksWhatTheActorLacks) {
    // The actor is given one key but is expected to hold users.view as well, through the
    // implication of manage. Those two items and the users page are the ones left enabled.
    auto pages = perm::platform_catalogue({"platform.users.manage"}, false);
    EXPECT_EQ(pages.size(), 12u);
    std::map<std::string, int> n;
    for (const auto& p : pages) {
        EXPECT_FALSE(p.group_id.empty());
        for (const auto& i : p.items) {
            ++n[i.id];
            bool mine = i.id == "platform.users.manage" || i.id == "platform.users.view";
            EXPECT_EQ(i.disabled, !mine) << i.id;
        }
        EXPECT_EQ(p.disabled, p.id != "users") << p.id;
    }
    // A key absent from the catalogue reads as 0 here and fails the comparison.
    for (const auto& k : perm::platform_keys()) EXPECT_EQ(n[k], 1) << k;
    // With the second argument true the actor's empty set no longer matters: no item is disabled.
    for (const auto& p : perm::platform_catalogue({}, true))
        for (const auto& i : p.items) EXPECT_FALSE(i.disabled) << i.id;
}

TEST(Catalogue, GrantingPlatformKeys) {
    struct Case {
        // The actor's keys count together with what they imply: platform.tenant.enter is enough to
        // grant platform.tenants.view. The flag overrides the set, an empty request is granted,
        // and an unknown key is refused.
        std::vector<std::string> actor;
        bool super;
        std::vector<std::string> keys;
        bool expected;
    } cases[] = {
        {{}, true, {"platform.tenants.manage", "platform.agent"}, true},
        {{"platform.users.manage"}, false, {"platform.users.view"}, true},  // implied view
        {{"platform.users.manage"}, false, {"platform.users.manage"}, true},
        {{"platform.users.view"}, false, {"platform.users.manage"}, false},
        {{"platform.tenant.enter"}, false, {"platform.tenants.view"}, true},
        {{"platform.tenants.view"}, false, {"platform.tenants.delete"}, false},
        // the grant brings its implication, which the actor must hold too
        {{"platform.tenants.delete"}, false, {"platform.tenants.delete"}, true},
        {{"platform.users.reset-password"}, false, {"platform.users.reset-password"}, true},
        {{"platform.catalog.view"}, false, {"platform.catalog.manage"}, false},
        {{}, false, {}, true},
        {{"platform.agent"}, false, {"no.such"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(perm::can_grant_platform(c.actor, c.super, c.keys), c.expected)
            << (c.keys.empty() ? std::string("-") : c.keys[0]);
}

TEST(Catalogue, GrantableTenantKeys) {
    // users.manage and games.manage drop out although the set holds them. The result does not
    // follow the order of the argument: statistics.view comes first.
    auto keys = perm::grantable_tenant_keys({"company.view", "users.manage", "games.manage", "statistics.view"});
    EXPECT_EQ(keys, (std::vector<std::string>{"statistics.view", "company.view"}));
}

TEST(SharedSets, DashboardRuleOnASavedSet) {
    // Kept in a local because the loop walks an array inside it; that array must outlive the loop.
    auto sets = shared_sets();
    for (const auto& c : sets.at("dashboardRule").as_array()) {
        const auto& o = c.as_object();
        auto input = strings(o.at("input"));
        EXPECT_EQ(perm::normalise_tenant_set(input, false), strings(o.at("expected"))) << o.at("name").as_string();
    }
}

TEST(SharedSets, PlatformImplications) {
    // Counts the cases really compared. Since some are skipped, the check at the end keeps the
    // test from passing when fewer than six ran.
    int run = 0;
    auto sets = shared_sets();
    for (const auto& c : sets.at("platformImplications").as_array()) {
        const auto& o = c.as_object();
        if (o.contains("assignable")) continue;  // the interface's limit to assignable items
        ++run;
        EXPECT_EQ(perm::apply_platform_implications(strings(o.at("input"))), strings(o.at("expected")))
            << o.at("name").as_string();
    }
    EXPECT_GT(run, 5);
}
