/*
 * Checks the rules for batch edits: reading a price change from its mode and text, applying it to
 * one price, and changing a tag list. Both price steps return a variant that holds either the
 * result or a message for the user. The second step is tested with hand-built changes, so it does
 * not depend on the parser.
 */
#include "../batch_rules.hpp"

#include <gtest/gtest.h>

using namespace orv::accounts;

// Values are kept in hundredths for percentages too: "-100" becomes -10000 and "1000" becomes
// 100000. Both limits are included, and one hundredth beyond them is refused.
TEST(BatchPrice, ReadsModeAndValue) {
    struct Case {
        const char* mode;
        std::optional<std::string> value;
        std::variant<PriceChange, std::string> want;
    } cases[] = {
        {"set", "12.5", PriceChange{"set", 1250}},
        {"add", "-0.05", PriceChange{"add", -5}},
        {"percent", "-100", PriceChange{"percent", -10000}},
        {"percent", "1000", PriceChange{"percent", 100000}},
        {"percent", "1000.01", std::string("百分比需在 -100 到 1000 之间")},
        {"percent", "-100.01", std::string("百分比需在 -100 到 1000 之间")},
        {"set", "-1", std::string("统一设为的报价不能小于 0")},
        {"set", std::nullopt, std::string("请填写数值")},
        {"set", "", std::string("请填写数值")},
        {"add", "1.234", std::string("数值格式不正确，最多两位小数")},
        {"add", "1.", std::string("数值格式不正确，最多两位小数")},
        {"add", "abc", std::string("数值格式不正确，最多两位小数")},
        {"add", "12345678901", std::string("数值格式不正确，最多两位小数")},
        {"double", "1", std::string("改价方式无效")},
    };
    for (const auto& c : cases) {
        auto got = parse_price_change(c.mode, c.value);
        if (auto* want = std::get_if<std::string>(&c.want)) {
            // Must stop on a mismatch, since std::get throws on the wrong alternative.
            ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.mode << " " << c.value.value_or("-");
            EXPECT_EQ(std::get<std::string>(got), *want);
        } else {
            ASSERT_TRUE(std::holds_alternative<PriceChange>(got)) << std::get<std::string>(got);
            EXPECT_EQ(std::get<PriceChange>(got).cents, std::get<PriceChange>(c.want).cents);
        }
    }
}

// The new price is price * (10000 + value) / 10000. For 1 cent and 5000 that is 1.5 cents, which
// rounds up to 2.
TEST(BatchPrice, AppliesWithHalfUpRoundingAndLimits) {
    struct Case {
        const char* mode;
        std::int64_t value;
        // Empty stands for an account without a price, where "set" works but the relative modes
        // have nothing to start from.
        std::optional<std::int64_t> price;
        std::variant<std::int64_t, std::string> want;
    } cases[] = {
        {"percent", -500, 1999, std::int64_t{1899}},  // 18.9905 -> 18.99
        {"percent", 1000, 1, std::int64_t{1}},        // 0.011 -> 0.01
        {"percent", 5000, 1, std::int64_t{2}},        // 0.015 -> 0.02 (half up)
        {"percent", -10000, 5000, std::int64_t{0}},
        {"percent", 100000, 999'999'999'999, std::string("调整后的报价超出上限")},
        {"add", -2000, 1999, std::string("调整后的报价不能小于 0")},
        {"add", 1, 1999, std::int64_t{2000}},
        {"add", 1, std::nullopt, std::string("该账号还没有报价，不能加减或按百分比改价")},
        {"percent", 1, std::nullopt, std::string("该账号还没有报价，不能加减或按百分比改价")},
        {"set", 700, std::nullopt, std::int64_t{700}},
    };
    for (const auto& c : cases) {
        auto got = apply_price_change(PriceChange{c.mode, c.value}, c.price);
        EXPECT_EQ(got, c.want) << c.mode << " " << c.value;
    }
}

TEST(BatchTags, AddRemoveSet) {
    const std::vector<std::string> cur{"a", "b"};
    // Adding keeps the present order and does not repeat "b".
    EXPECT_EQ(apply_tag_change("add", cur, {"b", "c"}), (std::vector<std::string>{"a", "b", "c"}));
    // Removing a tag the account does not hold is no error.
    EXPECT_EQ(apply_tag_change("remove", cur, {"a", "x"}), (std::vector<std::string>{"b"}));
    EXPECT_EQ(apply_tag_change("set", cur, {"c"}), (std::vector<std::string>{"c"}));
    EXPECT_EQ(apply_tag_change("set", cur, {}), (std::vector<std::string>{}));
}
