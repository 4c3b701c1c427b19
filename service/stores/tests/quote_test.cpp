// The store quote: range choice, integer cents with half-up rounding, and no
// quote at or below zero.
#include "stores/quote.hpp"
#include "stores/store_rules.hpp"

#include <gtest/gtest.h>

using namespace orv::stores;

namespace {

// A range holds lower bound, upper bound, percent and markup in cents. The first two overlap from
// 15000 to 20000, so list order decides there; a missing upper bound leaves the last one open.
Distribution sample() {
    Distribution d;
    d.ratio = 150;
    d.markup_cents = -100;
    d.price_ranges = {{10000, 20000, 200, 0}, {15000, 30000, 50, 0}, {100000, std::nullopt, 100, 1000}};
    return d;
}

}  // namespace

TEST(StoreQuote, Table) {
    struct Case {
        const char* name;
        std::optional<long long> q;
        std::optional<long long> want;
    };
    // Outside the ranges the base terms apply: 5000 × 150 % − 100 = 7400. Inside one its own terms
    // replace them: 25000 × 50 % + 0 = 12500.
    const Case cases[] = {
        {"below every range", 5000, 7400},
        {"range at min", 10000, 20000},
        {"inside the first of two overlapping", 17000, 34000},
        {"at max, shared bound: first wins", 20000, 40000},
        {"second range", 25000, 12500},
        {"open upper bound", 999999999, 1000000999},
        {"negative markup, positive result", 100, 50},
        {"negative result", 50, std::nullopt},
        {"no account quote", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(store_quote(sample(), c.q), c.want) << c.name;
}

TEST(StoreQuote, RatioEdgesAndHalfUp) {
    Distribution d;
    d.ratio = 1;
    EXPECT_EQ(store_quote(d, 5000), 50);
    d.ratio = 1000;
    EXPECT_EQ(store_quote(d, 5000), 50000);
    d.ratio = 150;
    EXPECT_EQ(store_quote(d, 5), 8);  // 0.05 × 150 % = 0.075 → 0.08
    EXPECT_EQ(store_quote(d, 3), 5);  // 0.045 → 0.05
    // The raw form keeps the negative sum, 75 − 100, that store_quote turns into no quote.
    EXPECT_EQ(raw_store_quote(sample(), 50), -25);
    d.ratio = 100;
    d.markup_cents = -100;
    EXPECT_EQ(store_quote(d, 100), std::nullopt);  // exactly 0.00 is no quote either
    EXPECT_EQ(store_quote(d, 101), 1);
}

TEST(StoreQuote, Amounts) {
    EXPECT_EQ(parse_amount("12.5", false), 1250);
    EXPECT_EQ(parse_amount("-5", true), -500);
    EXPECT_EQ(parse_amount("-5", false), std::nullopt);
    EXPECT_EQ(parse_amount("12345678.99", false), 1234567899);
    // Negatives are allowed here, so the sign is not what fails: nine whole digits are too many,
    // where eight passed above.
    for (const char* bad : {"", ".5", "5.", "1.234", "123456789", "1e3", "--1", "+1", " 1"})
        EXPECT_EQ(parse_amount(bad, true), std::nullopt) << bad;
    EXPECT_EQ(amount_text(-500), "-5.00");
    EXPECT_EQ(amount_text(7), "0.07");
    // Four stars stand for the middle whatever its length, and characters are counted, not bytes,
    // so Chinese names are not cut mid-character.
    EXPECT_EQ(mask_login("13800138000"), "138****00");
    EXPECT_EQ(mask_login("abcde"), "a****");
    EXPECT_EQ(mask_login("张三李四王五"), "张三李****王五");
}
