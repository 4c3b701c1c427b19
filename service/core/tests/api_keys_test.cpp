// API key tokens and scopes: the token's shape, and what each scope grants.
#include "core/api_keys.hpp"
#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace orv::svc;

// Checks API key tokens from both ends and then the scopes. Freshly drawn tokens must pass the
// same shape check that the table of hand-made strings probes at its edges. The scope test
// compares whole permission lists, so an extra grant fails as surely as a missing one.
TEST(ApiKeys, NewTokensAreWellFormedAndDistinct) {
    crypto_init();
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto t = new_api_key_token();
        EXPECT_EQ(t.size(), 47u);
        EXPECT_TRUE(well_formed_api_key_token(t)) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(ApiKeys, RecognisesOnlyTheTokenShape) {
    // With the four-character prefix "orv_" this makes 47 characters, the size expected of new
    // tokens.
    const std::string body(43, 'A');
    struct Case {
        std::string token;
        bool ok;
    } cases[] = {
        {"orv_" + body, true},
        {"orv_" + std::string(42, 'A') + "-", true},
        {"orv_" + std::string(42, 'A') + "_", true},
        {"orv_" + std::string(42, 'A'), false},        // too short
        {"orv_" + body + "A", false},                  // too long
        {"orx_" + body, false},                        // wrong start
        {"orv_" + std::string(42, 'A') + "=", false},  // padding is not base64url text
        {"orv_" + std::string(42, 'A') + "+", false},  // standard base64
        {"orv_" + std::string(42, 'A') + " ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(well_formed_api_key_token(c.token), c.ok) << c.token;
}

TEST(ApiKeys, ScopesGrantTheirPlatformKeysOnly) {
    using V = std::vector<std::string>;
    EXPECT_EQ(api_key_scope_permissions({"catalog.read"}), (V{"platform.attributes.view", "platform.catalog.view"}));
    // The scopes are passed with write first, yet the expected list is in alphabetical order: the
    // result does not follow the order of the input.
    EXPECT_EQ(api_key_scope_permissions({"catalog.write", "catalog.read"}),
              (V{"platform.attributes.manage", "platform.attributes.view", "platform.catalog.manage",
                 "platform.catalog.view"}));
    // A scope that is not known grants nothing and raises no error.
    EXPECT_TRUE(api_key_scope_permissions({"orders.all"}).empty());
    EXPECT_TRUE(api_key_scope_permissions({}).empty());
    ASSERT_NE(find_api_key_scope("catalog.read"), nullptr);
    EXPECT_EQ(find_api_key_scope("catalog.read")->label, "读取游戏目录");
    EXPECT_EQ(find_api_key_scope("nothing"), nullptr);
}
