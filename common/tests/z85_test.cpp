/*
 * Checks the Z85 functions against a reference pair, random round trips, the extreme values and
 * input that must be refused.
 */
#include "orv/z85.hpp"

#include <gtest/gtest.h>

#include <random>

TEST(Z85, MatchesTheReferenceVector) {
    // The 8-byte example of the Z85 definition.
    const std::string bytes("\x86\x4F\xD2\x6F\xB5\x59\xF7\x5B", 8);
    EXPECT_EQ(orv::z85_encode(bytes), "HelloWorld");
    EXPECT_EQ(orv::z85_decode("HelloWorld"), bytes);
}

TEST(Z85, SixteenBytesGiveTwentyCharactersAndRoundTrip) {
    // The fixed seed makes the 200 rounds draw the same bytes in each run.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::string bytes(16, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng() & 0xFF);
        auto text = orv::z85_encode(bytes);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->size(), 20u);
        EXPECT_EQ(orv::z85_decode(*text), bytes);
    }
    // The largest and the smallest four-byte values cover both ends of the 32-bit range.
    EXPECT_EQ(orv::z85_encode(std::string(4, '\xFF')), "%nSc0");
    EXPECT_EQ(orv::z85_encode(std::string(4, '\0')), "00000");
}

TEST(Z85, RefusesBadLengthsAndCharacters) {
    EXPECT_FALSE(orv::z85_encode("abc"));
    EXPECT_FALSE(orv::z85_decode("abcd"));
    EXPECT_FALSE(orv::z85_decode("abc\"d"));  // '"' is not in the alphabet
    EXPECT_FALSE(orv::z85_decode("#####"));   // above 2^32 - 1
}
