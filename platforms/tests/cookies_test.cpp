/*
 * Checks how Set-Cookie headers are parsed and how a jar picks, replaces and deletes cookies.
 * Parsing is driven by a table of header and host pairs, while the jar tests start from hand-built
 * cookies and compare the exact Cookie header text, so order matters as well as content. Each call
 * receives the same fixed time, which keeps expiry results independent of the real clock.
 */
#include <gtest/gtest.h>

#include "orv/platforms/cookies.hpp"

using namespace orv::platforms;

namespace {
constexpr std::int64_t kNow = 1'800'000'000;
}

TEST(SetCookie, ReadsAttributesAndRefusesForeignDomains) {
    struct Case {
        const char* header;
        const char* host;
        bool accepted;
        const char* domain;
        const char* path;
        std::int64_t expires;
        bool http_only;
    };
    // Zero in the expires column means the header set no lifetime. Where both lifetimes appear,
    // Max-Age wins: kNow + 60 gives 1800000060 despite the 2015 Expires. A past Expires alone is
    // still accepted and returned as 1445412480; parsing does not drop expired cookies.
    const Case cases[] = {
        {"px_sid=abc; Path=/; HttpOnly; SameSite=Lax", "127.0.0.1", true, "127.0.0.1", "/", 0, true},
        {"a=1", "shop.example.cn", true, "shop.example.cn", "/api", 0, false},  // default path of /api/x
        {"a=1; Domain=.example.cn; Path=/x", "shop.example.cn", true, ".example.cn", "/x", 0, false},
        {"a=1; Domain=other.cn", "shop.example.cn", false, "", "", 0, false},
        {"a=1; Domain=ample.cn", "shop.example.cn", false, "", "", 0, false},  // suffix but not a parent
        {"a=1; Domain=0.0.1", "127.0.0.1", false, "", "", 0, false},           // addresses never widen
        {"a=1; Max-Age=60; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "h.cn", true, "h.cn", "/api", kNow + 60, false},
        {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "h.cn", true, "h.cn", "/api", 1445412480, false},
        {"=1", "h.cn", false, "", "", 0, false},
        {"novalue", "h.cn", false, "", "", 0, false},
    };
    for (auto& c : cases) {
        auto got = parse_set_cookie(c.header, c.host, "/api/x", kNow);
        ASSERT_EQ(got.has_value(), c.accepted) << c.header;
        // Refused rows hold only filler in the remaining columns, and got has no value to
        // dereference.
        if (!got) continue;
        EXPECT_EQ(got->domain, c.domain) << c.header;
        EXPECT_EQ(got->path, c.path) << c.header;
        EXPECT_EQ(got->expires, c.expires) << c.header;
        EXPECT_EQ(got->http_only, c.http_only) << c.header;
    }
}

TEST(CookieJar, MatchesDomainPathAndSecure) {
    CookieJar jar({
        {.name = "host", .value = "1", .domain = "shop.example.cn", .path = "/"},
        {.name = "wide", .value = "2", .domain = ".example.cn", .path = "/"},
        {.name = "deep", .value = "3", .domain = "shop.example.cn", .path = "/api"},
        {.name = "sec", .value = "4", .domain = "shop.example.cn", .path = "/", .secure = true},
        {.name = "old", .value = "5", .domain = "shop.example.cn", .path = "/", .expires = kNow - 1},
    });
    // The longer path puts deep first although it was stored third; equal paths keep jar order.
    // sec is left out on a non-secure request, and old expired one second before kNow.
    EXPECT_EQ(jar.header_for("shop.example.cn", "/api/user", false, kNow), "deep=3; host=1; wide=2");
    // /api is a plain string prefix of /apix, but a match must end at a segment boundary.
    EXPECT_EQ(jar.header_for("shop.example.cn", "/apix", false, kNow), "host=1; wide=2");
    EXPECT_EQ(jar.header_for("shop.example.cn", "/", true, kNow), "host=1; wide=2; sec=4");
    EXPECT_EQ(jar.header_for("m.example.cn", "/api", false, kNow), "wide=2");
    EXPECT_EQ(jar.header_for("example.cn.evil.com", "/", false, kNow), "");
}

TEST(CookieJar, RotationReplacesTheValueAndMarksTheJarChanged) {
    CookieJar jar({{.name = "px_sid", .value = "old", .domain = "127.0.0.1", .path = "/"},
                   {.name = "px_token", .value = "t", .domain = "127.0.0.1", .path = "/"}});
    // Storing an identical value reports no change, so the jar stays unmarked.
    EXPECT_FALSE(jar.store("px_sid=old; Path=/; HttpOnly", "127.0.0.1", "/api/user/info", kNow));
    EXPECT_FALSE(jar.changed());
    EXPECT_TRUE(jar.store("px_sid=new; Path=/; HttpOnly", "127.0.0.1", "/api/user/info", kNow));
    EXPECT_TRUE(jar.changed());
    ASSERT_EQ(jar.cookies().size(), 2u);
    EXPECT_EQ(jar.header_for("127.0.0.1", "/", false, kNow), "px_sid=new; px_token=t");
    // A cookie captured with a leading dot is the same cookie as the host-only one.
    CookieJar dotted({{.name = "a", .value = "1", .domain = ".h.cn", .path = "/"}});
    // The host-only a=2 must replace the .h.cn entry, otherwise the jar would hold two cookies
    // named a.
    dotted.store("a=2; Path=/", "h.cn", "/", kNow);
    EXPECT_EQ(dotted.cookies().size(), 1u);
    // Max-Age=0 deletes.
    EXPECT_TRUE(jar.store("px_token=; Max-Age=0; Path=/", "127.0.0.1", "/", kNow));
    EXPECT_EQ(jar.header_for("127.0.0.1", "/", false, kNow), "px_sid=new");
}
