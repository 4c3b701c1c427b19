/*
 * Checks both base64 flavours against fixed pairs in both directions and checks that malformed
 * text is refused.
 */
#include <gtest/gtest.h>

#include "orv/base64.hpp"

TEST(Base64, RoundTripsBothAlphabets) {
    struct Case {
        std::string raw, std, url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orv::base64_encode(c.raw), c.std);
        EXPECT_EQ(orv::base64url_encode(c.raw), c.url);
        EXPECT_EQ(orv::base64_decode(c.std), c.raw);
        EXPECT_EQ(orv::base64url_decode(c.url), c.raw);
    }
}

TEST(Base64, RefusesMalformedText) {
    // In "Zh==" the length and the characters are fine, but 'h' is 33, which leaves a 1 in the
    // four unused bits.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zh=="}) EXPECT_FALSE(orv::base64_decode(bad)) << bad;
    for (const char* bad : {"Z", "Zm9v=", "Zh"}) EXPECT_FALSE(orv::base64url_decode(bad)) << bad;
}
