/*
 * Checks the pure helpers of pricing without a database: text parsing and printing, the two
 * rounding formulas, and the choice of the next run time. The SQL in candidates() repeats those
 * formulas but is not exercised here.
 */
#include "../pricing.hpp"

#include <gtest/gtest.h>

using namespace orv::pricing;

TEST(PricingTexts, ParsesPercentAndMoneyTexts) {
    struct Case {
        const char* text;
        std::optional<long long> percent;
    } cases[] = {{"5", 500},    {"12.5", 1250}, {"99.99", 9999}, {"0.5", 50}, {"1234", 123400}, {"12345", {}},
                 {"1.234", {}}, {"", {}},       {"-1", {}},      {"1.", {}},  {".5", {}},       {"5%", {}}};
    for (const auto& c : cases) EXPECT_EQ(parse_percent(c.text), c.percent) << c.text;
    // The largest amount accepted, with ten whole digits; the next line has eleven.
    EXPECT_EQ(parse_money("9999999999.99"), 999999999999);
    EXPECT_EQ(parse_money("12345678901"), std::nullopt);
    EXPECT_EQ(percent_text(500), "5");
    EXPECT_EQ(percent_text(1250), "12.5");
    EXPECT_EQ(percent_text(1205), "12.05");
    EXPECT_EQ(money_text(-5), "-0.05");
}

TEST(PricingArithmetic, InBasisPointsWithoutFloatingPoint) {
    // floor = ceil(cost x (1 + rate)), target = round half up of quote x (1 - percent)
    EXPECT_EQ(profit_floor(8333, 1000), 9167);
    EXPECT_EQ(profit_floor(8000, 1000), 8800);
    EXPECT_EQ(profit_floor(100, 0), 100);
    // 1.0001 cents rounds up to 2, so the smallest rate already adds a cent.
    EXPECT_EQ(profit_floor(1, 1), 2);
    EXPECT_EQ(percent_target(10000, 1250), 8750);
    EXPECT_EQ(percent_target(999, 1250), 874);
    // Exactly 878.5, the case that shows a half going up.
    EXPECT_EQ(percent_target(1004, 1250), 879);
    EXPECT_EQ(percent_target(10000, 9999), 1);
    EXPECT_EQ(percent_target(100'000'000'000LL, 500), 95'000'000'000LL);
}

TEST(PricingSchedule, NextRunIsTheNextOccurrenceInBusinessTime) {
    // 2026-03-01T02:00:00Z is 10:00 in Shanghai.
    auto at = *orv::svc::parse_iso("2026-03-01T02:00:00.000Z");
    EXPECT_EQ(next_run_at("03:00", at), "2026-03-01T19:00:00.000Z");                // tomorrow 03:00
    EXPECT_EQ(next_run_at("11:30", at), "2026-03-01T03:30:00.000Z");                // today, later
    EXPECT_EQ(next_run_at("11:30", at, "2026-03-01"), "2026-03-02T03:30:00.000Z");  // already ran today
    // Midnight in Shanghai is 16:00 UTC of the day before. Today's has passed at 10:00, so this is
    // the start of 2 March there.
    EXPECT_EQ(next_run_at("00:00", at), "2026-03-01T16:00:00.000Z");
}
