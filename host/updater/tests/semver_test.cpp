/*
 * Parses version strings with SemVer::parse and checks the round trip through to_string, the
 * refusal of malformed text and the ordering of parsed versions.
 */
#include <gtest/gtest.h>

#include "updater/semver.hpp"

using orv::updater::SemVer;

TEST(SemVer, ParsesValidAndRefusesInvalid) {
    // 0A is legal despite its leading zero because the letter makes it alphanumeric; a purely
    // numeric 01 is refused below.
    for (const char* ok : {"0.0.1", "0.0.1-alpha.1", "1.2.3-rc.1+build.5", "10.20.30", "1.0.0-0A.is.legal"}) {
        auto v = SemVer::parse(ok);
        ASSERT_TRUE(v) << ok;
        EXPECT_EQ(v->to_string(), ok);
    }
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "v1.2.3",
                            "1.2.x", " 1.2.3", "1.2.3-al_pha"})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(SemVer, PrecedenceFollowsTheStandardOrder) {
    // Each is lower than the next.
    const char* order[] = {
        "0.0.1-alpha", "0.0.1-alpha.0", "0.0.1-alpha.1", "0.0.1-alpha.2", "0.0.1-alpha.10", "0.0.1-alpha.beta",
        "0.0.1-beta",  "0.0.1-rc.1",    "0.0.1",         "0.0.2",         "0.1.0",          "1.0.0",
        "1.10.0"};
    // Neighbours are compared in both directions. Numeric parts compare as numbers, so alpha.2
    // precedes alpha.10, and numbers precede words.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        auto a = *SemVer::parse(order[i]);
        auto b = *SemVer::parse(order[i + 1]);
        EXPECT_TRUE(a < b) << order[i] << " < " << order[i + 1];
        EXPECT_TRUE(b > a) << order[i + 1] << " > " << order[i];
    }
    // Build metadata takes no part in precedence.
    EXPECT_EQ(compare(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b")), std::strong_ordering::equal);
}
